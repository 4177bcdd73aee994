// VPN interface detection and the part switch's stored changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "controller/core/paths.h"
#include "controller/core/store.h"
#include "controller/core/vpn.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::runProc;

// Makes a tun device whatever the name says, so "wg0" and "ppp3" below are plain tun devices and
// can match only by name. A failed ASSERT here leaves just this helper, and the caller carries on;
// the name in the message tells which step broke.
void tuntap(const std::string& name, bool up) {
  ASSERT_EQ(runProc({"/usr/sbin/ip", "tuntap", "add", name, "mode", "tun"}).exitCode, 0) << name;
  if (up) {
    ASSERT_EQ(runProc({"/usr/sbin/ip", "link", "set", name, "up"}).exitCode, 0) << name;
  }
}

// The body runs in a network namespace, which keeps its interfaces apart from the host's, hence
// the need for root. The steps build on each other: each device stays until it is deleted, so
// their order matters.
TEST(VPNInterface, OnlyUpInterfacesOfVPNKindsOtherThanOurOwn) {
  ZELK_REQUIRE_ROOT();
  test::inNetns([] {
    EXPECT_EQ(vpnInterface(), "");
    tuntap("zelk0", true);
    EXPECT_EQ(vpnInterface(), "") << "the own tunnel never counts";
    tuntap("wg0", false);
    EXPECT_EQ(vpnInterface(), "") << "an interface that is down does not count";
    tuntap("vpnx0", true);
    EXPECT_EQ(vpnInterface(), "") << "names other than tun*, ppp*, wg* do not count";
    tuntap("tunl5", true);
    EXPECT_EQ(vpnInterface(), "tunl5");
    // Made after tunl5 and still returned, so creation order does not decide.
    tuntap("ppp3", true);
    EXPECT_EQ(vpnInterface(), "ppp3") << "first in name order";
    ASSERT_EQ(runProc({"/usr/sbin/ip", "link", "set", "wg0", "up"}).exitCode, 0);
    EXPECT_EQ(vpnInterface(), "ppp3");
    // With both names ahead of it gone, wg0 is found: it had been passed over for its place in the
    // order, no longer for being down.
    ASSERT_EQ(runProc({"/usr/sbin/ip", "link", "del", "ppp3"}).exitCode, 0);
    ASSERT_EQ(runProc({"/usr/sbin/ip", "link", "del", "tunl5"}).exitCode, 0);
    EXPECT_EQ(vpnInterface(), "wg0");
  });
}

struct PartFixture : ::testing::Test {
  test::TempDir data, mod;
  // Stores settings with every part off, then edit applied.
  void store(const std::function<void(Settings&)>& edit) {
    // Must come before runDir() and saveSettings(), so that they work on this test's directories.
    setPaths(mod.path, data.path);
    ::mkdir(runDir().c_str(), 0700);
    Settings s = defaultSettings();
    s.settings_version = 6;
    s.tunnel_on = false;
    s.ai_enabled = false;
    s.ai_hidden = false;
    s.tg_ws = false;
    s.tg_transparent = false;
    edit(s);
    ASSERT_FALSE(saveSettings(s));
  }
  void SetUp() override {
    store([](Settings&) {});
  }
};

// Switching the only part that is on off: the change is stored and, with no
// daemon and nothing left to run, nothing is started.
TEST_F(PartFixture, SwitchingTheOnlyPartOffStoresIt) {
  struct Case {
    const char* part;
    std::function<void(Settings&)> on;
    std::function<void(const Settings&)> check;
  } cases[] = {
      {"tunnel", [](Settings& s) { s.tunnel_on = true; }, [](const Settings& s) { EXPECT_FALSE(s.tunnel_on); }},
      {"tg", [](Settings& s) { s.tg_ws = true; }, [](const Settings& s) { EXPECT_FALSE(s.tg_ws); }},
      {"tgtrans", [](Settings& s) { s.tg_transparent = true; },
       [](const Settings& s) { EXPECT_FALSE(s.tg_transparent); }},
      {"ai", [](Settings& s) { s.ai_enabled = true; },
       [](const Settings& s) {
         EXPECT_FALSE(s.ai_enabled);
         EXPECT_FALSE(s.ai_hidden) << "\"ai\" off leaves ai_hidden alone";
       }},
      {"aifeature", [](Settings& s) { s.ai_enabled = true; },
       [](const Settings& s) {
         EXPECT_FALSE(s.ai_enabled);
         EXPECT_TRUE(s.ai_hidden) << "\"aifeature\" off hides the feature";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    // Starts again from all parts off, so nothing a former case stored, such as ai_hidden, reaches
    // this one.
    store(c.on);
    ASSERT_FALSE(setPart(c.part, false));
    // Reads the settings back from the store, so the check covers what was saved.
    c.check(loadSettings());
  }
}

TEST_F(PartFixture, UnknownPartOrBusyStoreChangesNothing) {
  std::string before = test::readFileOr(dataFile("settings.json"));
  // The quote inside the name shows that the message escapes it.
  Error err = setPart("vpn\"x", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.msg(), "неизвестная часть \"vpn\\\"x\"");
  EXPECT_EQ(test::readFileOr(dataFile("settings.json")), before);

  // held is not used again, but must stay in scope so that the lock outlasts the setPart call
  // below.
  auto [held, lerr] = lockFile("store.lock", 1s);
  ASSERT_FALSE(lerr);
  // flock belongs to the open file: the switch's own open waits its 20 s out.
  err = setPart("tg", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.msg(), "занято другой операцией (store.lock), повторите позже");
  EXPECT_EQ(test::readFileOr(dataFile("settings.json")), before);
}

}  // namespace
}  // namespace zelk
