// The probe child: a copy of this program started under an app's uid (and
// Android's network groups), so the firewall treats its traffic like the
// app's own. It resolves a test name through a given DNS server, fetches a
// trace page and prints one ProbeResult as compact JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/error.h"
#include "common/jsonutil.h"

namespace zelk {

struct ProbeResult {
  int64_t uid = 0;
  bool dns_ok = false;
  int64_t dns_ms = 0;
  std::string dns_err;    // omitted when empty
  bool trace_ok = false;
  int64_t trace_ms = 0;
  std::string trace_err;  // omitted when empty
  std::string ip;         // omitted when empty
  std::string loc;        // omitted when empty
};
ojson probeResultToJSON(const ProbeResult& r);
// Decodes a ProbeResult; a text that is not a JSON object is an error.
Result<ProbeResult> probeResultFromText(const std::string& text);

// The word "probe" (inside the child): args are an optional DNS server
// ("ip:port") and an optional https trace URL. Prints the record without a
// trailing line feed. Needs no root, creates nothing.
int runProbe(const std::vector<std::string>& args);

// The default DNS server of the probe: the first public resolver, port 53.
std::string defaultProbeDNS();

// Runs the probe child as uid (gid uid, groups 3003 and 3004) with the DNS
// server and, when not empty, the trace URL; at most 40 s, ended at once
// when cancel fires. The executable copy never outlives the call.
// Errors: "не удалось подготовить проверку: %v", "проверка не запустилась:
// %v", "проверка: %v", or the error reading the source program.
Result<ProbeResult> probeAsUIDURL(int uid, const std::string& dns, const std::string& url,
                                  const Cancel& cancel = Cancel());
Result<ProbeResult> probeAsUID(int uid, const std::string& dns, const Cancel& cancel = Cancel());

// Creates path for writing, refusing anything already there (a planted link
// included): O_CREAT|O_EXCL|O_NOFOLLOW, mode forced to `mode`.
Result<int> createExclusive(const std::string& path, unsigned mode);
// Copies the whole of src into dst from the current offsets, in the kernel
// where it can; errors name dstPath ("write <path>: ...").
Error copyFileFd(int src, int dst, const std::string& dstPath);

}  // namespace zelk
