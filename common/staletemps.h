// Temporaries a writer of ours leaves beside its target while it writes:
// "<target>.tmp.<pid>", "<target>.new.<pid>" and
// "<target>.new.<pid>.tmp.<pid>", pid being the writer's. A writer killed
// before its rename leaves one behind; these functions remove those whose
// writer has ended. A temporary whose pid names a live process is kept,
// whatever its age: a later process that reuses the pid keeps it too, which
// is the safe side.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace zelk {

// The writer's pid when name is a temporary of target's base name (the last
// component of the target path), or, with an empty base, of any target; 0
// otherwise.
pid_t tempWriterPid(std::string_view name, std::string_view base);

// True while pid names a process that has not ended (a zombie has ended).
bool writerAlive(pid_t pid);

// Removes the temporaries of target whose writer has ended; only regular
// files are removed. Never fails: what cannot be removed stays.
void removeStaleTemps(const std::string& target);
// The same for the temporaries of every target in dir.
void removeStaleTempsIn(const std::string& dir);

}  // namespace zelk
