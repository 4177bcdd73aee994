// Small file-system questions both programs ask.
#pragma once

#include <string>

namespace zelk {

// True when path names something (stat succeeds; symbolic links followed).
bool fileExists(const std::string& path);

}  // namespace zelk
