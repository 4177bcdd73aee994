// fsync and rename wrapped at link time (-Wl,--wrap=fsync,--wrap=rename), so
// a test can see in what order a writer syncs and replaces its files and can
// make a rename fail. Link wrapped_calls.cpp into the test with those options.
#pragma once

#include <string>
#include <vector>

namespace zelk::test {

// Whether calls are recorded now.
extern bool gRecord;
// The recorded calls: "fsync <path the descriptor names>" and
// "rename <from> <to>".
extern std::vector<std::string> gCalls;
// A rename onto this path fails with EIO; "" for none.
extern std::string gFailRenameTo;

}  // namespace zelk::test
