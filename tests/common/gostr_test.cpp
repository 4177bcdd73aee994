/*
 * Pins down the exact texts of the string helpers, which follow Go's formats for durations,
 * quoting, lists, exit states and network errors. Most tests are tables of input and expected
 * text. Many rows hold multi-byte or invalid UTF-8, because the helpers have to count, cut, trim
 * and repair by character without losing or splitting bytes.
 */
#include "common/gostr.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "common/error.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// Below one second a single unit with a fraction is used, so 1500ns gives "1.5µs". From a second
// up the parts are split: 3723 s is 3600 + 120 + 3, hence "1h2m3s". Zero parts after the leading
// unit stay, as in "1h0m0s", while trailing zeros of a fraction go.
TEST(GoDuration, PrintsLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5µs"},
      {150ms, "150ms"},
      {1200ms, "1.2s"},
      {12s, "12s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {65s, "1m5s"},
      {3723s, "1h2m3s"},
      {3600s, "1h0m0s"},
      {1s + 500ms + 1ns, "1.500000001s"},
      {-1500ms, "-1.5s"},
      {2ms + 500us, "2.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(goDuration(c.d), c.want) << c.d.count();
}

TEST(GoQuote, EscapesLikePercentQ) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"Привет", "\"Привет\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.in;
}

TEST(GoText, ListAndBool) {
  EXPECT_EQ(goList({}), "[]");
  EXPECT_EQ(goList({"a", "b"}), "[a b]");
  EXPECT_STREQ(goBool(true), "true");
  EXPECT_STREQ(goBool(false), "false");
  EXPECT_EQ(Error().str(), "<nil>");
  EXPECT_EQ(fmt::format("{}", errorf("x {}", 1)), "x 1");
}

TEST(Padding, CountsCharactersNotBytes) {
  // 18 characters, 19 bytes: no padding at width 18.
  EXPECT_EQ(padRight("Gemini и AI Studio", 18), "Gemini и AI Studio");
  EXPECT_EQ(padRight("ИИ", 5), "ИИ   ");
  // The width is a minimum: longer text comes back whole and is never cut.
  EXPECT_EQ(padRight("toolong", 3), "toolong");
  EXPECT_EQ(padLeft("42", 6), "    42");
  EXPECT_EQ(padLeft("—", 3), "  —");
  EXPECT_EQ(runeCount("Gemini и AI Studio"), 18u);
  // An invalid byte counts as one character, giving a, \xff and b. The literal is split because
  // "\xffb" would read the b as another hex digit.
  EXPECT_EQ(runeCount("a\xff" "b"), 3u);
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0x\xC2\xA0", "x"},              // no-break space
      {"\xE3\x80\x80слово\xE2\x80\xA8", "слово"},  // ideographic space, line separator
      {"\xC2\x85x", "x"},                      // next line
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // zero width space is not white space
      {"x\xff ", "x\xff"},                     // invalid byte kept
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << goQuote(c.in);
}

// The offset between cases differs by block: П to п is 0x20, Ё to ё is 0x50, and Ā to ā is 1. The
// sign × lies in the middle of the Latin capitals but has no lower case, so a blanket shift over
// that range would turn it into ÷.
TEST(ToLower, CoversCyrillicAndLatin) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"HeLLo", "hello"},
      {"ПРИВЕТ Мир", "привет мир"},
      {"ЁЖИК", "ёжик"},
      {"ЄІЇЎ", "єіїў"},
      {"ÀÉÖØÞ×", "àéöøþ×"},
      {"ΑΒΓ", "αβγ"},
      {"ĀĞŁŽ", "āğłž"},
      {"x\xffY", "x\xffy"},
  };
  for (const auto& c : cases) EXPECT_EQ(toLower(c.in), c.want) << c.in;
  EXPECT_EQ(toLowerASCII("ПРИВЕТ ABC"), "ПРИВЕТ abc");
}

// Each byte that belongs to no valid sequence gets its own replacement character, so the three
// bytes of a surrogate give three. In "я\xD0я" only the lone lead byte is replaced; the letter
// after it must survive.
TEST(UTF8, RepairAndCut) {
  struct Repair {
    std::string in, want;
  } repairs[] = {
      {"ok", "ok"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong NUL
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xD0", "\xEF\xBF\xBD"},                           // truncated
      {"я\xD0я", "я\xEF\xBF\xBDя"},
  };
  for (const auto& c : repairs) {
    EXPECT_EQ(toValidUTF8(c.in), c.want) << goQuote(c.in);
    EXPECT_TRUE(validUTF8(toValidUTF8(c.in)));
  }
  EXPECT_FALSE(validUTF8("\xF5\x80\x80\x80"));
  EXPECT_TRUE(validUTF8("😀ж"));

  // The limit counts bytes. "жж" has 4, so a limit of 3 falls inside the second letter and the cut
  // moves back to 2. Stray continuation bytes belong to no letter, so there the cut stays at 3.
  struct Cut {
    std::string in;
    size_t max;
    std::string want;
  } cuts[] = {
      {"abc", 10, "abc"},
      {"abc", 2, "ab"},
      {"жж", 3, "ж"},      // would split the second letter
      {"жж", 4, "жж"},
      {"a😀", 4, "a"},
      {"a😀", 5, "a😀"},
      {"a\x80\x80\x80\x80" "b", 3, "a\x80\x80"},  // stray continuation bytes stay
      {"abc", 0, ""},
  };
  for (const auto& c : cuts) EXPECT_EQ(cutUTF8(c.in, c.max), c.want) << goQuote(c.in) << " " << c.max;
}

TEST(Split, LikeGo) {
  // Empty text still gives one empty element, not an empty list. An empty separator, used below,
  // splits between characters and not between bytes.
  EXPECT_EQ(split("", ","), std::vector<std::string>{""});
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split("жa", ""), (std::vector<std::string>{"ж", "a"}));
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_TRUE(hasPrefix("abc", "ab"));
  EXPECT_FALSE(hasSuffix("c", "bc"));
}

// These are raw wait statuses: the exit code sits in the second byte, so 255 << 8 is exit 255. A
// signal number sits in the low seven bits, and 0x80 marks a core dump.
TEST(ExitText, WaitStatuses) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {
      {0, "exit status 0"},
      {1 << 8, "exit status 1"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(exitStatusText(c.status), c.want);
  EXPECT_EQ(execNotFoundText("sing-box"), R"(exec: "sing-box": executable file not found in $PATH)");
}

TEST(NetText, WordsCallersLookFor) {
  EXPECT_EQ(dialErrorText("tcp", "127.0.0.1:1", ECONNREFUSED),
            "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(dialErrorText("tcp", "10.0.0.1:443", ETIMEDOUT), "dial tcp 10.0.0.1:443: i/o timeout");
  // A socket time limit that runs out shows up as EAGAIN, so it is worded as a time-out, without
  // the name of the system call.
  EXPECT_EQ(opErrorText("read", "tcp", "127.0.0.1:5000", "127.0.0.1:443", EAGAIN),
            "read tcp 127.0.0.1:5000->127.0.0.1:443: i/o timeout");
  // With no local address the "->" goes as well. Other errors than time-outs keep the call name
  // before the reason.
  EXPECT_EQ(opErrorText("write", "tcp", "", "1.2.3.4:80", EPIPE), "write tcp 1.2.3.4:80: write: broken pipe");
  EXPECT_EQ(netErrnoText(ETIMEDOUT), "i/o timeout");
  EXPECT_EQ(joinHostPort("::1", 53), "[::1]:53");
  EXPECT_EQ(joinHostPort("1.1.1.1", "853"), "1.1.1.1:853");
}

TEST(ErrorText, PathAndSyscall) {
  Error e = pathError("open", "/x/y", ENOENT);
  EXPECT_EQ(e.msg(), "open /x/y: no such file or directory");
  EXPECT_TRUE(isNotExist(e));
  // Outside the network helpers the same error number keeps its system wording and does not become
  // "i/o timeout".
  EXPECT_EQ(sysError("flock", EWOULDBLOCK).msg(), "flock: resource temporarily unavailable");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
}

}  // namespace
}  // namespace zelk
