// The API's AI gateway refresh: re-selects the gateways and, when one changed
// while a daemon runs, rewrites the SNI router's configuration from them (the
// running router picks the file up by its modification time).
#pragma once

#include "common/error.h"
#include "common/jsonutil.h"

namespace zelk {

struct AIRefreshReply {
  ojson status;  // aiStatus of the stored settings, always
  Error err;     // "обход ИИ выключен", the refresh's or the router file's error
};
AIRefreshReply aiRefresh();

}  // namespace zelk
