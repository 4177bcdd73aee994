// Subscription bodies into nodes: 10,000 share links as a plain list and
// base64-encoded, and Clash proxy lists of 1 MB and 5 MB (the reader alone
// and the whole parse with node building). Prints medians and the peak
// resident memory each parse adds over what the process held before it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_links.h"
#include "bench/bench_util.h"
#include "common/base64.h"
#include "controller/nodes/build.h"
#include "controller/nodes/parse_links.h"
#include "controller/nodes/parse_sub.h"
#include "controller/nodes/yaml.h"

using namespace zelk;
using zelk::bench::medianMs;

namespace {

// VmRSS or VmHWM of this process in KiB.
long statusKiB(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') v = std::strtol(line + n + 1, nullptr, 10);
  std::fclose(f);
  return v;
}

// Peak resident memory that one parse of the named input adds, in MiB,
// measured in a fresh process (this one keeps freed memory of the timed
// runs): the program runs itself with "peak <input>".
double peakAddedMiB(const char* input) {
  std::string cmd = fmt::format("/proc/{}/exe peak {}", ::getpid(), input);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  double mib = -1;
  if (std::fscanf(p, "%lf", &mib) != 1) mib = -1;
  ::pclose(p);
  return mib;
}

// One Clash entry of each kind real files hold: a braced one-liner with
// quoted commas and colons, a block map with nested ws-opts headers, and a
// hysteria2 entry with a level-with-key alpn list and comments.
std::string clashEntry(int i) {
  switch (i % 4) {
    case 0:
      return fmt::format(
          "  - {{name: \"SS {0}, fast: yes\", type: ss, server: 198.51.100.{1}, port: 8388, cipher: aes-256-gcm, "
          "password: \"p:{0}\", udp: true}}\n",
          i, i % 250 + 1);
    case 1:
      return fmt::format(
          "  - name: VMess {0}\n"
          "    type: vmess\n"
          "    server: v{0}.example\n"
          "    port: 443\n"
          "    uuid: 0b8f6c1e-2a4d-4f3b-9c7e-1d2e3f405162\n"
          "    alterId: 0\n"
          "    cipher: auto\n"
          "    tls: true\n"
          "    servername: v{0}.example\n"
          "    network: ws\n"
          "    ws-opts:\n"
          "      path: \"/ws?ed=2048\"\n"
          "      headers:\n"
          "        Host: cdn{0}.example\n",
          i);
    case 2:
      return fmt::format(
          "  # hysteria2 {0}\n"
          "  - name: 'Hy2 {0}'\n"
          "    type: hysteria2\n"
          "    server: h{0}.example\n"
          "    port: 443\n"
          "    ports: 20000-30000\n"
          "    password: pw{0}   # inline comment\n"
          "    sni: h{0}.example\n"
          "    alpn:\n"
          "    - h3\n",
          i);
    default:
      return fmt::format(
          "  - name: Reality {0}\n"
          "    type: vless\n"
          "    server: 203.0.113.{1}\n"
          "    port: 443\n"
          "    uuid: 0b8f6c1e-2a4d-4f3b-9c7e-1d2e3f405162\n"
          "    flow: xtls-rprx-vision\n"
          "    network: tcp\n"
          "    tls: true\n"
          "    servername: www.example.com\n"
          "    client-fingerprint: chrome\n"
          "    reality-opts: {{public-key: Zm9vYmFy, short-id: ab12}}\n",
          i, i % 250 + 1);
  }
}

std::string clashDoc(size_t bytes) {
  std::string doc = "mixed-port: 7890\nallow-lan: false\nproxies:\n";
  for (int i = 0; doc.size() < bytes; i++) doc += clashEntry(i);
  doc += "proxy-groups:\n  - name: auto\n    type: url-test\n";
  return doc;
}

std::string linksBody() {
  std::string plain;
  for (const auto& l : bench::links()) plain += l + "\n";
  return plain;
}

// The child of peakAddedMiB: builds the input, then parses it once.
int peakChild(std::string_view input) {
  std::string body = input == "base64" ? b64EncodeStd(linksBody()) : clashDoc(5 << 20);
  long before = statusKiB("VmRSS");
  ParsedSub p = ParseSubscription(body, "sub");
  long peak = statusKiB("VmHWM");
  std::printf("%.2f\n", (peak - before) / 1024.0);
  return p.nodes.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "peak") return peakChild(argv[2]);
  int rc = 0;

  // Share links: the floor (each link on its own), the plain list and its
  // base64 form through the body reader.
  std::vector<std::string> input = bench::links();
  std::string plain = linksBody();
  std::string encoded = b64EncodeStd(plain);
  size_t floorNodes = 0;
  double floorMs = medianMs(9, [&] {
    floorNodes = 0;
    for (const auto& l : input) {
      auto p = ParseLink(l);
      if (!p.err && !nodeFromParams(p.value, "sub").err) floorNodes++;
    }
  });
  ParsedSub ps, pb;
  double plainMs = medianMs(9, [&] { ps = ParseSubscription(plain, "sub"); });
  double b64Ms = medianMs(9, [&] { pb = ParseSubscription(encoded, "sub"); });
  double b64Peak = peakAddedMiB("base64");
  std::printf("links: %zu (%.1f MiB plain, %.1f MiB base64)\n", input.size(), plain.size() / 1048576.0,
              encoded.size() / 1048576.0);
  std::printf("  link by link (floor): %7.1f ms, %zu nodes\n", floorMs, floorNodes);
  std::printf("  plain list:           %7.1f ms, %zu nodes (%s)\n", plainMs, ps.nodes.size(), ps.format.c_str());
  std::printf("  base64 body:          %7.1f ms, %zu nodes (%s), %.2fx the plain list, peak +%.1f MiB (%.1fx body)\n",
              b64Ms, pb.nodes.size(), pb.format.c_str(), b64Ms / plainMs, b64Peak,
              b64Peak / (encoded.size() / 1048576.0));
  if (pb.nodes.size() != input.size() || pb.format != "base64") rc = 1;

  // Clash lists.
  std::string one = clashDoc(1 << 20), five = clashDoc(5 << 20);
  size_t entries1 = 0, entries5 = 0;
  double read1 = medianMs(7, [&] { entries1 = ParseClashProxies(one).size(); });
  double read5 = medianMs(7, [&] { entries5 = ParseClashProxies(five).size(); });
  ParsedSub pc;
  double whole5 = medianMs(7, [&] { pc = ParseSubscription(five, "sub"); });
  double peak5 = peakAddedMiB("clash5");
  std::printf("clash: 1 MB %zu entries, 5 MB %zu entries\n", entries1, entries5);
  std::printf("  reader 1 MB:          %7.1f ms\n", read1);
  std::printf("  reader 5 MB:          %7.1f ms (%.2fx the 1 MB time)\n", read5, read5 / read1);
  std::printf("  5 MB into nodes:      %7.1f ms, %zu nodes (%s), %zu warnings, peak +%.1f MiB (%.1fx body)\n", whole5,
              pc.nodes.size(), pc.format.c_str(), pc.warnings.size(), peak5, peak5 / (five.size() / 1048576.0));
  if (pc.nodes.size() != entries5 || pc.format != "clash") rc = 1;
  return rc;
}
