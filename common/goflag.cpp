/*
 * Keeps a table of flags, each with a pointer to the caller's variable, and fills those variables
 * from an argument vector. Registration stores the default in the variable and its text for the
 * usage; parse then splits each argument into name and value, looks the name up and lets set
 * convert the value by kind. Flags must be registered before parse. The help state left by the
 * last parse decides what failText returns.
 */
#include "common/goflag.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/gostr.h"

namespace zelk {

// dst is kept as an untyped pointer next to its kind, which set uses to cast it back, so the
// variable must outlive every parse.
void FlagSet::stringVar(std::string* dst, const std::string& name, const std::string& dflt,
                        const std::string& usage) {
  *dst = dflt;
  flags_.push_back({name, usage, Kind::String, dst, dflt});
}

void FlagSet::boolVar(bool* dst, const std::string& name, bool dflt, const std::string& usage) {
  *dst = dflt;
  flags_.push_back({name, usage, Kind::Bool, dst, dflt ? "true" : "false"});
}

void FlagSet::intVar(int64_t* dst, const std::string& name, int64_t dflt, const std::string& usage) {
  *dst = dflt;
  flags_.push_back({name, usage, Kind::Int, dst, std::to_string(dflt)});
}

void FlagSet::durationVar(std::chrono::nanoseconds* dst, const std::string& name, std::chrono::nanoseconds dflt,
                          const std::string& usage) {
  *dst = dflt;
  flags_.push_back({name, usage, Kind::Duration, dst, goDuration(dflt)});
}

// The pointer leads into flags_ and is good only until the next registration, which may move the
// vector's storage. Of two flags with one name, the first is found.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {

// strconv.ParseBool
bool parseBool(const std::string& s, bool& out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes) {
    // The comma operator stores the result and then returns true, meaning "parsed", whatever the
    // value.
    if (s == y) return out = true, true;
  }
  for (const char* n : no) {
    if (s == n) return out = false, true;
  }
  return false;
}

}  // namespace

// The variable is written only after the value parsed, so on an error it keeps what it had.
Error FlagSet::set(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.dst) = value;
      return {};
    case Kind::Bool: {
      bool b = false;
      if (!parseBool(value, b)) {
        return Error("invalid boolean value " + goQuote(value) + " for -" + f.name + ": parse error");
      }
      *static_cast<bool*>(f.dst) = b;
      return {};
    }
    case Kind::Int: {
      // strtoll sets errno on overflow but never clears it, so an old ERANGE would be mistaken for
      // a new one.
      errno = 0;
      char* end = nullptr;
      // Base 0 takes the base from the prefix: "0x10" is 16, "010" is 8, "10" is 10.
      long long v = std::strtoll(value.c_str(), &end, 0);
      if (value.empty() || *end != 0) {
        return Error("invalid value " + goQuote(value) + " for flag -" + f.name + ": parse error");
      }
      if (errno == ERANGE) {
        return Error("invalid value " + goQuote(value) + " for flag -" + f.name + ": value out of range");
      }
      *static_cast<int64_t*>(f.dst) = v;
      return {};
    }
    case Kind::Duration: {
      std::chrono::nanoseconds d{};
      std::string why;
      if (!parseGoDuration(value, d, &why)) {
        return Error("invalid value " + goQuote(value) + " for flag -" + f.name + ": parse error");
      }
      *static_cast<std::chrono::nanoseconds*>(f.dst) = d;
      return {};
    }
  }
  return {};
}

Error FlagSet::parse(const std::vector<std::string>& args) {
  // Clears the results of an earlier parse; the flag variables are not put back to their defaults.
  help_ = false;
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& s = args[i];
    // A lone "-" is shorter than two characters and so counts as an ordinary argument.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      rest_.assign(args.begin() + static_cast<long>(i), args.end());
      return Error("bad flag syntax: " + s);
    }
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "-x=a=b" gives x the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // The lookup comes before the help test, so a registered "h" or "help" is treated like any
    // other flag.
    Flag* f = find(name);
    if (!f) {
      if (name == "help" || name == "h") {
        help_ = true;
        return Error("flag: help requested");
      }
      return Error("flag provided but not defined: -" + name);
    }
    // A bool never takes the next argument: in "-b false", b becomes true and "false" ends the
    // flags.
    if (f->kind == Kind::Bool) {
      if (hasValue) {
        if (Error e = set(*f, value)) return e;
      } else {
        *static_cast<bool*>(f->dst) = true;
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return Error("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
      value = args[++i];
    }
    if (Error e = set(*f, value)) return e;
  }
  rest_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return {};
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::String) line += " string";
    if (f->kind == Kind::Int) line += " int";
    if (f->kind == Kind::Duration) line += " duration";
    // Only a bool with a one-letter name fits in four characters ("  -b"); its usage then stays on
    // the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += f->usage;
    // A default equal to the kind's zero value is not shown.
    bool zero = (f->kind == Kind::String && f->dfltText.empty()) ||
                (f->kind == Kind::Bool && f->dfltText == "false") ||
                (f->kind == Kind::Int && f->dfltText == "0") ||
                (f->kind == Kind::Duration && f->dfltText == "0s");
    if (!zero) {
      line += " (default " + (f->kind == Kind::String ? goQuote(f->dfltText) : f->dfltText) + ")";
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::failText(const Error& err) const {
  if (help_) return usage();
  return err.msg() + "\n" + usage();
}

}  // namespace zelk
