#include "common/procinfo.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/exec.h"
#include "tests/support/testenv.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

TEST(ProcInfo, StatFieldsBehindAnAwkwardName) {
  test::TempDir dir;
  // The command name is read from the program's file name; this one holds
  // blanks and a closing parenthesis, which the stat line does not escape.
  std::string odd = dir.file("a) b (c");
  std::filesystem::create_symlink("/bin/sleep", odd);
  SpawnOptions o;
  o.prog = odd;
  o.args = {"30"};
  auto [pid, err] = spawn(o);
  ASSERT_TRUE(err.ok()) << err.str();
  // Wait until the exec is visible in stat.
  for (int i = 0; i < 300 && test::readFileOr("/proc/" + std::to_string(pid) + "/comm") != "a) b (c\n"; ++i)
    std::this_thread::sleep_for(10ms);

  int64_t start = procStartTime(pid);
  EXPECT_GT(start, 0);
  EXPECT_GE(start, procStartTime(::getpid())) << "started after us";
  EXPECT_NE(std::string("RSD").find(procState(pid)), std::string::npos) << procState(pid);

  ProcRef ref(pid);
  ASSERT_FALSE(ref.empty());
  EXPECT_TRUE(ref.alive());
  EXPECT_TRUE(ref.signal(0));
  ASSERT_TRUE(ref.signal(SIGKILL));
  for (int i = 0; i < 300 && procState(pid) != 'Z'; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(procState(pid), 'Z');
  EXPECT_FALSE(ref.alive()) << "a zombie has ended";
  waitExit(pid, nullptr);
  EXPECT_FALSE(ref.alive());
  EXPECT_FALSE(ref.signal(SIGKILL)) << "gone: the pid may belong to someone else now";
  EXPECT_EQ(procStartTime(pid), -1);
  EXPECT_EQ(procState(pid), 0);
}

TEST(ProcInfo, NoSuchProcess) {
  ProcRef none(0);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.alive());
  EXPECT_FALSE(none.signal(0));
  ProcRef missing(0x3ffffff0);
  EXPECT_TRUE(missing.empty());
  EXPECT_EQ(procStartTime(-5), -1);
}

}  // namespace
}  // namespace zelk
