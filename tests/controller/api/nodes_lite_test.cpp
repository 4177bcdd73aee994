// The light nodes.json reader against the full loader on odd files: the
// same nodes, fields and usable count, and the same files refused.
#include "controller/api/nodes_lite.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "controller/core/paths.h"
#include "controller/nodes/groups.h"
#include "support/testenv.h"

namespace zelk {
namespace {

using test::TempDir;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(NodesLite, AgreesWithFullLoader) {
  TempDir data, mod;
  setPaths(mod.path, data.path);
  Subscription on, off;
  on.id = "on";
  on.enabled = true;
  off.id = "off";
  const std::vector<Subscription> subs = {on, off};
  const std::string sb = R"("singbox":{"type":"vless","tag":"x","tls":{"alpn":["h2"]},"n":[1.5e3,-0,true,null]})";

  const std::vector<std::string> files = {
      "", "null", "{}", "[]", " [ ] ", "[] x", "[,]", "[{},]", "[{}{}]", "[01]",
      R"([null, 1, "x", [], {}])",
      R"([{"id":"a","sub_id":"","name":"A","type":"vless","server":"s","port":443,"engine":"sing-box",)" + sb + "}]",
      R"([{"id":"b","sub_id":"on",)" + sb + R"(},{"id":"c","sub_id":"off",)" + sb + R"(},{"id":"d","sub_id":"gone",)" + sb + "}]",
      R"([{"id":"e","singbox":null,"xray":{"main":{}}},{"id":"f","singbox":{},"xray":null},{"id":"g","singbox":"","xray":0}])",
      // Keys given twice: the last one counts, also when it has another type.
      R"([{"id":"h","name":"first","name":5,"singbox":{},"singbox":null,"port":1,"port":"2"}])",
      R"([{"id":"i","name":"x","name":"y","xray":null,"xray":[]}])",
      // Ports the integer decoder reads or refuses.
      R"([{"id":"p1","port":443.0},{"id":"p2","port":1e3},{"id":"p3","port":-5},{"id":"p4","port":1.5},)"
      R"({"id":"p5","port":9223372036854775807},{"id":"p6","port":9223372036854775808},)"
      R"({"id":"p7","port":-9223372036854775809},{"id":"p8","port":18446744073709551616},{"id":"p9","port":-0.0}])",
      // Escapes, escaped keys, invalid UTF-8, a byte-order mark.
      R"([{"id":"\u0041\n\ud83d\ude00\/\"\\","\u006eame":"esc","network":"tcp","security":"tls","sb_kind":"endpoint","warn":"w"}])",
      "[{\"id\":\"u\",\"name\":\"bad \xff\xfe utf \xc3\",\"singbox\":{\"k\":\"\xe2\x82\"}}]",
      "\xEF\xBB\xBF[{\"id\":\"bom\",\"singbox\":{}}]",
      // Refused: control character, lone surrogates, bad escape, overflow,
      // too deep, unterminated.
      "[{\"id\":\"a\tb\"}]",
      R"([{"id":"\udc00"}])",
      R"([{"id":"\ud800x"}])",
      R"([{"id":"\x41"}])",
      R"([{"id":"o","singbox":{"n":1e400}}])",
      R"([{"id":"o","singbox":{"n":-1e-400}}])",
      R"([{"id":"o","singbox":{"n":1.}}])",
      R"([{"id":"o","singbox":{"n":.5}}])",
      R"([{"id":"o","singbox":{"n":+1}}])",
      R"([{"id":"o","singbox":)" + nested(998) + "}]",
      R"([{"id":"o","singbox":)" + nested(999) + "}]",
      R"([{"id":"o","singbox":{"a":tru}}])",
      R"([{"id":"o")",
      R"([{"id":"o","singbox":{"a" 1}}])",
  };
  for (const auto& text : files) {
    test::writeFileOrDie(data.file("nodes.json"), text);
    std::vector<Node> full = loadNodes();
    std::vector<NodeLite> lite = loadNodesLite();
    ASSERT_EQ(lite.size(), full.size()) << text.substr(0, 120);
    for (size_t k = 0; k < full.size(); k++) {
      const Node& f = full[k];
      const NodeLite& l = lite[k];
      EXPECT_EQ(l.id, f.id) << text.substr(0, 120);
      EXPECT_EQ(l.sub_id, f.sub_id);
      EXPECT_EQ(l.name, f.name) << text.substr(0, 120);
      EXPECT_EQ(l.type, f.type);
      EXPECT_EQ(l.server, f.server);
      EXPECT_EQ(l.port, f.port) << l.id;
      EXPECT_EQ(l.engine, f.engine);
      EXPECT_EQ(l.network, f.network);
      EXPECT_EQ(l.security, f.security);
      EXPECT_EQ(l.sb_kind, f.sb_kind);
      EXPECT_EQ(l.warn, f.warn);
      EXPECT_EQ(l.singbox, !f.singbox.empty()) << l.id;
      EXPECT_EQ(l.xray, !f.xray.empty()) << l.id;
    }
    EXPECT_EQ(activeNodesLite(lite, subs).size(), activeNodes(full, subs).size()) << text.substr(0, 120);
  }
  // A byte-order mark in front hides no fragment from either reader.
  test::writeFileOrDie(data.file("nodes.json"), "\xEF\xBB\xBF[{\"id\":\"bom\",\"singbox\":{}}]");
  EXPECT_EQ(activeNodes(loadNodes(), subs).size(), 1u);
  EXPECT_EQ(activeNodesLite(loadNodesLite(), subs).size(), 1u);
  // A file that is not there.
  std::filesystem::remove(data.file("nodes.json"));
  EXPECT_TRUE(loadNodesLite().empty());
}

}  // namespace
}  // namespace zelk
