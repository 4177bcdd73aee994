// Rows of the service itself: the status snapshot and the commands that
// start, stop, reload or switch parts of the daemon. Each of the latter
// answers with the snapshot taken afterwards, also together with an error.
#include <optional>

#include "controller/api/handle.h"
#include "controller/api/status.h"
#include "controller/api/traffic.h"
#include "controller/core/control.h"
#include "controller/core/vpn.h"

namespace zelk {

namespace {

CmdReply statusAfter(Error err) { return withData(statusToJSON(getStatus()), std::move(err)); }

CmdReply cmdStatus(CmdArgs) { return withData(statusToJSON(getStatus())); }

CmdReply cmdTick(CmdArgs) {
  // The traffic totals are asked for beside the snapshot's own queries and
  // only when it says the service runs, so a silent core costs its time
  // limit once and a daemon in any other phase is not asked at all.
  std::optional<TrafficTotals> traffic;
  StatusInfo st = getStatus([&traffic](const Settings& s) { traffic = trafficNow(s); });
  ojson out = ojson::object();  // keys in ascending order: "s", "tr"
  out["s"] = statusToJSON(st);
  if (st.running && traffic) out["tr"] = trafficToJSON(*traffic);
  return withData(out);
}

CmdReply cmdStart(CmdArgs) { return statusAfter(cliStart()); }
CmdReply cmdStop(CmdArgs) { return statusAfter(cliStop()); }
CmdReply cmdRestart(CmdArgs) { return statusAfter(restartDaemon()); }

CmdReply cmdPower(CmdArgs args) {
  std::string part;
  bool on = false;
  if (args) {
    if (!args->is_object()) return withError(unmarshalError(*args, "partArgs"));
    if (Error err = strictString(*args, "part", part)) return withError(err);
    if (Error err = strictBool(*args, "on", on)) return withError(err);
  }
  return statusAfter(setPart(part, on));
}

}  // namespace

std::vector<Command> serviceCommands() {
  return {
      {"status", cmdStatus},   {"tick", cmdTick},         {"start", cmdStart}, {"stop", cmdStop},
      {"cleanup", cmdStop},    {"restart", cmdRestart},   {"power", cmdPower},
  };
}

}  // namespace zelk
