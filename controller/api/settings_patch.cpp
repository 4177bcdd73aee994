/*
 * Turns a patch of settings keys into a complete settings record, with flags that tell how the
 * change has to be applied. The stored record is taken in its JSON form, which also supplies the
 * expected type of each field. Every known patch value is checked against it and merged in, and
 * the result is decoded into a fresh record. The checks rewrite nulls to zero values in place, so
 * they must run before the merge. The first wrong value ends the work with an error, and nothing
 * is saved here.
 */
#include "controller/api/settings_patch.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "controller/api/handle.h"

namespace zelk {

namespace {

// A key that is not listed forces a full reload, so a new setting gets the heavier treatment until
// it is added here.
constexpr std::string_view kLightKeys[] = {
    "apps",       "app_mode",   "block_quic",    "ipv6",     "autostart", "kill_switch", "sub_update_hours",
    "selected_node", "ai_apps", "groups",        "ai_domains", "ai_gateways", "ai_fail_block", "ai_route",
    "ai_services", "vpn_pause", "tg_apps",       "tunnel_net", "dns_capture", "hwid",     "no_hwid",
};

// A JSON number that fits an int64 exactly (integral floats included).
bool integral(const json& v) {
  // The library counts unsigned numbers as integers too, so those above the int64 maximum are
  // turned away here.
  if (v.is_number_integer()) {
    return !v.is_number_unsigned() || v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  // The upper bound is strict because 2^63 is representable as a double but not as an int64. So
  // 3.0 passes, while 3.5 and 2^63 do not.
  return std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

Error typeError(const json& v, const std::string& field, const char* type) {
  return unmarshalError(v, fmt::format("field {} of type {}", field, type));
}

// A list of strings; null elements become "" (their zero value).
Error checkStrings(json& v, const std::string& field) {
  if (v.is_null()) {
    v = json::array();
    return {};
  }
  if (!v.is_array()) return typeError(v, field, "[]string");
  for (auto& el : v) {
    // Replaced before the type check, which would otherwise reject the null.
    if (el.is_null()) el = "";
    if (!el.is_string()) return typeError(el, field, "string");
  }
  return {};
}

Error checkGroups(json& v) {
  if (v.is_null()) {
    v = json::array();
    return {};
  }
  if (!v.is_array()) return typeError(v, "groups", "[]AppGroup");
  for (auto& g : v) {
    if (g.is_null()) g = json::object();
    if (!g.is_object()) return typeError(g, "groups", "AppGroup");
    // Only the members known here are checked. Others stay in the group as they came.
    for (auto it = g.begin(); it != g.end(); ++it) {
      const std::string& k = it.key();
      json& f = it.value();
      std::string name = "groups." + k;
      if (k == "id" || k == "name") {
        if (f.is_null()) f = "";
        if (!f.is_string()) return typeError(f, name, "string");
      } else if (k == "apps" || k == "nodes") {
        if (Error err = checkStrings(f, name)) return err;
      } else if (k == "main") {
        if (f.is_null()) f = false;
        if (!f.is_boolean()) return typeError(f, name, "bool");
      }
    }
  }
  return {};
}

// Checks one value against the kind of the stored field (from the record's
// own JSON form) and turns null into the zero value.
Error checkValue(const std::string& key, const ojson& stored, json& v) {
  // Must come before the array test: groups are stored as an array too and would be checked as a
  // list of strings.
  if (key == "groups") return checkGroups(v);
  if (stored.is_array()) return checkStrings(v, key);
  if (stored.is_boolean()) {
    if (v.is_null()) v = false;
    if (!v.is_boolean()) return typeError(v, key, "bool");
  } else if (stored.is_string()) {
    if (v.is_null()) v = "";
    if (!v.is_string()) return typeError(v, key, "string");
  } else if (stored.is_number()) {
    if (v.is_null()) v = 0;
    if (!integral(v)) return typeError(v, key, "int64");
  }
  return {};
}

}  // namespace

bool lightReloadKey(std::string_view key) {
  return std::find(std::begin(kLightKeys), std::end(kLightKeys), key) != std::end(kLightKeys);
}

Result<SettingsPatch> applySettingsPatch(const Settings& cur, const json* patch) {
  Result<SettingsPatch> res;
  if (patch && !patch->is_object()) {
    res.err = unmarshalError(*patch, "map[string]value");
    return res;
  }
  ojson stored = settingsToJSON(cur);
  // The two JSON types differ, so the record is carried over as text.
  json merged = json::parse(dumpJSON(stored));
  if (patch) {
    for (auto it = patch->begin(); it != patch->end(); ++it) {
      const std::string& key = it.key();
      // Skipped before the flags are set, so a patch with this key alone does not ask for a full
      // reload.
      if (key == "clash_secret") continue;
      // Set before the lookup of the stored field, which is how unknown keys and
      // "settings_version" still make the change full.
      if (!lightReloadKey(key)) res.value.full = true;
      if (key == "selected_node") res.value.selectsNode = true;
      // The stored version stays: a lower one would run the upgrades of
      // older layouts again at the next load.
      if (key == "settings_version") continue;
      auto field = stored.find(key);
      if (field == stored.end()) continue;  // no such setting: dropped
      // A copy, since the check may rewrite nulls and the patch is const.
      json v = it.value();
      if (Error err = checkValue(key, *field, v)) {
        res.err = errorf("неверные настройки: {}", err);
        return res;
      }
      merged[key] = std::move(v);
    }
  }
  Settings next;  // zero values, as a fresh record
  settingsFromJSON(merged, next);
  res.value.next = std::move(next);
  return res;
}

}  // namespace zelk
