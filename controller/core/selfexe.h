// Path of the running executable, for starting the program's own roles
// (daemon, SNI router, Telegram relay) as child processes.
#pragma once

#include <string>

#include "common/error.h"

namespace zelk {

// /proc/self/exe resolved, without the " (deleted)" the kernel appends after
// the file was replaced by an update.
Result<std::string> ownExecutable();

}  // namespace zelk
