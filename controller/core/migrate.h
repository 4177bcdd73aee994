// The word "migrate": a one-time import of a user's data from an earlier
// installation (Dorvane, whose data directory has this system's layout, or
// Quorlan together with the related module Halvene) into the data directory.
// Never replaces an existing settings.json; the stores it imports replace
// ours whole. settings.json is written last, so a run cut short leaves none
// and the next run repeats the import; a finished run is never repeated. A
// copy that fails on our side (a full disk) ends the run the same way, with
// the line "не удалось перенести <file>: <error>"; a missing or unreadable
// source is skipped.
#pragma once

#include <string>

namespace zelk {

// Runs the import and returns its messages, each ending in a newline. The
// earlier products' directories are looked for below root ("/" in use).
std::string migrateFrom(const std::string& root);

// migrateFrom("/") printed on standard output.
void migrate();

}  // namespace zelk
