#include "controller/api/api.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>

#include "common/base64.h"
#include "common/gostr.h"
#include "common/jsonutil.h"
#include "controller/api/handle.h"

namespace zelk {

namespace {

// The JSON bytes of a request: standard base64, else URL-safe base64 without
// its trailing "=", else the text itself.
std::string requestBytes(std::string_view text) {
  if (auto b = b64DecodeStd(text)) return std::move(*b);
  std::string_view t = text;
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  if (auto b = b64DecodeRawURL(t)) return std::move(*b);
  return std::string(text);
}

std::string failure(const std::string& msg) { return replyText(false, std::nullopt, msg); }

// Writes all of s to fd, retrying interrupted and partial writes.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string requestText(const std::vector<std::string>& args, int fd) {
  if (args.empty()) return "";
  if (args[0] != "-") return args[0];
  std::string buf;
  buf.resize(kMaxRequest);
  size_t got = 0;
  while (got < kMaxRequest) {
    ssize_t n = ::read(fd, buf.data() + got, kMaxRequest - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return trimSpace(buf);
}

std::string apiReply(std::string_view text) {
  try {
    std::string bytes = requestBytes(text);
    auto [doc, perr] = parseJSON(bytes);
    if (perr) return failure("bad request: " + perr.msg());
    std::string cmd;
    const json* args = nullptr;
    if (!doc.is_object()) return failure("bad request: " + unmarshalError(doc, "Req").msg());
    if (Error err = strictString(doc, "cmd", cmd)) return failure("bad request: " + err.msg());
    auto a = doc.find("args");
    if (a != doc.end() && !a->is_null()) args = &*a;
    CmdReply r = handle(cmd, args);
    return replyText(!r.err, r.data, r.err.msg());
  } catch (const std::bad_alloc&) {
    return "{\"ok\":false,\"error\":\"out of memory\"}";
  } catch (const std::exception& e) {
    return failure(e.what());
  } catch (...) {
    return failure("unknown failure");
  }
}

int apiMain(const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);
  // The reply goes to the original standard output; everything else that
  // might print (this process or its children) goes to the null device.
  int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out >= 0 && null >= 0) ::dup2(null, 1);
  if (null >= 0) ::close(null);
  if (out < 0) out = 1;

  std::string line;
  try {
    line = apiReply(requestText(args));
    line += '\n';
  } catch (...) {
    line = "{\"ok\":false,\"error\":\"out of memory\"}\n";
  }
  writeAll(out, line);
  return 0;
}

}  // namespace zelk
