/*
 * Exercises the table of AI hosts from memory to disk and screen. RouterStats.note() merges
 * connections into one entry per host, snapshot() copies that table out, and flush() stores it as
 * JSON for loadAIHostsFrom() and aiHostList() to read back. A flush depends on what came before
 * it: whether anything was noted since the last write, and whether the table was seeded from an
 * existing file. The last test covers a separate path, in which routerLive() fetches running
 * totals from a loopback TCP port.
 */
#include "controller/steering/ai_hosts.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "controller/core/paths.h"
#include "support/testenv.h"

namespace zelk {
namespace {

TEST(AIHosts, NoteAndCap) {
  RouterStats st;
  st.note("", "direct", 1, 1, false);  // empty names are not recorded
  st.note("a.test", "gateway 192.0.2.1", 100, 0, true);
  st.note("a.test", "direct", 5, 7, false);
  // Both notes land in one entry: bytes add up to 100+5 and 0+7, one of the two calls was a
  // failure, and the later route replaces the earlier one.
  auto snap = st.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  const AIHost& a = snap["a.test"];
  EXPECT_EQ(a.Host, "a.test");
  EXPECT_EQ(a.Route, "direct");  // the most recent route
  EXPECT_EQ(a.Count, 2);
  EXPECT_EQ(a.Fail, 1);
  EXPECT_EQ(a.Up, 105);
  EXPECT_EQ(a.Down, 7);
  EXPECT_GT(a.Last, 1700000000);

  // a.test already takes one place, so h0 to h398 fill the other 399 and h399 is the first to be
  // turned away.
  for (int i = 0; i < 450; i++) st.note("h" + std::to_string(i), "direct", 0, 0, false);
  snap = st.snapshot();
  EXPECT_EQ(snap.size(), kMaxAIHosts);
  EXPECT_EQ(snap.count("h399"), 0u);  // beyond the 400th host
  st.note("a.test", "node", 0, 0, false);  // existing hosts keep counting
  EXPECT_EQ(st.snapshot()["a.test"].Count, 3);
}

TEST(AIHosts, JSONLeavesOutZeros) {
  // The zeros between count and last are the failure and byte fields, which the JSON leaves out
  // until they are set.
  AIHost h{"x.test", "direct", 3, 0, 0, 0, 17};
  EXPECT_EQ(dumpJSON(aiHostToJSON(h)), R"({"host":"x.test","route":"direct","count":3,"last":17})");
  h.Fail = 1;
  h.Up = 2;
  h.Down = 4;
  EXPECT_EQ(dumpJSON(aiHostToJSON(h)),
            R"({"host":"x.test","route":"direct","count":3,"fail":1,"up":2,"down":4,"last":17})");
  AIHost back = aiHostFromJSON(json::parse(dumpJSON(aiHostToJSON(h))));
  EXPECT_EQ(back.Down, 4);
  EXPECT_EQ(back.Last, 17);
}

TEST(AIHosts, FlushWritesOnChangeAndRetriesFailures) {
  test::TempDir d;
  std::string path = d.file("sub/ai_hosts.json");
  RouterStats st;
  // The result of flush tells whether there was a change to store, not whether the write worked.
  EXPECT_FALSE(st.flush(path));  // nothing changed
  st.note("a.test", "direct", 1, 2, false);
  EXPECT_TRUE(st.flush(path));   // the directory is missing: the write fails
  ASSERT_EQ(::mkdir(d.file("sub").c_str(), 0700), 0);
  EXPECT_TRUE(st.flush(path));   // still changed, so written now
  EXPECT_EQ(loadAIHostsFrom(path).at("a.test").Down, 2);
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(st.flush(path));
  // These 18 characters pin the two-space indentation of the stored file.
  EXPECT_EQ(test::readFileOr(path).substr(0, 18), "{\n  \"a.test\": {\n  ");
}

TEST(AIHosts, RemovedFileEmptiesTheTable) {
  test::TempDir d;
  std::string path = d.file("ai_hosts.json");
  test::writeFileOrDie(path, R"({"old.test":{"host":"old.test","route":"direct","count":4,"last":9}})");
  RouterStats st;
  // The second argument tells the table that a file was there, so its later absence counts as a
  // clearing by the user.
  st.seed(loadAIHostsFrom(path), true);
  EXPECT_EQ(st.snapshot().size(), 1u);
  ::unlink(path.c_str());  // the user cleared the records
  st.note("new.test", "node", 1, 1, false);
  // This flush notices the missing file and drops the seeded and the new entry alike.
  EXPECT_TRUE(st.flush(path));
  auto stored = loadAIHostsFrom(path);
  EXPECT_EQ(stored.count("old.test"), 0u);
  EXPECT_EQ(stored.count("new.test"), 0u);  // noted before the removal was seen
  // Seeded without a file: a later missing file is nothing special.
  RouterStats fresh;
  fresh.seed({}, false);
  fresh.note("n.test", "direct", 0, 0, false);
  EXPECT_TRUE(fresh.flush(d.file("other.json")));
  EXPECT_EQ(loadAIHostsFrom(d.file("other.json")).size(), 1u);
}

TEST(AIHosts, DisplayOrder) {
  test::TempDir data, mod;
  setPaths(mod.path, data.path);
  ASSERT_EQ(::mkdir(runDir().c_str(), 0700), 0);
  EXPECT_TRUE(aiHostList().empty());
  test::writeFileOrDie(runFile("ai_hosts.json"), R"({
    "ok-old": {"host":"ok-old","route":"node","count":4,"fail":1,"last":10},
    "ok-new": {"host":"ok-new","route":"gateway 192.0.2.1","count":1,"last":30},
    "direct": {"host":"direct","route":"direct","count":2,"last":5},
    "bad": {"host":"bad","route":"direct","count":3,"fail":2,"last":1},
    "half": {"host":"half","route":"node","count":2,"fail":1,"last":2}
  })");
  std::vector<std::string> order;
  for (const auto& h : aiHostList()) order.push_back(h.Host);
  // Hosts that failed at least half the time lead (1 of 2, 2 of 3), then the direct one, then the
  // rest; ok-old with 1 of 4 is not among the failing. Inside a group the larger "last" comes
  // first: 2 before 1, 30 before 10.
  EXPECT_EQ(order, (std::vector<std::string>{"half", "bad", "direct", "ok-new", "ok-old"}));
}

TEST(AIHosts, LiveTotalsReader) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    EXPECT_FALSE(routerLive().ok);  // nobody listening
    RouterTotals t;
    t.up = 12;
    t.down = 34;
    t.conns = 2;
    EXPECT_EQ(routerTotalsLine(t), "{\"up\":12,\"down\":34,\"conns\":2}\n");
    struct Case {
      std::string answer;
      bool ok;
      int64_t up;
    };
    // Keys match in any letter case, while a string in place of a number spoils the whole answer.
    for (const auto& c : std::vector<Case>{{"{\"UP\":5,\"Down\":6,\"conns\":1}\n", true, 5},
                                           {"{\"up\":\"x\"}\n", false, 0},
                                           {"garbage", false, 0}}) {
      SCOPED_TRACE(c.answer);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // Each round binds the same port again, which a closed connection still in TIME_WAIT would
      // block without SO_REUSEADDR.
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(portRouterStats);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      ASSERT_EQ(::listen(fd, 4), 0);
      // The socket already listens here, so a connection made before accept() runs waits in the
      // backlog. The thread serves one client and is joined before fd is closed.
      std::thread srv([&] {
        int c2 = ::accept(fd, nullptr, nullptr);
        (void)!::write(c2, c.answer.data(), c.answer.size());
        ::close(c2);
      });
      RouterLive live = routerLive();
      srv.join();
      ::close(fd);
      EXPECT_EQ(live.ok, c.ok);
      EXPECT_EQ(live.up, c.up);
    }
  });
}

}  // namespace
}  // namespace zelk
