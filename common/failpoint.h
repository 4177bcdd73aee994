// Fail points for tests of crash windows. In the tested build (ZELK_FAILPOINTS
// defined) the environment variable ZELK_FAILPOINT lists points by name,
// separated by commas: a listed "name" makes ZELK_FAIL_POINT("name") kill the
// process with SIGKILL right there, as a power cut or kill -9 would; a listed
// "fail:name" makes ZELK_FAIL_WRITE("name") true, so the caller fails its
// write as a full disk would. In any other build both are empty.
#pragma once

namespace zelk {

#ifdef ZELK_FAILPOINTS
inline constexpr bool kFailPoints = true;
// Kills the process when name is listed.
void failPointCrash(const char* name);
// True when "fail:<name>" is listed.
bool failPointFails(const char* name);
#define ZELK_FAIL_POINT(name) ::zelk::failPointCrash(name)
#define ZELK_FAIL_WRITE(name) ::zelk::failPointFails(name)
#else
inline constexpr bool kFailPoints = false;
#define ZELK_FAIL_POINT(name) ((void)0)
#define ZELK_FAIL_WRITE(name) false
#endif

}  // namespace zelk
