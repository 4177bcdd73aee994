// Process start-up of the controller: wall time of `zelkctl version` and of
// `zelkctl status` with no daemon, against a temporary data directory.
// Prints the median and the 90th percentile of many runs; the goals are
// 1 ms and 5 ms medians on a release build.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string ownDir() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  std::string p = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(".");
  return p.substr(0, p.rfind('/'));
}

// One run with standard output on /dev/null; returns its wall time in ms.
double runOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int st;
  ::waitpid(pid, &st, 0);
  auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[1].c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void measure(const char* name, const std::vector<std::string>& argv, int runs, double goal) {
  for (int i = 0; i < 20; i++) runOnce(argv);  // warm caches
  std::vector<double> t;
  for (int i = 0; i < runs; i++) t.push_back(runOnce(argv));
  std::sort(t.begin(), t.end());
  double med = t[t.size() / 2], p90 = t[t.size() * 9 / 10];
  std::printf("%-18s median %.3f ms  p90 %.3f ms  (goal %.0f ms: %s)\n", name, med, p90, goal,
              med <= goal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  std::string ctl = argc > 1 ? argv[1] : ownDir() + "/zelkctl";
  char tmpl[] = "/tmp/zelkbench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string base = tmpl;
  ::setenv("ZELK_DATA", (base + "/data").c_str(), 1);
  ::setenv("ZELK_MODDIR", (base + "/mod").c_str(), 1);
  ::setenv("ZELK_NO_CGROUP", "1", 1);
  ::setenv("ZELK_ALLOW_NONROOT", "1", 1);
  measure("floor: /bin/true", {"/bin/true"}, 500, 1);  // what any process start costs here
  measure("zelkctl version", {ctl, "version"}, 500, 1);
  measure("zelkctl status", {ctl, "status"}, 300, 5);
  std::string rm = "rm -rf '" + base + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
