#include "common/sockdiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/failpoint.h"

namespace zelk {

int64_t socketOwnerUID(const TcpSocketInfo& s) { return s.inode == 0 ? -1 : s.uid; }

namespace {

// The IPv4-mapped IPv6 form of an address, as the four 32-bit words the
// diagnostics use.
void mapped(uint32_t out[4], in_addr a) {
  out[0] = 0;
  out[1] = 0;
  out[2] = htonl(0xffff);
  out[3] = a.s_addr;
}

bool sameAddr(int family, const uint32_t got[4], in_addr want) {
  if (family == AF_INET) return got[0] == want.s_addr;
  uint32_t m[4];
  mapped(m, want);
  return family == AF_INET6 && std::memcmp(got, m, sizeof m) == 0;
}

// One exact request in the given family over the diagnostics socket fd.
TcpSocketResult ask(int fd, int family, const sockaddr_in& local, const sockaddr_in& remote, uint32_t seq) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its endpoints; no dump
  msg.nlh.nlmsg_seq = seq;
  msg.req.sdiag_family = uint8_t(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  msg.req.id.idiag_sport = local.sin_port;
  msg.req.id.idiag_dport = remote.sin_port;
  if (family == AF_INET) {
    msg.req.id.idiag_src[0] = local.sin_addr.s_addr;
    msg.req.id.idiag_dst[0] = remote.sin_addr.s_addr;
  } else {
    mapped(msg.req.id.idiag_src, local.sin_addr);
    mapped(msg.req.id.idiag_dst, remote.sin_addr);
  }
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n != ssize_t(sizeof msg)) return {TcpLookup::Unavailable, {}, sysError("sock_diag: send", n < 0 ? errno : EIO)};
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    do {
      n = ::recv(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return {TcpLookup::Unavailable, {}, sysError("sock_diag: receive", errno)};
    if (n == 0) return {TcpLookup::Unavailable, {}, Error("sock_diag: empty reply")};
    auto left = unsigned(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;  // a late answer to an earlier question
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {TcpLookup::Unavailable, {}, Error("sock_diag: short error")};
        int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (code == ENOENT) return {TcpLookup::None, {}, {}};
        return {TcpLookup::Unavailable, {}, sysError("sock_diag", code)};
      }
      if (h->nlmsg_type == NLMSG_DONE) return {TcpLookup::None, {}, {}};
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return {TcpLookup::Unavailable, {}, Error("sock_diag: unexpected reply")};
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Without a connection of its own on these endpoints the kernel may
      // answer with a listener on the local one: only the exact pair counts.
      if (d->id.idiag_sport != local.sin_port || d->id.idiag_dport != remote.sin_port ||
          !sameAddr(d->idiag_family, d->id.idiag_src, local.sin_addr) ||
          !sameAddr(d->idiag_family, d->id.idiag_dst, remote.sin_addr))
        return {TcpLookup::None, {}, {}};
      TcpSocketInfo info;
      info.uid = int64_t(d->idiag_uid);
      info.state = d->idiag_state;
      info.inode = d->idiag_inode;
      return {TcpLookup::Found, info, {}};
    }
  }
}

}  // namespace

TcpSocketResult findTcpSocket(const sockaddr_in& local, const sockaddr_in& remote) {
  // The tested build can refuse the question as a kernel without socket
  // diagnostics would.
  int fd = ZELK_FAIL_WRITE("sock-diag") ? (errno = EPROTONOSUPPORT, -1)
                                         : ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return {TcpLookup::Unavailable, {}, sysError("sock_diag: socket", errno)};
  // The kernel answers while the request is sent; the time-out only guards
  // against a kernel that does not answer at all.
  timeval tv{0, 100000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  TcpSocketResult r = ask(fd, AF_INET, local, remote, 1);
  if (r.what == TcpLookup::None) r = ask(fd, AF_INET6, local, remote, 2);
  ::close(fd);
  return r;
}

}  // namespace zelk
