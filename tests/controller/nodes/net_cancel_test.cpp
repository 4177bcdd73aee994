// The HTTP client's cancel: a request ends soon after its cancel fires, in
// whichever phase it waits (dial, TLS handshake, proxy, headers, body), long
// before its own limits; a client cancelled beforehand sends nothing.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "controller/nodes/net_client.h"
#include "support/netfakes.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener that never accepts: the kernel completes the TCP handshake and
// the client then waits for the first byte forever.
struct DeafListener {
  int fd = -1;
  explicit DeafListener(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << errno;
    EXPECT_EQ(::listen(fd, 16), 0);
  }
  ~DeafListener() { ::close(fd); }
  // True when a connection is waiting in the backlog (takes it).
  bool dialled() const {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
};

TEST(HttpClientCancel, EndsEveryPhaseSoonAfterTheCancel) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    test::TempDir dir;
    DeafListener deaf(18601);
    test::HttpFake origin(dir, "127.0.0.1:8080", {});
    // A dial that is never answered.
    auto ip = test::runProc({"/usr/sbin/ip", "addr", "add", "10.99.0.1/32", "dev", "lo"});
    ASSERT_EQ(ip.exitCode, 0) << ip.err;
    auto drop = test::runProc({"/usr/sbin/iptables", "-w", "-A", "INPUT", "-d", "10.99.0.1", "-j", "DROP"});
    ASSERT_EQ(drop.exitCode, 0) << drop.err;

    struct Case {
      const char* phase;
      std::string url;
      std::string proxy;
    } cases[] = {
        {"dial", "http://10.99.0.1/x", ""},
        {"TLS handshake", "https://127.0.0.1:18601/x", ""},
        {"response headers", "http://127.0.0.1:18601/x", ""},
        {"proxy answer", "http://127.0.0.1:8080/hello", "http://127.0.0.1:18601"},
        {"body", "http://127.0.0.1:8080/slow-body", ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.phase);
      HttpClient cl = httpClient(false, false, 60s, defaultSettings());
      cl.proxy = c.proxy;
      cl.connectTimeout = 30s;
      cl.tlsTimeout = 30s;
      cl.headerTimeout = 30s;
      Cancel cancel;
      cl.cancel = cancel;
      Clock::time_point cancelledAt{};
      std::thread canceller([&] {
        std::this_thread::sleep_for(700ms);
        cancelledAt = Clock::now();
        cancel.cancel();
      });
      auto [resp, err] = cl.send({"GET", c.url, {}, "", 0});
      auto ended = Clock::now();
      canceller.join();
      ASSERT_TRUE(err) << resp.status;
      EXPECT_NE(err.msg().find(": context canceled"), std::string::npos) << err.msg();
      // The phase limits are 30 s; about a second is the client's reaction.
      EXPECT_LT(ended - cancelledAt, 5s);
    }

    // Cancelled beforehand: nothing is dialled.
    while (deaf.dialled()) {
    }  // the connections of the cases above
    HttpClient cl = httpClient(false, false, 60s, defaultSettings());
    Cancel cancel;
    cancel.cancel();
    cl.cancel = cancel;
    auto [resp, err] = cl.send({"GET", "http://127.0.0.1:18601/x", {}, "", 0});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.msg(), "Get \"http://127.0.0.1:18601\": context canceled");
    EXPECT_FALSE(deaf.dialled());

    // A cancel that never fires changes nothing.
    HttpClient calm = httpClient(false, false, 10s, defaultSettings());
    calm.cancel = Cancel();
    auto [ok, okErr] = calm.send({"GET", "http://127.0.0.1:8080/hello", {}, "", 0});
    ASSERT_FALSE(okErr) << okErr.msg();
    EXPECT_EQ(ok.body, "hello");
  });
}

}  // namespace
}  // namespace zelk
