// Runs the generator and the structural validator on its documents.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/nodes/config_validator.h"
#include "controller/nodes/genconfig.h"

namespace zelk::test {

struct Generated {
  GenResult r;
  json sb;  // parsed sing-box document
  json x;   // parsed xray document (null when none)
};

// Generates and validates; a generation error or a validation problem fails
// the calling test.
inline Generated generateChecked(const std::vector<Node>& nodes, std::string_view mode, bool ai,
                                 const Settings& s, const TunSpec& tun = {}) {
  Generated g;
  auto [r, err] = GenerateConfigsAI(nodes, mode, ai, s, tun);
  EXPECT_FALSE(err) << err.msg();
  if (err) return g;
  g.r = std::move(r);
  for (const auto& problem : validatePair(g.r.SingBox, g.r.Xray)) ADD_FAILURE() << "invalid document: " << problem;
  g.sb = json::parse(g.r.SingBox);
  // The text is exactly the two-space, sorted-key dump of itself.
  EXPECT_EQ(g.r.SingBox, dumpJSON(g.sb, 2));
  if (!g.r.Xray.empty()) {
    g.x = json::parse(g.r.Xray);
    EXPECT_EQ(g.r.Xray, dumpJSON(g.x, 2));
  }
  return g;
}

// Tags of a list of objects ("outbounds", "inbounds", ...), in order.
inline std::vector<std::string> tagsOf(const json& list) {
  std::vector<std::string> out;
  for (const auto& el : list) out.push_back(el.value("tag", std::string()));
  return out;
}

// The object with the given tag in a list (null when missing).
inline json byTag(const json& list, const std::string& tag) {
  for (const auto& el : list) {
    if (el.value("tag", std::string()) == tag) return el;
  }
  return nullptr;
}

}  // namespace zelk::test
