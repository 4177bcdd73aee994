// Small TCP stand-ins for tests: a TLS-side upstream that records the first
// bytes a client sends (it never speaks TLS) and answers, and a SOCKS5 server
// standing in for the core's SOCKS inbound that records the request bytes.
// Each serves on a thread of its own until destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk::test {

// Listens on ip:port and runs handler(fd) for every connection on a thread.
class StandInServer {
 public:
  StandInServer(const std::string& ip, int port, std::function<void(int)> handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 512) == 0;
    if (ok_) accepter_ = std::thread([this] { loop(); });
  }
  ~StandInServer() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    ::close(fd_);
    std::lock_guard lk(mu_);
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_.load(); }
  bool stopping() const { return stop_.load(); }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_++;
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, c] {
        handler_(c);
        ::close(c);
      });
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::function<void(int)> handler_;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Reads what arrives within waitMs (or until the peer half-closes, or until
// `enough` says the bytes suffice).
inline std::string readFor(int fd, int waitMs, const std::function<bool(const std::string&)>& enough = nullptr) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  char buf[8192];
  while (true) {
    if (enough && enough(got)) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

inline bool writeAllFd(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A complete first TLS record (5-byte header and its content) has arrived.
inline bool haveRecord(const std::string& b) {
  if (b.size() < 5) return false;
  size_t len = (static_cast<unsigned char>(b[3]) << 8) | static_cast<unsigned char>(b[4]);
  return b.size() >= 5 + len;
}

// The far side of a relayed TLS connection. After the first record it
// answers `answer` (then keeps echoing until the client half-closes), closes
// at once (answer empty, hold false), or holds the connection idle (hold).
class UpstreamStandIn {
 public:
  UpstreamStandIn(const std::string& ip, int port, std::string answer, bool hold = false)
      : answer_(std::move(answer)), hold_(hold), srv_(ip, port, [this](int fd) { serve(fd); }) {}
  bool ok() const { return srv_.ok(); }
  std::vector<std::string> firsts() {
    std::lock_guard lk(mu_);
    return firsts_;
  }
  std::vector<std::string> rest() {
    std::lock_guard lk(mu_);
    return rest_;
  }
  int accepted() const { return srv_.accepted(); }

 private:
  void serve(int fd) {
    std::string first = readFor(fd, 3000, haveRecord);
    std::string extra;  // bytes that came with the first record
    if (haveRecord(first)) {
      size_t len = 5 + ((static_cast<unsigned char>(first[3]) << 8) | static_cast<unsigned char>(first[4]));
      extra = first.substr(len);
      first.resize(len);
    }
    {
      std::lock_guard lk(mu_);
      firsts_.push_back(first);
    }
    if (hold_) {
      while (!srv_.stopping()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
          char b[256];
          if (::read(fd, b, sizeof b) <= 0) break;
        }
      }
      return;
    }
    if (answer_.empty()) return;
    writeAllFd(fd, answer_);
    // Echo what follows, then record it once the client half-closes.
    std::string more = extra;
    writeAllFd(fd, extra);
    char buf[65536];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 3000) != 1) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      more.append(buf, static_cast<size_t>(n));
      writeAllFd(fd, std::string(buf, static_cast<size_t>(n)));
    }
    std::lock_guard lk(mu_);
    rest_.push_back(more);
  }
  std::string answer_;
  bool hold_;
  std::mutex mu_;
  std::vector<std::string> firsts_, rest_;
  StandInServer srv_;
};

// The core's SOCKS5 inbound: no authentication, CONNECT by name; records the
// greeting and request bytes, then answers like an upstream. `bound` is the
// reply's bound address: its type byte, the address and the port.
class Socks5StandIn {
 public:
  explicit Socks5StandIn(int port = 17897, std::string answer = "via-socks", int replyCode = 0,
                         std::string bound = std::string("\x03\x04", 2) + "bind" + std::string("\x01\xbb", 2))
      : answer_(std::move(answer)),
        code_(replyCode),
        bound_(std::move(bound)),
        srv_("127.0.0.1", port, [this](int fd) { serve(fd); }) {}
  bool ok() const { return srv_.ok(); }
  int accepted() const { return srv_.accepted(); }
  // Greeting and request bytes of each connection, and the first bytes after.
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<std::string> firsts() {
    std::lock_guard lk(mu_);
    return firsts_;
  }

 private:
  void serve(int fd) {
    std::string greet = readFor(fd, 3000, [](const std::string& b) { return b.size() >= 3; });
    if (greet.size() < 3) return;
    writeAllFd(fd, std::string("\x05\x00", 2));
    std::string req = readFor(fd, 3000, [](const std::string& b) {
      return b.size() >= 5 && b.size() >= 5u + static_cast<unsigned char>(b[4]) + 2u;
    });
    {
      std::lock_guard lk(mu_);
      requests_.push_back(greet + req);
    }
    std::string rep("\x05", 1);
    rep += static_cast<char>(code_);
    rep += '\0';
    rep += bound_;
    writeAllFd(fd, rep);
    if (code_ != 0) return;
    std::string first = readFor(fd, 3000, haveRecord);
    {
      std::lock_guard lk(mu_);
      firsts_.push_back(first);
    }
    writeAllFd(fd, answer_);
  }
  std::string answer_;
  int code_;
  std::string bound_;
  std::mutex mu_;
  std::vector<std::string> requests_, firsts_;
  StandInServer srv_;
};

}  // namespace zelk::test
