// The SNI router's configuration (router.json in the run directory): which
// server names belong to which AI group, and how each group is carried. Built
// from the settings and the stored gateways; looked up once per connection.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/jsonutil.h"
#include "controller/core/numbers.h"
#include "controller/core/store.h"

namespace zelk {

struct RouterGroup {
  std::string Mode;     // "direct" | "gateway" | "proxy" | "block"
  std::string Gateway;  // IPv4 address, left out when empty
};

struct RouterConfig {
  // Host name or "*." + suffix -> group id.
  std::map<std::string, std::string, std::less<>> Routes;
  std::map<std::string, RouterGroup, std::less<>> Groups;
  std::string Socks;  // loopbackAddr(portAISocks) or empty (left out)
  bool Log = false;

  // Group id for a server name (one trailing dot dropped, lower-cased; exact
  // key first, then "*." suffixes from the longest); empty when none.
  std::string lookup(std::string_view name) const;
};

ojson routerConfigToJSON(const RouterConfig& c);
// Decodes the document; wrong-typed parts are an error.
Result<RouterConfig> routerConfigFromJSON(const json& doc);
// Reads and decodes a file (missing routes or groups become empty maps).
Result<RouterConfig> loadRouterConfig(const std::string& path);

// Whether a name is in the Google family of domains (equal to or below one
// of its suffixes).
bool isGoogleFamily(std::string_view name);

// Builds the configuration from gateway addresses per group id, whether a
// proxy is usable and the settings.
RouterConfig buildRouterConfig(const std::map<std::string, std::string>& gateways, bool proxyUsable,
                               const Settings& s);
// Stores it as router.json of the run directory (atomic, 0600).
Error writeRouterConfig(const RouterConfig& c);

}  // namespace zelk
