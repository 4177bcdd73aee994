/*
 * Runs one gateway refresh as a chain of early exits. The settings are loaded once and serve every
 * step, and each reply, failed or not, carries a status built from them.
 */
#include "controller/api/ai_refresh.h"

#include "controller/core/paths.h"
#include "controller/core/process.h"
#include "controller/core/store.h"
#include "controller/steering/ai.h"
#include "controller/steering/gw_refresh.h"
#include "controller/steering/router_config.h"

namespace zelk {

AIRefreshReply aiRefresh() {
  Settings s = loadSettings();
  if (!aiActive(s)) return {aiStatus(s), Error("обход ИИ выключен")};
  GwRefresh r = refreshGateways(s);
  if (r.err) return {aiStatus(s), r.err};
  if (r.changed && daemonPid() > 0) {
    // A proxy is usable when the running configuration maps some node to a tag.
    json tags;
    // An unreadable file, a non-object or an empty object gives false; the configuration is still
    // built, with no proxy to use.
    bool proxyUsable = !readJSON(runFile("tags.json"), tags) && tags.is_object() && !tags.empty();
    RouterConfig cfg = buildRouterConfig(gatewayIPs(loadGateways()), proxyUsable, s);
    if (Error err = writeRouterConfig(cfg)) return {aiStatus(s), err};
  }
  return {aiStatus(s), {}};
}

}  // namespace zelk
