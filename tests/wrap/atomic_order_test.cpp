// The order of writeFileAtomic's calls, seen through fsync and rename
// wrapped at link time (wrapped_calls.h): the temporary file reaches storage
// before it replaces the target, so a power cut never leaves an empty or
// partial file under the target's name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "controller/core/paths.h"
#include "support/testenv.h"
#include "wrap/wrapped_calls.h"

namespace zelk {
namespace {

using test::gCalls;
using test::gRecord;

TEST(AtomicWrite, SyncsTheTemporaryBeforeTheRename) {
  test::TempDir d;
  std::string target = d.file("settings.json");
  std::string tmp = target + ".tmp." + std::to_string(::getpid());
  gCalls.clear();
  gRecord = true;
  Error err = writeFileAtomic(target, "{}", 0600);
  gRecord = false;
  ASSERT_FALSE(err) << err.str();
  std::vector<std::string> want = {"fsync " + tmp, "rename " + tmp + " " + target};
  EXPECT_EQ(gCalls, want);
  EXPECT_EQ(test::readFileOr(target), "{}");
}

}  // namespace
}  // namespace zelk
