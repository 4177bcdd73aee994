// Rows that look at the whole service from the outside: the self-test and
// the diagnostics report.
#include "controller/api/diag.h"
#include "controller/api/handle.h"
#include "controller/api/selftest.h"

namespace zelk {

namespace {

CmdReply cmdSelfTest(CmdArgs) { return withData(selfTestToJSON(runSelfTest())); }
CmdReply cmdDiag(CmdArgs) { return withData(diagJSON(diagnostics())); }
CmdReply cmdDiagText(CmdArgs) { return withData(ojson(diagText())); }

CmdReply cmdDiagSave(CmdArgs) {
  auto [path, err] = saveDiag();
  if (err) return withError(err);
  return withData(ojson(path));
}

}  // namespace

std::vector<Command> checkCommands() {
  return {
      {"selftest", cmdSelfTest},
      {"diag", cmdDiag},
      {"diag.text", cmdDiagText},
      {"diag.save", cmdDiagSave},
  };
}

}  // namespace zelk
