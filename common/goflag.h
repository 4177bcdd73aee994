// A small command-line flag parser with the rules of Go's flag package:
// "-x" or "--x"; "-x=v" or "-x v" for value flags; bool flags only as "-b"
// or "-b=v"; parsing stops at the first non-flag argument or after "--".
// Errors carry Go's wording ("flag provided but not defined: -x").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace zelk {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers a flag; dst receives the default now and the value on parse.
  void stringVar(std::string* dst, const std::string& name, const std::string& dflt,
                 const std::string& usage);
  void boolVar(bool* dst, const std::string& name, bool dflt, const std::string& usage);
  void intVar(int64_t* dst, const std::string& name, int64_t dflt, const std::string& usage);
  // A duration in Go's syntax ("10s", "1m30s", "1500ms").
  void durationVar(std::chrono::nanoseconds* dst, const std::string& name, std::chrono::nanoseconds dflt,
                   const std::string& usage);

  // Parses args (without the program name). On an error the returned Error
  // has Go's message; helpRequested() tells "-h"/"-help" apart.
  Error parse(const std::vector<std::string>& args);
  bool helpRequested() const { return help_; }
  // Arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }

  // "Usage of NAME:\n" followed by the flags in name order, as Go prints them.
  std::string usage() const;
  // What a failed parse prints on standard error: the error line and the
  // usage (for a help request only the usage).
  std::string failText(const Error& err) const;

 private:
  enum class Kind { String, Bool, Int, Duration };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    void* dst;
    std::string dfltText;
  };
  Flag* find(const std::string& name);
  Error set(Flag& f, const std::string& value);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  bool help_ = false;
};

}  // namespace zelk
