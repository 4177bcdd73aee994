// Running the built bridge inside a test's private namespaces against
// temporary module and data directories and the stand-in controller, and a
// small line client that can connect as any uid.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/jsonutil.h"
#include "support/bgproc.h"
#include "support/testenv.h"

namespace zelk::test {

struct BridgeEnv {
  BridgeEnv();
  TempDir mod, data, aux;  // aux: fake-controller steering, wendlar, zapret2, users, packages list
  int port = 17830;
  std::string fake;  // the steering directory of the stand-in controller
  // Lets the bridge manage its firewall chain (no -no-fw).
  bool manageFW = false;
  // More environment for the bridge (e.g. PATH with the Android stand-ins).
  std::map<std::string, std::string> env;
  // PATH with the Android stand-ins (pm, cmd, am, getprop) in front and
  // ZELK_FAKE_DIR naming aux/android for their steering files.
  void useAndroidFakes();
  std::string androidDir() const { return aux.file("android"); }
  std::string logPath() const { return data.file("bridge.log"); }
  std::string log() const { return readFileOr(logPath()); }
  // Steering file of the stand-in controller.
  void set(const std::string& name, const std::string& content) const;
  void unset(const std::string& name) const;
  // The bridge's arguments; extra flags go after the fixed ones.
  std::vector<std::string> args(const std::vector<std::string>& extra = {}) const;
  // Starts the bridge and waits for its port. Refuses to run outside a
  // private network namespace (the firewall chain must never be touched).
  void start(const std::vector<std::string>& extra = {});
  std::unique_ptr<BgProc> proc;
};

// True when waitFor(pred) became true within the limit.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5));

class LineClient {
 public:
  // Connects to 127.0.0.1:port; as uid when given (the socket is made by a
  // child process that switched to that uid). fromAddr binds another
  // loopback address first; v6 connects over IPv6 to ::ffff:127.0.0.1.
  LineClient(int port, std::optional<int> uid = std::nullopt, const std::string& fromAddr = "", bool v6 = false,
             int fromPort = 0);
  ~LineClient();
  bool connected() const { return fd_ >= 0; }
  void sendRaw(const std::string& bytes);
  void send(const std::string& line) { sendRaw(line + "\n"); }
  // The next line, or nullopt at EOF or after the limit.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends a request and returns the next line that is not an event.
  json request(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Next event of the topic (other lines are kept for later).
  std::optional<json> nextEvent(const std::string& topic, std::chrono::milliseconds limit);
  // Whether the peer closed: EOF with no bytes before it.
  bool closedWithoutData(std::chrono::milliseconds limit = std::chrono::seconds(3));
  int localPort() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
  std::vector<std::string> pending_;
};

}  // namespace zelk::test
