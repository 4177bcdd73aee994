// Rows that read or clear what other parts keep: AI bypass and Telegram
// status, the router's host records, traffic and connections of the core,
// the app list and the logs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "controller/api/ai_refresh.h"
#include "controller/api/apps.h"
#include "controller/api/handle.h"
#include "controller/api/traffic.h"
#include "controller/core/paths.h"
#include "controller/nodes/coreprobe.h"
#include "controller/steering/ai.h"
#include "controller/steering/ai_hosts.h"
#include "controller/steering/tg_status.h"

namespace zelk {

namespace {

constexpr const char* kLogNames[] = {"zelkctl", "sing-box", "xray", "router", "tgws"};

// Lenient argument fields: a wrong type leaves the zero value.
std::string argString(CmdArgs a, const char* key) {
  std::string v;
  if (a) getString(*a, key, v);
  return v;
}
int64_t argInt(CmdArgs a, const char* key) {
  int64_t v = 0;
  if (a) getInt(*a, key, v);
  return v;
}

ojson hostList() {
  ojson out = ojson::array();
  for (const auto& h : aiHostList()) out.push_back(aiHostToJSON(h));
  return out;
}

CmdReply cmdAIStatus(CmdArgs) { return withData(aiStatus(loadSettings())); }
CmdReply cmdAIHosts(CmdArgs) { return withData(hostList()); }

CmdReply cmdAIRefresh(CmdArgs) {
  AIRefreshReply r = aiRefresh();
  return withData(r.status, r.err);
}

CmdReply cmdAIHostsClear(CmdArgs) {
  {
    std::lock_guard lk(aiHostsFileMutex());
    ::unlink(runFile("ai_hosts.json").c_str());  // a missing file is already clear
  }
  return withData(hostList());
}

CmdReply cmdTgInfo(CmdArgs) { return withData(tgInfo(loadSettings())); }
CmdReply cmdTgOpen(CmdArgs a) { return withError(tgOpen(argString(a, "pkg"))); }

CmdReply cmdTraffic(CmdArgs) { return withData(trafficToJSON(trafficNow(loadSettings()))); }

CmdReply cmdConns(CmdArgs a) {
  int64_t limit = argInt(a, "limit");
  if (limit < 1) limit = 60;
  auto [v, err] = clashConns(limit, loadSettings());
  return withData(v, err);  // a failed query answers null with its error
}

CmdReply cmdAppsList(CmdArgs) {
  std::vector<AppInfo> apps = listApps();
  if (apps.empty()) return withData(json(nullptr));  // nothing on the device at all
  ojson out = ojson::array();
  for (const auto& a : apps) out.push_back(appInfoToJSON(a));
  return withData(out);
}

CmdReply cmdLogs(CmdArgs a) {
  std::string name = argString(a, "name");
  if (std::find(std::begin(kLogNames), std::end(kLogNames), name) == std::end(kLogNames)) name = "zelkctl";
  int64_t lines = argInt(a, "lines");
  if (lines < 1 || lines > 2000) lines = 300;
  return withData(json(tailFile(logFile(name + ".log"), static_cast<int>(lines))));
}

// Empties one log; a missing one stays missing, other failures are ignored.
void truncateLog(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    int rc;
    do {
      rc = ::ftruncate(fd, 0);
    } while (rc != 0 && errno == EINTR);
  }
  ::close(fd);
}

CmdReply cmdLogsClear(CmdArgs) {
  for (const char* n : kLogNames) truncateLog(logFile(std::string(n) + ".log"));
  return noData();
}

}  // namespace

std::vector<Command> infoCommands() {
  return {
      {"ai.status", cmdAIStatus}, {"ai.refresh", cmdAIRefresh}, {"ai.hosts", cmdAIHosts}, {"ai.hosts.clear", cmdAIHostsClear},
      {"tg.info", cmdTgInfo},     {"tg.open", cmdTgOpen},   {"traffic", cmdTraffic},
      {"conns", cmdConns},        {"apps.list", cmdAppsList}, {"logs", cmdLogs},
      {"logs.clear", cmdLogsClear},
  };
}

}  // namespace zelk
