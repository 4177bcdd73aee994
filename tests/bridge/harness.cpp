#include "bridge/harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace zelk::test {

namespace {

// A namespace is recognised by the inode of its /proc entry; 0 stands for "could not be read",
// which inPrivateNetns does not accept as private.
ino_t netnsInode() {
  struct stat st {};
  return ::stat("/proc/self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// The network namespace the test program started in.
const ino_t kStartNetns = netnsInode();

bool inPrivateNetns() {
  ino_t now = netnsInode();
  return now != 0 && now != kStartNetns;
}

void copyExec(const std::string& from, const std::string& to) {
  writeFileOrDie(to, readFileOr(from), 0755);
}

}  // namespace

// The directories are made first because the copies go into them. The controller is put both at
// the top of the module directory and under bin. The package list and the other paths that args()
// names are not created here, so a test that needs one writes it.
BridgeEnv::BridgeEnv() {
  fake = aux.file("fake");
  ::mkdir(fake.c_str(), 0755);
  ::mkdir(mod.file("bin").c_str(), 0755);
  ::mkdir(data.file("run").c_str(), 0755);
  ::mkdir(aux.file("users").c_str(), 0755);
  copyExec(srcPath("tests/fakes/bridgectl/zelkctl"), mod.file("zelkctl"));
  copyExec(srcPath("tests/fakes/bridgectl/zelkctl"), mod.file("bin/zelkctl"));
}

void BridgeEnv::set(const std::string& name, const std::string& content) const {
  writeFileOrDie(fake + "/" + name, content);
}

void BridgeEnv::unset(const std::string& name) const { ::unlink((fake + "/" + name).c_str()); }

// The extra arguments come last, so a test can repeat a flag such as -port and have its own value
// win. Firewall handling is switched off unless manageFW is set.
std::vector<std::string> BridgeEnv::args(const std::vector<std::string>& extra) const {
  std::vector<std::string> a = {binPath("zelkbridge"),
                                "-port", std::to_string(port),
                                "-moddir", mod.path,
                                "-data", data.path,
                                "-wd", aux.file("wd"),
                                "-z2state", aux.file("z2state"),
                                "-z2panel", aux.file("z2panel"),
                                "-packages", aux.file("packages.list"),
                                "-users", aux.file("users"),
                                "-sh", "/bin/sh"};
  if (!manageFW) a.push_back("-no-fw");
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

void BridgeEnv::start(const std::vector<std::string>& extra) {
  ASSERT_TRUE(inPrivateNetns()) << "the bridge runs only in a private network namespace in tests";
  std::map<std::string, std::string> e = env;
  // Set on a copy and after the test's own variables, so env stays unchanged and this value wins.
  e["ZELK_FAKE_CTL"] = fake;
  proc = std::make_unique<BgProc>(args(extra), e, aux.file("stderr.log"));
  // The open port and the pid file are awaited separately, because one may appear before the other
  // and tests rely on both.
  ASSERT_TRUE(waitForPort("127.0.0.1", port, std::chrono::seconds(10))) << log() << readFileOr(aux.file("stderr.log"));
  ASSERT_TRUE(waitForFile(data.file("bridge.pid"), std::chrono::seconds(5)));
}

void BridgeEnv::useAndroidFakes() {
  ::mkdir(androidDir().c_str(), 0755);
  const char* path = std::getenv("PATH");
  env["PATH"] = srcPath("tests/fakes/android") + ":" + srcPath("tests/fakes/getprop") + ":" +
                (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  env["ZELK_FAKE_DIR"] = androidDir();
}

// The condition is tried about every 20 ms and once more after the deadline, so it is evaluated
// even with a limit of zero, and a change during the last pause still counts.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// ---- client ----

namespace {

int connectAs(int port, const std::string& fromAddr, bool v6, int fromPort) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Binding is needed just for a chosen source. With an address alone the port is 0 and the kernel
  // picks one; with a port alone the address is 127.0.0.1.
  if (!fromAddr.empty() || fromPort) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(fromPort));
    ::inet_pton(AF_INET, fromAddr.empty() ? "127.0.0.1" : fromAddr.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
  }
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    // The mapped address lets an IPv6 socket reach a listener on IPv4, so the bridge is tested
    // with a client whose socket is of the other family.
    sa.sin6_port = htons(uint16_t(port));
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The connected socket made by a child running as uid, passed back over a
// socket pair.
int connectAsUid(int port, int uid, const std::string& fromAddr, bool v6, int fromPort) {
  // The change of uid happens in a child because it could not be undone here. The socket keeps the
  // identity it was created with, so the connection still belongs to uid after the descriptor has
  // come back to this process.
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sp[0]);
    // Groups go first: once the uid is no longer root, the process may not change them.
    if (::setresgid(gid_t(uid), gid_t(uid), gid_t(uid)) != 0 || ::setresuid(uid_t(uid), uid_t(uid), uid_t(uid)) != 0)
      ::_exit(1);
    int fd = connectAs(port, fromAddr, v6, fromPort);
    if (fd < 0) ::_exit(2);
    // On a stream socket a descriptor has to travel with at least one byte of ordinary data.
    char dummy = 'x';
    iovec iov{&dummy, 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    ::_exit(::sendmsg(sp[1], &msg, 0) == 1 ? 0 : 3);
  }
  ::close(sp[1]);
  int fd = -1;
  char dummy;
  iovec iov{&dummy, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  // This process has closed its copy of the sending end, so a child that exits without sending
  // ends the wait with 0 and fd stays -1. The flag keeps programs started later from inheriting
  // the descriptor.
  if (::recvmsg(sp[0], &msg, MSG_CMSG_CLOEXEC) == 1) {
    if (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm && cm->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
  }
  ::close(sp[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return fd;
}

}  // namespace

LineClient::LineClient(int port, std::optional<int> uid, const std::string& fromAddr, bool v6, int fromPort) {
  // A failed connection leaves -1 here and reports nothing more.
  fd_ = uid ? connectAsUid(port, *uid, fromAddr, v6, fromPort) : connectAs(port, fromAddr, v6, fromPort);
}

LineClient::~LineClient() {
  if (fd_ >= 0) ::close(fd_);
}

// send may take just part of the bytes, so the rest is offered again. An error ends the loop
// quietly, and MSG_NOSIGNAL keeps a closed peer from killing the test program with SIGPIPE.
void LineClient::sendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

std::optional<std::string> LineClient::readLine(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before the clock is read, so a line that has already arrived is
    // returned even when no time is left. After "a\nb\nc" has come in, two calls give "a" and "b",
    // and "c" waits for its newline.
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // Worked out anew on each turn, so a line arriving in many pieces does not stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, size_t(n));
  }
}

json LineClient::request(const std::string& line, std::chrono::milliseconds limit) {
  send(line);
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto l = readLine(left);
    if (!l) return json::object();  // no answer: callers see no "ok"
    auto [v, err] = parseJSON(*l);
    if (err) return json{{"unparsed", *l}};
    // An event can arrive between a request and its reply. It is kept for nextEvent and the wait
    // goes on under the same deadline.
    if (v.is_object() && v.contains("ev")) {
      pending_.push_back(*l);
      continue;
    }
    return v;
  }
}

std::optional<json> LineClient::nextEvent(const std::string& topic, std::chrono::milliseconds limit) {
  // Kept lines are searched first, oldest first, so events of one topic come out in the order they
  // arrived.
  for (size_t i = 0; i < pending_.size(); i++) {
    auto [v, err] = parseJSON(pending_[i]);
    if (!err && v.value("ev", "") == topic) {
      pending_.erase(pending_.begin() + long(i));
      return v;
    }
  }
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto l = readLine(left);
    if (!l) return std::nullopt;
    auto [v, err] = parseJSON(*l);
    if (!err && v.is_object() && v.value("ev", "") == topic) return v;
    // Lines of other topics are kept for a later call, so a test may ask for topics in a different
    // order from their arrival.
    pending_.push_back(*l);
  }
}

bool LineClient::closedWithoutData(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout means that the peer has not closed. After that recv tells the cases apart: 0 is an
  // orderly close, a byte is data and -1 an error such as a reset, and just the first counts,
  // provided nothing is left in the buffer.
  if (::poll(&p, 1, int(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd_, &c, 1, 0) == 0 && buf_.empty();
}

int LineClient::localPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace zelk::test
