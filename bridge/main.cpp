// zelkbridge: the loopback JSON-line service for the manager app and the
// web UI, and (with the first argument "nodes") the node-edit command.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bridge/config.h"
#include "bridge/hooks.h"
#include "bridge/log.h"
#include "bridge/nodeedits.h"
#include "bridge/server.h"

using namespace zelk;
using namespace zelk::bridge;

namespace {

void writePidFile(const std::string& dataDir) {
  std::string path = dataDir + "/bridge.pid";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;
  std::string text = std::to_string(::getpid()) + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // The node-edit command keeps the default stop signals: a caller can end
  // it while it waits for its input or for store.lock (its writes are
  // atomic, so an ended run leaves each file whole).
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "nodes") return nodesCommand({args.begin() + 1, args.end()});

  // The stop signals are taken by one waiter thread: block them before any
  // thread exists so every later thread inherits the mask.
  sigset_t stopSet;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGTERM);
  sigaddset(&stopSet, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
  ::signal(SIGHUP, SIG_IGN);

  CommandLine cl = parseCommandLine(args);
  if (cl.kind == CommandLine::Exit) {
    std::fputs(cl.out.c_str(), stdout);
    std::fputs(cl.err.c_str(), stderr);
    return cl.status;
  }
  static Config cfg = cl.cfg;
  initLog(cfg.logPath);
  setChildEnvironment(cfg);

  auto [srv, err] = Server::create(cfg);
  if (err) {
    logf("start failed: {}", err);
    std::fprintf(stderr, "zelkbridge: %s\n", err.msg().c_str());
    return 1;
  }
  logf("zelkbridge {} started (pid {}), 127.0.0.1:{}", kBridgeVersion, ::getpid(), cfg.port);
  writePidFile(cfg.dataDir);

  Server* s = srv.release();  // lives until the process ends
  std::thread([s, stopSet] {
    int sig = 0;
    while (sigwait(&stopSet, &sig) != 0) {
    }
    s->shutdown("signal");
    exitAfterShutdown();
  }).detach();
  s->run();
}
