/*
 * Downloads a subscription and reads the provider's headers into a FetchResult. fetchSubscription
 * picks the order of the routes and calls fetchOnce for each until one succeeds; fetchOnce builds
 * the request, turns refusals into messages for the user and decodes the informational headers.
 * The number and title readers accept malformed header values instead of failing, so a bad header
 * does not lose a good body. The device properties are the state shared between calls, filled once
 * on first use.
 */
#include "controller/nodes/sub_fetch.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/exec.h"
#include "common/gostr.h"
#include "controller/nodes/net_client.h"
#include "controller/nodes/textfuncs.h"

namespace zelk {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDefaultUserAgent = "v2rayNG/1.10.5";

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The unsigned char matters: bytes of UTF-8 text are 0x80 and above, and as signed values they
// would be negative and count as control characters.
bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool isDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// The syntax Go's strconv.ParseFloat accepts (without digit separators):
// sign, then "inf", "infinity", "nan", a decimal with optional exponent, or a
// hexadecimal mantissa with a required "p" exponent. Out-of-range values give
// an infinity, as Go's value does.
std::optional<double> parseGoFloat(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string_view rest = s.substr(i);
  if (equalFoldASCII(rest, "inf") || equalFoldASCII(rest, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equalFoldASCII(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // A bare "0x" is not taken as hexadecimal; the decimal path reads its "0" and then rejects the
  // leftover "x".
  bool hex = rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  size_t j = hex ? 2 : 0, digits = 0;
  while (j < rest.size() && isDigit(rest[j], hex)) j++, digits++;
  if (j < rest.size() && rest[j] == '.') {
    j++;
    while (j < rest.size() && isDigit(rest[j], hex)) j++, digits++;
  }
  if (digits == 0) return std::nullopt;
  char expChar = hex ? 'p' : 'e';
  // Subtracting 32 gives the upper-case letter, so both "1e3" and "1E3" pass.
  if (j < rest.size() && (rest[j] == expChar || rest[j] == expChar - 32)) {
    j++;
    if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) j++;
    size_t expDigits = 0;
    while (j < rest.size() && isDigit(rest[j], false)) j++, expDigits++;
    if (expDigits == 0) return std::nullopt;
  } else if (hex) {
    // "0x1p4" is 16, but "0x10" is unreadable because it has no exponent.
    return std::nullopt;
  }
  // Trailing text makes the whole value unreadable: "12abc" does not become 12.
  if (j != rest.size()) return std::nullopt;
  // strtod needs a terminating zero, which a string_view does not promise. The scan above is still
  // needed, as strtod by itself would accept leading blanks and stop quietly at trailing text.
  std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);  // the process keeps the "C" locale
}

// Cut toward zero and saturated to 64 bits; NaN gives 0.
int64_t toInt64(double f) {
  // NaN must go first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(f)) return 0;
  // The bound is 2^63, since the largest int64_t has no exact double. Casting 2^63 or more would
  // be undefined, so 1e30 gives the maximum, while -1.9 is simply cut to -1.
  if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

struct DeviceProps {
  std::string release, model, manufacturer;
};

// One property, empty when getprop fails or gives a value that cannot be a
// header value.
std::string getprop(const char* name) {
  auto [out, err] = run(3s, "getprop", {name});
  if (err || hasControl(out)) return {};
  return out;
}

const DeviceProps& deviceProps() {
  // Concurrent first callers wait for a single read. A property that came out empty stays empty
  // until the process ends.
  static std::once_flag once;
  static DeviceProps props;
  std::call_once(once, [] {
    props.release = getprop("ro.build.version.release");
    props.model = getprop("ro.product.model");
    props.manufacturer = getprop("ro.product.manufacturer");
  });
  return props;
}

}  // namespace

// Pieces without "=" and unknown keys are skipped, and a repeated key keeps its last value.
// "total=1.5e3" gives 1500; "total=abc" gives 0.
SubInfo parseUserinfo(std::string_view header) {
  SubInfo info;
  for (const std::string& rawPiece : split(header, ";")) {
    std::string_view piece = trimSpaceView(rawPiece);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = toLower(piece.substr(0, eq));
    auto f = parseGoFloat(trimSpaceView(piece.substr(eq + 1)));
    int64_t v = f ? toInt64(*f) : 0;
    if (key == "upload") {
      info.upload = v;
    } else if (key == "download") {
      info.download = v;
    } else if (key == "total") {
      info.total = v;
    } else if (key == "expire") {
      info.expire = v;
    }
  }
  return info;
}

std::string decodeTitle(std::string_view header) {
  std::string title(header);
  if (hasPrefix(header, "base64:")) {
    // When decoding fails the title keeps its "base64:" prefix instead of becoming empty.
    if (auto dec = b64DecodeStd(header.substr(7))) title = std::move(*dec);
  }
  return trimSpace(title);
}

std::map<std::string, std::string> deviceHeaders(const Settings& s) {
  const DeviceProps& p = deviceProps();
  std::map<std::string, std::string> h;
  h["X-Device-Os"] = "Android";
  h["X-Hwid"] = s.hwid;
  if (!p.release.empty()) h["X-Ver-Os"] = p.release;
  // Trimming removes the joining space when one of the two is unknown; with both unknown the text
  // is empty and the header is left out.
  std::string model = trimSpace(p.manufacturer + " " + p.model);
  if (!model.empty()) h["X-Device-Model"] = model;
  return h;
}

Result<FetchResult> fetchOnce(bool viaProxy, const Settings& s, const Subscription& sub) {
  HttpRequest req;
  req.url = sub.url;
  req.headers.emplace_back("User-Agent", sub.user_agent.empty() ? kDefaultUserAgent : sub.user_agent);
  req.headers.emplace_back("Accept", "*/*");
  // no_hwid drops the OS and model headers as well as X-Hwid.
  if (!s.no_hwid) {
    for (auto& [k, v] : deviceHeaders(s)) req.headers.emplace_back(k, v);
  }
  req.maxBody = kMaxSubBody;
  HttpClient client = httpClient(viaProxy, sub.insecure, 45s, s);
  auto [resp, err] = client.send(req);
  if (err) return {FetchResult{}, err};

  // Checked before the status, so the device limit is reported even when the server answers 200
  // with some substitute body.
  if (equalFoldASCII(resp.header("X-Hwid-Max-Devices-Reached"), "true")) {
    return {FetchResult{},
            errorf("достигнут лимит устройств подписки (HWID {}) — удалите старое устройство в кабинете или "
                   "впишите HWID уже подключённого устройства",
                   s.hwid)};
  }
  if (resp.status != 200) {
    // A 404 is read as a demand for the HWID only while sending it is switched off; otherwise it
    // stays a plain "HTTP 404".
    if (equalFoldASCII(resp.header("X-Hwid-Not-Supported"), "true") || (resp.status == 404 && s.no_hwid)) {
      return {FetchResult{},
              errorf("HTTP {}: подписка требует HWID — включите «Отправлять HWID» в настройках подписок", resp.status)};
    }
    return {FetchResult{}, errorf("HTTP {}", resp.status)};
  }

  FetchResult r;
  r.Body = std::move(resp.body);  // already cut at kMaxSubBody
  // Without the header Info stays unset, which lets updateSubscription keep the figures it already
  // stored. A header that is present but unreadable gives zeros instead.
  if (std::string ui = resp.header("Subscription-Userinfo"); !ui.empty()) r.Info = parseUserinfo(ui);
  if (std::string t = resp.header("Profile-Title"); !t.empty()) r.Title = decodeTitle(t);
  r.UpdateHrs = atoiDef(resp.header("Profile-Update-Interval"), 0);
  r.WebPage = resp.header("Profile-Web-Page-Url");
  r.ViaProxy = viaProxy;
  return {std::move(r), Error()};
}

Result<FetchResult> fetchSubscription(const Settings& s, const Subscription& sub) {
  std::vector<bool> order;
  // With the core down there is no tunnel to try, so the via_proxy choice has no effect.
  if (!coreRunning()) {
    order = {false};
  } else if (sub.via_proxy) {
    order = {true, false};
  } else {
    order = {false, true};
  }
  std::vector<std::string> failures;
  for (bool via : order) {
    auto r = fetchOnce(via, s, sub);
    // Any error leads to the second route, an HTTP status or a reached device limit included. Once
    // a route succeeds, the earlier failure is forgotten.
    if (!r.err) return r;
    failures.push_back(std::string(via ? "через туннель" : "напрямую") + ": " + r.err.msg());
  }
  return {FetchResult{}, Error(join(failures, "; "))};
}

}  // namespace zelk
