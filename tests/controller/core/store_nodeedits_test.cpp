// The bridge's node-edit command on a catalogue the controller wrote: every
// file it writes must still load with the controller's own loadNodes (an
// undecodable nodes.json would be moved aside and the catalogue lost), and
// its edits must come back after a subscription update that the controller
// saved with its own saveNodes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>

#include "common/jsonutil.h"
#include "controller/core/paths.h"
#include "controller/core/store.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::binPath;
using test::readFileOr;
using test::runProc;
using test::TempDir;

Node sbNode(const std::string& server) {
  Node n;
  n.id = "a1b2c3d4e5f6";
  n.sub_id = "s1";
  n.name = "Амстердам";
  n.type = "vless";
  n.server = server;
  n.port = 443;
  n.engine = "sing-box";
  n.security = "tls";
  n.singbox = R"({"server":")" + server + R"(","server_port":443,"tls":{"enabled":true},"type":"vless","up_mbps":1e3,"weight":1.0})";
  return n;
}

Node xrNode() {
  Node n;
  n.id = "0f0f0f0f0f0f";
  n.sub_id = "s1";
  n.name = "Berlin";
  n.type = "vmess";
  n.server = "b.example";
  n.port = 80;
  n.engine = "xray";
  n.network = "ws";
  n.xray = R"({"main":{"protocol":"vmess","settings":{"vnext":[{"address":"b.example","port":80}]},"mux":{"concurrency":8.0}},"extra":null})";
  return n;
}

Node ownNode() {
  Node n;
  n.id = "ffffffffffff";
  n.name = "Manual";
  n.type = "socks";
  n.server = "c.example";
  n.port = 1080;
  n.engine = "sing-box";
  n.singbox = R"({"server":"c.example","server_port":1080,"type":"socks"})";
  return n;
}

std::string fields(const Node& n) {
  return n.id + "|" + n.sub_id + "|" + n.name + "|" + n.type + "|" + n.server + "|" + std::to_string(n.port) + "|" +
         n.engine + "|" + n.network + "|" + n.security + "|" + compactJSON(n.singbox) + "|" + n.sb_kind + "|" +
         compactJSON(n.xray) + "|" + n.warn;
}

struct NodeEditsWithController : ::testing::Test {
  TempDir mod, data;
  void SetUp() override {
    setPaths(mod.path, data.path);
    Subscription s;
    s.id = "s1";
    s.name = "Sub";
    s.enabled = true;
    ASSERT_FALSE(saveSubs({s}));
  }
  json nodesCmd(const std::vector<std::string>& verbArgs, const std::string& input = "") {
    std::vector<std::string> argv{binPath("zelkbridge"), "nodes", "-data", data.path};
    argv.insert(argv.end(), verbArgs.begin(), verbArgs.end());
    auto r = runProc(argv, {}, input, 60);
    EXPECT_EQ(r.err, "");
    auto [v, err] = parseJSON(r.out);
    EXPECT_FALSE(err) << r.out;
    EXPECT_EQ(v.value("ok", false), true) << r.out;
    return v.value("data", json());
  }
  // What the controller reads; nothing may have been moved aside.
  std::vector<Node> load() {
    std::vector<Node> nodes = loadNodes();
    if (DIR* d = ::opendir(data.path.c_str())) {
      while (auto* e = ::readdir(d))
        EXPECT_EQ(std::string(e->d_name).find(".broken."), std::string::npos) << e->d_name;
      ::closedir(d);
    }
    return nodes;
  }
};

TEST_F(NodeEditsWithController, EditSurvivesASubscriptionUpdate) {
  ASSERT_FALSE(saveNodes({sbNode("a.example"), xrNode(), ownNode()}));
  const std::string id = sbNode("").id;

  // 1. "set": a new name and fragment.
  json d = nodesCmd({"set", id}, R"({"name":"Мой Амстердам","config":)"
                                 R"({"type":"vless","server":"n.example","server_port":8443,"tag":"x",)"
                                 R"("tls":{"enabled":true,"reality":{"enabled":true}},"weight":1.0,"up_mbps":1e3}})");
  EXPECT_EQ(d, json({{"changed", true}, {"edited", true}}));
  std::vector<Node> nodes = load();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].name, "Мой Амстердам");
  EXPECT_EQ(nodes[0].server, "n.example");
  EXPECT_EQ(nodes[0].port, 8443);
  EXPECT_EQ(nodes[0].security, "reality");
  EXPECT_NE(nodes[0].singbox.find("\"weight\":1.0"), std::string::npos) << nodes[0].singbox;
  EXPECT_NE(nodes[0].singbox.find("\"up_mbps\":1e3"), std::string::npos) << nodes[0].singbox;
  EXPECT_EQ(nodes[0].singbox.find("\"tag\""), std::string::npos);
  // The nodes the command did not touch read exactly as the controller saved them.
  EXPECT_EQ(fields(nodes[1]), fields(xrNode()));
  EXPECT_EQ(fields(nodes[2]), fields(ownNode()));

  // 2. A subscription update: the controller saves the nodes as downloaded.
  ASSERT_FALSE(saveNodes({sbNode("a2.example"), xrNode(), ownNode()}));
  EXPECT_EQ(load()[0].name, "Амстердам");

  // 3. "get" shows the edit on the fresh node, and the fresh node as the earlier one.
  d = nodesCmd({"get", id});
  EXPECT_EQ(d["edited"], true);
  EXPECT_EQ(d["name"], "Мой Амстердам");
  EXPECT_EQ(d["config"]["server"], "n.example");
  EXPECT_EQ(d["orig"]["name"], "Амстердам");
  EXPECT_EQ(d["orig"]["config"]["server"], "a2.example");
  EXPECT_EQ(d["sub_id"], "s1");
  EXPECT_EQ(d["engine"], "sing-box");

  // 4. "apply" writes it back.
  d = nodesCmd({"apply"});
  EXPECT_EQ(d, json({{"changed", 1}, {"missing", 0}, {"dropped", 0}, {"edits", 1}}));
  nodes = load();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].name, "Мой Амстердам");
  EXPECT_EQ(nodes[0].server, "n.example");
  EXPECT_NE(nodes[0].singbox.find("\"weight\":1.0"), std::string::npos);
  EXPECT_EQ(fields(nodes[1]), fields(xrNode()));

  // 5. "reset" brings the fresh node back and removes the last edit, and with it the file.
  d = nodesCmd({"reset", id});
  EXPECT_EQ(d, json({{"changed", true}}));
  nodes = load();
  EXPECT_EQ(fields(nodes[0]), fields(sbNode("a2.example")));
  EXPECT_FALSE(fileExists(dataFile("node_edits.json")));
  EXPECT_EQ(nodesCmd({"list"}), json({{"edits", json::array()}}));
}

TEST_F(NodeEditsWithController, XrayEditAndADroppedNode) {
  ASSERT_FALSE(saveNodes({sbNode("a.example"), xrNode(), ownNode()}));
  json d = nodesCmd({"set", xrNode().id},
                    R"({"name":"Берлин","config":{"main":{"protocol":"vless","tag":"t","settings":{"vnext":[{"address":"v.example","port":8080}]},"mux":{"concurrency":8.0}},"extra":null}})");
  EXPECT_EQ(d["edited"], true);
  d = nodesCmd({"set", ownNode().id}, R"({"name":"Ручной","config":{"type":"socks","server":"c.example","server_port":1080}})");
  EXPECT_EQ(d["edited"], true);
  std::vector<Node> nodes = load();
  EXPECT_EQ(nodes[1].type, "vless");
  EXPECT_EQ(nodes[1].port, 8080);
  EXPECT_NE(nodes[1].xray.find("\"concurrency\":8.0"), std::string::npos) << nodes[1].xray;
  EXPECT_EQ(nodes[2].name, "Ручной");

  // The update drops the node of no subscription: "apply" drops its edit at
  // once and keeps the other one.
  ASSERT_FALSE(saveNodes({sbNode("a.example"), xrNode()}));
  d = nodesCmd({"apply"});
  EXPECT_EQ(d, json({{"changed", 1}, {"missing", 0}, {"dropped", 1}, {"edits", 1}}));
  nodes = load();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].name, "Берлин");
  EXPECT_EQ(fields(nodes[0]), fields(sbNode("a.example")));
}

}  // namespace
}  // namespace zelk
