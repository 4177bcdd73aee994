// Error values and results. An empty Error is success (Go's nil error); a set
// Error carries a message and, for system failures, the errno it came from.
// Every fallible operation returns Error or Result<T>; nothing here throws.
// Both are [[nodiscard]]: an error that is dropped on purpose goes through
// ignoreError(err, "why"), so a forgotten check does not compile quietly.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace zelk {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string msg, int sys = 0) : msg_(std::move(msg)), sys_(sys), set_(true) {}

  // True when this is an error (like `err != nil`).
  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& msg() const { return msg_; }
  // errno of a system failure, 0 otherwise.
  int sys() const { return sys_; }
  // Text as Go's %v prints it: the message, or "<nil>".
  std::string str() const { return set_ ? msg_ : std::string("<nil>"); }

 private:
  std::string msg_;
  int sys_ = 0;
  bool set_ = false;
};

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// The lower-case errno text Go prints ("no such file or directory").
std::string errnoText(int errnum);
// Go's *PathError text: "<op> <path>: <errno text>", carrying errnum.
Error pathError(std::string_view op, std::string_view path, int errnum);
// Go's *SyscallError-like text: "<op>: <errno text>".
Error sysError(std::string_view op, int errnum);
// True when err came from ENOENT.
inline bool isNotExist(const Error& err) { return err && err.sys() == 2; }

// A value with its error; usable with structured bindings: auto [v, err] = f();
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// Drops an error on purpose; `why` says why the failure does not matter here
// (best-effort clean-up, a cache, a second attempt that follows).
inline void ignoreError(const Error&, std::string_view why) { (void)why; }
template <class T>
inline void ignoreError(const Result<T>&, std::string_view why) { (void)why; }

}  // namespace zelk

template <>
struct fmt::formatter<zelk::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zelk::Error& e, Ctx& ctx) const {
    std::string s = e.str();
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
