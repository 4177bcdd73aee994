// Texts in the conventions the controller's messages are written in: durations
// ("1m30s"), quoting (%q), padding by characters, Unicode trimming and
// lower-casing, UTF-8 repair, child exit texts and network error wording.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// Duration as Go prints it: "0s", "150ms", "1.2s", "1m0s", "1h2m3s", "1.5µs".
std::string goDuration(std::chrono::nanoseconds d);
// Go's time.ParseDuration: a signed sequence of decimal numbers with optional
// fraction and a unit each ("300ms", "-1.5h", "2h45m"); units ns, us, µs, ms,
// s, m, h; "0" alone is allowed. On failure the error text is Go's
// (time: invalid duration "x"), and false is returned.
bool parseGoDuration(std::string_view s, std::chrono::nanoseconds& out, std::string* err = nullptr);
// %q of a string: double quotes, \" \\ \n \t … escapes, \xNN for invalid UTF-8
// and controls, printable non-ASCII (Cyrillic) kept.
std::string goQuote(std::string_view s);
// %v of a bool and of a list of strings ("[a b]").
inline const char* goBool(bool b) { return b ? "true" : "false"; }
std::string goList(const std::vector<std::string>& items);

// UTF-8 helpers. Invalid bytes count as one U+FFFD each.
size_t runeCount(std::string_view s);
bool validUTF8(std::string_view s);
// Invalid sequences replaced by U+FFFD (one per invalid byte).
std::string toValidUTF8(std::string_view s);
// At most maxBytes bytes, cut back to a code-point boundary.
std::string cutUTF8(std::string_view s, size_t maxBytes);
// Decodes one code point at s[i]; returns it (0xFFFD for invalid) and its byte length.
char32_t decodeRune(std::string_view s, size_t i, size_t* len);
void appendRune(std::string& out, char32_t r);

// %-Ns: pads on the right with blanks to width characters (not bytes).
std::string padRight(std::string_view s, size_t width);
// %Ns: pads on the left.
std::string padLeft(std::string_view s, size_t width);

// Unicode White_Space trimming (strings.TrimSpace).
std::string trimSpace(std::string_view s);
// The same, as a view into s.
std::string_view trimSpaceView(std::string_view s);
bool isSpaceRune(char32_t r);
// Lower-casing that covers ASCII, Latin-1, Greek and Cyrillic.
std::string toLower(std::string_view s);
std::string toLowerASCII(std::string_view s);

bool hasPrefix(std::string_view s, std::string_view p);
bool hasSuffix(std::string_view s, std::string_view p);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// How a child ended, from a waitpid status: "exit status 1", "signal: killed",
// "signal: terminated", "signal: segmentation fault (core dumped)".
std::string exitStatusText(int waitStatus);
// Start failure of a program not found: exec: "X": executable file not found in $PATH
std::string execNotFoundText(std::string_view prog);

// net.JoinHostPort: brackets IPv6 hosts.
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, int port);
// Network errors worded as Go's net package words them, so callers that look
// for "connection refused", "i/o timeout" or "deadline exceeded" find them:
//   dialErrorText("tcp", "127.0.0.1:1", ECONNREFUSED)
//     -> "dial tcp 127.0.0.1:1: connect: connection refused"
//   dialErrorText("tcp", "10.0.0.1:443", ETIMEDOUT) -> "dial tcp 10.0.0.1:443: i/o timeout"
std::string dialErrorText(std::string_view net, std::string_view addr, int errnum);
// "read tcp 127.0.0.1:5000->127.0.0.1:443: i/o timeout" style texts.
std::string opErrorText(std::string_view op, std::string_view net, std::string_view local,
                        std::string_view remote, int errnum);
// Text of a network errno as Go's net package prints it (ETIMEDOUT and EAGAIN -> "i/o timeout").
std::string netErrnoText(int errnum);

}  // namespace zelk
