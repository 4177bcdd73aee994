// "settings.set": a patch of settings keys applied to the stored record.
// Unlike loading the store, the patch is decoded strictly: a value of the
// wrong type rejects the whole change, so a bad request never saves.
#pragma once

#include <string>

#include "common/error.h"
#include "common/jsonutil.h"
#include "controller/core/store.h"

namespace zelk {

// Whether the daemon can take a change of this key with a light reload.
bool lightReloadKey(std::string_view key);

struct SettingsPatch {
  Settings next;             // the stored record with the patch applied (not yet normalised)
  bool full = false;         // some key needs a full reload
  bool selectsNode = false;  // the patch has "selected_node"
};

// Applies patch (an object; nullptr for none) to the stored record cur.
// "clash_secret" and "settings_version" are never taken from a patch (the
// latter still makes the change full); unknown keys are dropped but make the
// change full; null gives the field's zero value. Errors: the patch is not
// an object (the decoding error as is), or a value has the wrong type
// ("неверные настройки: …").
Result<SettingsPatch> applySettingsPatch(const Settings& cur, const json* patch);

}  // namespace zelk
