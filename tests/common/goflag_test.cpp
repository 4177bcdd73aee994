// The Go-style flag parser: accepted forms, where parsing stops, error texts.
#include "common/goflag.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

// The starting values repeat the defaults that parse registers, so a flag that is not given must
// leave its field as it is here.
struct Parsed {
  std::string s = "dflt";
  bool b = false;
  bool t = true;
  int64_t n = 7;
  std::vector<std::string> rest;
  std::string err;
};

// Builds a new FlagSet for every call, so no row sees values or leftovers from another. The error
// becomes plain text, empty on success, and the remaining arguments are taken even after a
// failure.
Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs("prog");
  fs.stringVar(&p.s, "s", "dflt", "a string");
  fs.boolVar(&p.b, "b", false, "a switch");
  fs.boolVar(&p.t, "t", true, "on by default");
  fs.intVar(&p.n, "n", 7, "a number");
  Error e = fs.parse(args);
  p.err = e ? e.msg() : "";
  p.rest = fs.args();
  return p;
}

// Parsing stops at the first argument that is not a flag. In {"-b", "false", "-s", "z"} the switch
// is set to true, "false" ends the parsing, and s keeps "dflt". A "--" also ends it but is
// swallowed, so only "-s" and "z" remain.
TEST(FlagSet, FormsStopsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    bool b, t;
    int64_t n;
    std::vector<std::string> rest;
    std::string err;
  } cases[] = {
      {{}, "dflt", false, true, 7, {}, ""},
      {{"-s", "x", "--b", "-n=3"}, "x", true, true, 3, {}, ""},
      {{"--s=y", "-t=false"}, "y", false, false, 7, {}, ""},
      {{"-s", "-b"}, "-b", false, true, 7, {}, ""},                // a value may look like a flag
      {{"-b", "false", "-s", "z"}, "dflt", true, true, 7, {"false", "-s", "z"}, ""},  // bools take no separate value
      {{"-b", "--", "-s", "z"}, "dflt", true, true, 7, {"-s", "z"}, ""},
      {{"word", "-b"}, "dflt", false, true, 7, {"word", "-b"}, ""},
      {{"-", "-b"}, "dflt", false, true, 7, {"-", "-b"}, ""},      // "-" alone is an argument
      {{"-x"}, "dflt", false, true, 7, {}, "flag provided but not defined: -x"},
      {{"--x=1"}, "dflt", false, true, 7, {}, "flag provided but not defined: -x"},
      {{"-s"}, "dflt", false, true, 7, {}, "flag needs an argument: -s"},
      {{"-b=maybe"}, "dflt", false, true, 7, {}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"-n", "x1"}, "dflt", false, true, 7, {}, "invalid value \"x1\" for flag -n: parse error"},
      {{"---b"}, "dflt", false, true, 7, {"---b"}, "bad flag syntax: ---b"},
      {{"-=b"}, "dflt", false, true, 7, {"-=b"}, "bad flag syntax: -=b"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.err, c.err) << what;
    // Error rows with an empty rest check the message alone. The two bad syntax rows name their
    // rest, so they go on and also prove that the refused argument stays in the list and no value
    // changed.
    if (!c.err.empty() && c.rest.empty()) continue;
    EXPECT_EQ(p.s, c.s) << what;
    EXPECT_EQ(p.b, c.b) << what;
    EXPECT_EQ(p.t, c.t) << what;
    EXPECT_EQ(p.n, c.n) << what;
    EXPECT_EQ(p.rest, c.rest) << what;
  }
}

TEST(FlagSet, UsageAndHelp) {
  std::string s;
  bool b = false, t = true;
  FlagSet fs("tool");
  fs.stringVar(&s, "secret", "", "the secret");
  fs.boolVar(&b, "x", false, "short switch");
  fs.boolVar(&t, "proxy", true, "serve it");
  // Flags are listed by name, not in the order of registration. A one-letter switch has its help
  // on the same line, the others on the next. Defaults of false and "" are left out, while true is
  // shown.
  EXPECT_EQ(fs.usage(),
            "Usage of tool:\n"
            "  -proxy\n    \tserve it (default true)\n"
            "  -secret string\n    \tthe secret\n"
            "  -x\tshort switch\n");
  // "-h" was never registered, yet it must count as a request for help and not as an unknown flag.
  // It still returns an error, so the caller stops.
  Error e = fs.parse({"-h"});
  ASSERT_TRUE(e);
  EXPECT_TRUE(fs.helpRequested());
  // For help the text is the usage alone, with no error line before it.
  EXPECT_EQ(fs.failText(e), fs.usage());
  FlagSet other("tool");
  other.stringVar(&s, "secret", "v", "the secret");
  Error e2 = other.parse({"-nope"});
  // An ordinary mistake puts the error line in front of the usage. The default "v" appears in
  // quotes because the flag is a string.
  EXPECT_EQ(other.failText(e2),
            "flag provided but not defined: -nope\nUsage of tool:\n  -secret string\n    \tthe secret (default \"v\")\n");
}

}  // namespace
}  // namespace zelk
