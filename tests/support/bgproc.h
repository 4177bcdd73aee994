// Background helper processes for tests (stand-in servers): started in a
// process group of their own and killed with it when the object goes away.
// Also a test certificate authority made with the openssl tool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zelk::test {

struct BgProc {
  // Starts argv with the current environment plus env; standard output and
  // error go to logPath (or the null device).
  explicit BgProc(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                  const std::string& logPath = "");
  ~BgProc();
  BgProc(const BgProc&) = delete;
  BgProc& operator=(const BgProc&) = delete;
  // Kills the process group and reaps the process; returns its wait status.
  int stop(int sig = 9);
  // Waits for the process to end by itself; -1 when it did not within limit.
  int waitExit(std::chrono::milliseconds limit);
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
};

bool waitForFile(const std::string& path, std::chrono::milliseconds limit);
bool waitForPort(const std::string& ip, int port, std::chrono::milliseconds limit);

// A CA (ca.pem, ca.key) and one leaf certificate (<leaf>.pem, <leaf>.key)
// valid for the DNS names and IP addresses in sans, made in dir.
// Returns false (and records a test failure) when openssl fails.
bool makeTestCA(const std::string& dir, const std::string& leaf, const std::vector<std::string>& sans,
                const std::string& caName = "ca");

}  // namespace zelk::test
