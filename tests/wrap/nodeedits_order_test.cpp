// The order of the node-edit command's file operations, seen through fsync
// and rename wrapped at link time: nodes.json first, then node_edits.json,
// each temporary synced before it replaces its file, and an unusable edits
// file moved aside before anything replaces it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bridge/nodeedits.h"
#include "support/testenv.h"
#include "wrap/wrapped_calls.h"

namespace zelk::bridge {
namespace {

using test::gCalls;
using test::gFailRenameTo;
using test::gRecord;

TEST(NodeEditWrites, SyncedBeforeRenamedNodesFirstBrokenEditsMovedAsideFirst) {
  test::TempDir d;
  test::writeFileOrDie(d.file("nodes.json"),
                       R"([{"id":"n1","name":"One","engine":"sing-box","singbox":{"type":"socks"}}])", 0600);
  test::writeFileOrDie(d.file("node_edits.json"), "{broken", 0600);
  const int64_t now = 1800000000;
  std::string pid = std::to_string(::getpid());
  std::string nodes = d.file("nodes.json"), edits = d.file("node_edits.json");
  gCalls.clear();
  gRecord = true;
  NodesRun r = runNodes({"-data", d.path, "set", "n1"}, nullptr,
                        [] { return std::string(R"({"name":"Two","config":{"type":"socks"}})"); },
                        [&] { return now; });
  gRecord = false;
  ASSERT_EQ(r.status, 0) << r.line;
  std::vector<std::string> want = {
      "fsync " + nodes + ".tmp." + pid,
      "rename " + nodes + ".tmp." + pid + " " + nodes,
      "rename " + edits + " " + edits + ".broken." + std::to_string(now),
      "fsync " + edits + ".tmp." + pid,
      "rename " + edits + ".tmp." + pid + " " + edits,
  };
  EXPECT_EQ(gCalls, want);
  EXPECT_EQ(test::readFileOr(edits + ".broken." + std::to_string(now)), "{broken");
}

// A failed rename is the command's error, leaves both files as they were
// and no temporary behind.
TEST(NodeEditWrites, FailedRenameLeavesNoTemporary) {
  test::TempDir d;
  const std::string before = R"([{"id":"n1","name":"One","engine":"sing-box","singbox":{"type":"socks"}}])";
  test::writeFileOrDie(d.file("nodes.json"), before, 0600);
  std::string nodes = d.file("nodes.json");
  gFailRenameTo = nodes;
  NodesRun r = runNodes({"-data", d.path, "set", "n1"}, nullptr,
                        [] { return std::string(R"({"name":"Two","config":{"type":"socks"}})"); },
                        [] { return int64_t(1800000000); });
  gFailRenameTo.clear();
  EXPECT_EQ(r.status, 1) << r.line;
  EXPECT_NE(r.line.find("rename " + nodes + ".tmp."), std::string::npos) << r.line;
  EXPECT_EQ(test::readFileOr(nodes), before);
  EXPECT_NE(::access((nodes + ".tmp." + std::to_string(::getpid())).c_str(), F_OK), 0) << "temporary left behind";
  EXPECT_NE(::access(d.file("node_edits.json").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace zelk::bridge
