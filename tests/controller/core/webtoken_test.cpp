/*
 * Checks how the web token is made, stored, replaced and printed. A call of webToken(false)
 * returns the stored token or makes one, while webToken(true) puts a new one in its place; the
 * tests compare the returned text with web.token in a temporary data directory. Forked processes
 * cover what happens when first calls race and when a reader meets a reset. The last test goes
 * through the zelkctl program instead of the function.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "controller/core/paths.h"
#include "controller/core/webtoken.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::modeOf;
using test::readFileOr;
using test::TempDir;
using test::writeFileOrDie;

const RE2 kTokenForm("[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}");

struct WebToken : ::testing::Test {
  TempDir mod, data;
  std::string path;
  void SetUp() override {
    setPaths(mod.path, data.path);
    path = data.file("web.token");
  }
};

// Five bits select one of the 32 characters. As 256 is 8 * 32, each character comes from exactly
// eight byte values, so random bytes favour none.
TEST(TokenForm, BytesPickCharactersByLowFiveBits) {
  struct Case {
    std::array<uint8_t, 16> bytes;
    std::string want;
  } cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "ABCD-EFGH-JKLM-NPQR"},
      {{16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}, "STUV-WXYZ-2345-6789"},
      // 32 and 255 wrap around the alphabet; 0xe8 = 232 = 7*32 + 8.
      {{32, 255, 0xe8, 64, 96, 128, 160, 192, 224, 33, 65, 97, 129, 161, 193, 225}, "A9JA-AAAA-ABBB-BBBB"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenFromBytes(c.bytes), c.want);
}

TEST_F(WebToken, MadeOnFirstUseThenKept) {
  std::string t = webToken(false);
  EXPECT_TRUE(RE2::FullMatch(t, kTokenForm)) << t;
  // The newline belongs to the file only; the returned token has none.
  EXPECT_EQ(readFileOr(path), t + "\n");
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(webToken(false), t);
  std::string fresh = webToken(true);
  EXPECT_NE(fresh, t);
  EXPECT_EQ(readFileOr(path), fresh + "\n");
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(webToken(false), fresh);
}

TEST_F(WebToken, EveryMadeTokenHasTheForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 300; i++) {
    std::string t = webToken(true);
    ASSERT_TRUE(RE2::FullMatch(t, kTokenForm)) << t;
    seen.insert(t);
  }
  // Sixteen characters of five bits give 2^80 tokens, so a repeat among 300 would point to poor
  // randomness, not chance.
  EXPECT_EQ(seen.size(), 300u);
}

// Only the length after trimming decides: 15 characters are replaced, 16 are kept even if they
// lack the form of a made token.
TEST_F(WebToken, StoredTextKeptFromSixteenCharacters) {
  struct Case {
    std::string stored;
    std::string want;  // "" = replaced by a made token
  } cases[] = {
      {"ABCDEFGHJKLMNPQ\n", ""},                     // 15 characters
      {"  0123456789abcdef \n", "0123456789abcdef"},  // 16 after trimming, any form
      {"not a token but long enough", "not a token but long enough"},
      {"\n\n   \n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    writeFileOrDie(path, c.stored, 0600);
    std::string t = webToken(false);
    if (c.want.empty()) {
      EXPECT_TRUE(RE2::FullMatch(t, kTokenForm)) << c.stored;
      EXPECT_EQ(readFileOr(path), t + "\n");
    } else {
      EXPECT_EQ(t, c.want);
      EXPECT_EQ(readFileOr(path), c.stored);  // never rewritten
    }
  }
}

// The cases run in order and the second keeps the first one's directory: it only moves the data
// path, while the member path still names the old place, which the stat at the end relies on.
TEST_F(WebToken, UnwritableTokenIsPrintedNotStored) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"token path is a directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
      {"no data directory", [&] { setPaths(mod.path, data.file("gone")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    std::string a = webToken(false);
    std::string b = webToken(false);
    EXPECT_TRUE(RE2::FullMatch(a, kTokenForm));
    // Nothing could be stored, so each call makes its own token.
    EXPECT_NE(a, b);
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(WebToken, AFifoInPlaceDoesNotHang) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string t = webToken(false);  // would block for ever on a plain open
  EXPECT_TRUE(RE2::FullMatch(t, kTokenForm));
  EXPECT_EQ(readFileOr(path), t + "\n");  // the FIFO was replaced by the file
}

// Runs fn in n forked processes released at once; returns what each printed.
std::vector<std::string> inProcesses(int n, const std::function<std::string()>& fn) {
  // go is the starting gate and back collects the output. A child waits in read until each write
  // end of go is closed, which is why it first closes its own copy. The parent likewise closes
  // back[1], or its read loop would never see the end.
  int go[2], back[2];
  EXPECT_EQ(::pipe(go), 0);
  EXPECT_EQ(::pipe(back), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; i++) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);
      // One write per line, far below PIPE_BUF, keeps lines of different children from mixing.
      // Leaving through _exit then skips the exit handlers inherited from the test program.
      std::string line = fn() + "\n";
      (void)!::write(back[1], line.data(), line.size());
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(back[1]);
  ::close(go[1]);  // releases all of them
  std::string all;
  char buf[256];
  ssize_t k;
  while ((k = ::read(back[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(k));
  ::close(back[0]);
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  std::vector<std::string> out;
  size_t start = 0;
  // Lines come in the order they were written, not the order of forking; text after the last
  // newline would be dropped.
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(all.substr(start, nl - start));
  return out;
}

TEST_F(WebToken, RacingFirstCallsAgreeOnOneToken) {
  for (int round = 0; round < 5; round++) {
    ::unlink(path.c_str());
    std::vector<std::string> got = inProcesses(8, [] { return webToken(false); });
    // A child that died before printing would show up here as a missing line.
    ASSERT_EQ(got.size(), 8u);
    std::set<std::string> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), 1u) << "round " << round;
    EXPECT_EQ(readFileOr(path), got[0] + "\n");
  }
}

TEST_F(WebToken, ReadersDuringResetSeeAWholeToken) {
  std::string first = webToken(false);
  pid_t writer = ::fork();
  if (writer == 0) {
    for (int i = 0; i < 400; i++) webToken(true);
    ::_exit(0);
  }
  int bad = 0, reads = 0;
  // WNOHANG gives 0 while the writer still runs. The call that ends the loop also reaps it, so the
  // waitpid below has work only after the break.
  while (::waitpid(writer, nullptr, WNOHANG) == 0) {
    // The fallback text fails the check below, so even a short gap without a file counts as a bad
    // read.
    std::string s = readFileOr(path, "<missing>");
    reads++;
    // 20 is the token's 19 characters and the newline. The size test comes first, so back() and
    // substr() are not reached for an empty or short read.
    if (s.size() != 20 || s.back() != '\n' || !RE2::FullMatch(s.substr(0, 19), kTokenForm)) {
      bad++;
      ADD_FAILURE() << "read " << reads << ": \"" << s << "\"";
      if (bad > 3) break;
    }
  }
  ::waitpid(writer, nullptr, 0);
  EXPECT_GT(reads, 0);
  EXPECT_NE(readFileOr(path), first + "\n");
}

TEST(WebTokenWord, PrintsStoredTokenAndResetsOnlyOnReset) {
  TempDir mod, data;
  // Takes args by value because the program path is put in front of them. Each call must exit with
  // 0 and leave stderr empty.
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), test::binPath("zelkctl"));
    auto r = test::runProc(args, test::ctlEnv(data, mod));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  };
  std::string first = ctl({"webtoken"});
  ASSERT_EQ(first.size(), 20u) << first;
  EXPECT_TRUE(RE2::FullMatch(first.substr(0, 19), kTokenForm));
  EXPECT_EQ(readFileOr(data.file("web.token")), first);
  EXPECT_EQ(ctl({"webtoken"}), first);
  // The word must match exactly: capitals or a trailing space print the stored token and reset
  // nothing.
  EXPECT_EQ(ctl({"webtoken", "RESET"}), first);
  EXPECT_EQ(ctl({"webtoken", "reset "}), first);
  std::string fresh = ctl({"webtoken", "reset"});
  EXPECT_NE(fresh, first);
  EXPECT_EQ(readFileOr(data.file("web.token")), fresh);
  // The token never reaches the log.
  EXPECT_EQ(readFileOr(data.file("logs/zelkctl.log")).find(fresh.substr(0, 19)), std::string::npos);
}

}  // namespace
}  // namespace zelk
