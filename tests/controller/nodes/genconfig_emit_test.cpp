// Node fragments copied straight into the document must read exactly as the
// parse-and-dump path writes them; anything the direct copy cannot promise
// must be refused so the tree path handles it.
#include <gtest/gtest.h>

#include "controller/nodes/genconfig_parts.h"

namespace zelk::gen {
namespace {

std::string viaTree(const std::string& fragment, const std::string& tag, int depth) {
  json ob = json::parse(fragment);
  ob["tag"] = tag;
  return dumpAt(ob, depth);
}

TEST(FragmentCopy, SameTextAsTreeDump) {
  const std::string fragments[] = {
      R"({"server":"a.example","server_port":443,"type":"vless"})",
      R"({})",
      R"({"a":1})",
      R"({"z":1})",
      R"({"tag":"old","type":"direct"})",
      R"({"tab":1,"tag":"old","tah":2})",
      R"({"tag":{"nested":[1,2]},"type":"x"})",
      R"({"peers":[{"allowed_ips":["0.0.0.0/0","::/0"],"port":51820}],"type":"wireguard"})",
      R"({"a":[],"b":{},"c":[[]],"d":[{}],"e":null,"f":true,"g":false})",
      R"({"k":123456789012345678,"m":0,"n":-12})",
      R"({"name":"Франкфурт 🇩🇪","path":"/ws?ed=2048","x":"a'b<c>&"})",
      " { \"a\" : [ 1 , 2 ] ,\n \"b\" : \"c\" } ",
      R"({"UPPER":1,"lower":2,"~":3})",
  };
  for (const auto& f : fragments) {
    for (int depth : {0, 2}) {
      std::string out = "prefix";
      ASSERT_TRUE(emitCanonicalWithTag(f, "Node \"1\" ⚡", depth, out)) << f;
      EXPECT_EQ(out, "prefix" + viaTree(f, "Node \"1\" ⚡", depth)) << f;
    }
  }
}

TEST(FragmentCopy, RefusesWhatItCannotCopyExactly) {
  const std::string fragments[] = {
      R"({"b":1,"a":2})",                     // keys out of order
      R"({"a":1,"a":2})",                     // duplicate key
      R"({"o":{"y":1,"x":2}})",               // nested keys out of order
      R"({"port":443.0})",                    // float
      R"({"v":1e3})",                         // exponent
      R"({"v":-0})",                          // negative zero
      R"({"v":1234567890123456789})",         // too long to promise the same digits
      R"({"s":"a\"b"})",                      // escapes
      R"({"s":"a\u0041"})",
      "{\"s\":\"bad\xff\"}",                  // invalid UTF-8
      "{\"s\":\"tab\there\"}",                // raw control character
      R"([1,2])",                             // not an object
      R"({"a":1} x)",                         // trailing text
      R"({"a":1)",                            // cut off
      R"({"a":01})",
      R"({"a":tru})",
      R"()",
      std::string(100, '[') + std::string(100, ']'),
      "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}",  // deeper than the copy goes
  };
  for (const auto& f : fragments) {
    std::string out = "keep";
    EXPECT_FALSE(emitCanonicalWithTag(f, "t", 2, out)) << f;
    EXPECT_EQ(out, "keep") << "output must be left unchanged on refusal";
  }
}

}  // namespace
}  // namespace zelk::gen
