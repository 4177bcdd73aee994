/*
 * Builds a tar archive at the end of a caller's string. header appends the ustar block, preceded
 * by a pax entry if needed, and leaves the checksum of that last block to dir or finish, because a
 * file's size is known only once its content is appended. Each begin must be followed by finish or
 * drop before the next entry starts, and close comes last. Positions are kept as offsets since
 * appending may move the string's buffer.
 */
#include "bridge/tarwriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zelk::bridge {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kNameLen = 100;
constexpr size_t kPrefixLen = 155;
// The largest value of an 11-digit octal field (size, mtime).
constexpr uint64_t kMaxOctal11 = kTarMaxSize;

// Field offsets of the ustar header.
constexpr size_t kName = 0, kMode = 100, kUID = 108, kGID = 116, kSize = 124, kMtime = 136, kSum = 148,
                 kType = 156, kMagic = 257, kVersion = 263, kDevMajor = 329, kDevMinor = 337, kPrefix = 345;

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The split point of name into prefix "/" rest, or npos when there is none.
size_t ustarSplit(std::string_view name) {
  if (name.size() <= kNameLen || name.size() < 2) return std::string_view::npos;
  size_t limit = std::min(name.size() - 2, kPrefixLen);  // the rest must not be empty
  // The last usable slash leaves the shortest rest, so if that is over 100 bytes no split works.
  // For 150 bytes with this slash at 60, the prefix takes 60 and the name 89.
  size_t i = name.rfind('/', limit);
  if (i == std::string_view::npos || i == 0 || name.size() - i - 1 > kNameLen) return std::string_view::npos;
  return i;
}

// Rounds up to whole blocks: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
uint64_t padded(uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// Writes len - 1 zero-filled digits and a NUL, so 0644 in 8 bytes is "0000644". v must fit those
// digits, as further ones are cut off.
void putOctal(char* h, size_t off, size_t len, uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", int(len - 1), static_cast<unsigned long long>(v));
  std::memcpy(h + off, buf, len - 1);
  h[off + len - 1] = '\0';
}

void putChecksum(char* h) {
  // The sum counts its own field as spaces, so every other header byte must be final before this
  // runs.
  std::memset(h + kSum, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; i++) sum += static_cast<unsigned char>(h[i]);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06o", sum & 0777777u);
  std::memcpy(h + kSum, buf, 6);
  h[kSum + 6] = '\0';
  h[kSum + 7] = ' ';
}

// One pax record: "<length> <key>=<value>\n", the length counting itself.
void appendRecord(std::string& out, std::string_view key, std::string_view value) {
  size_t n = key.size() + value.size() + 3;
  // Adding the digits can lengthen the number itself: "path" with 91 bytes gives n = 98, and 98 +
  // 2 = 100 needs a third digit, so the record states 101.
  size_t digits = std::to_string(n).size();
  while (std::to_string(n + digits).size() != digits) digits++;
  out += std::to_string(n + digits);
  out += ' ';
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

// An ASCII stand-in for a name that only the pax record carries in full.
std::string asciiStandIn(std::string_view name, size_t max) {
  std::string s(name);
  for (char& c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '_';
  }
  if (s.size() > max) {
    bool dir = s.back() == '/';
    s.resize(max);
    if (dir) s.back() = '/';
  }
  return s;
}

std::string_view baseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  size_t i = name.rfind('/');
  return i == std::string_view::npos ? name : name.substr(i + 1);
}

}  // namespace

bool tarNameFits(std::string_view name) {
  if (!isASCII(name)) return false;
  return name.size() <= kNameLen || ustarSplit(name) != std::string_view::npos;
}

uint64_t tarEntryBound(std::string_view name, uint64_t size) {
  uint64_t n = kBlock + padded(size);
  // The 64 bytes leave room for the record's length, key and separators: a 300-byte name with no
  // content gives 512 + 512 + 512 = 1536.
  if (!tarNameFits(name)) n += kBlock + padded(name.size() + 64);
  return n;
}

void TarWriter::header(std::string_view name, char type, uint32_t mode, uint64_t size, int64_t mtime) {
  bool nameFits = tarNameFits(name);
  bool timeFits = mtime >= 0 && uint64_t(mtime) <= kMaxOctal11;
  uint64_t ustarTime = timeFits ? uint64_t(mtime) : (mtime < 0 ? 0 : kMaxOctal11);
  if (!nameFits || !timeFits) {
    std::string recs;
    if (!timeFits) appendRecord(recs, "mtime", std::to_string(mtime));
    if (!nameFits) appendRecord(recs, "path", name);
    // The nested call goes no deeper: its name is ASCII of at most 100 bytes and its time is
    // already clamped.
    header(asciiStandIn("./PaxHeaders/" + std::string(baseName(name)), kNameLen), 'x', 0644, recs.size(),
           int64_t(ustarTime));
    char* h = out_.data() + out_.size() - kBlock;
    // Done now, because the records follow and the caller completes only the entry's own header.
    putChecksum(h);
    out_ += recs;
    out_.append(padded(recs.size()) - recs.size(), '\0');
  }
  size_t at = out_.size();
  out_.append(kBlock, '\0');
  char* h = out_.data() + at;
  if (!nameFits) {
    std::string s = asciiStandIn(name, kNameLen);
    std::memcpy(h + kName, s.data(), s.size());
  } else if (size_t i = ustarSplit(name); i != std::string_view::npos) {
    // The slash at i goes into neither field; readers put it back when joining them.
    std::memcpy(h + kPrefix, name.data(), i);
    std::memcpy(h + kName, name.data() + i + 1, name.size() - i - 1);
  } else {
    std::memcpy(h + kName, name.data(), name.size());
  }
  putOctal(h, kMode, 8, mode);
  putOctal(h, kUID, 8, 0);
  putOctal(h, kGID, 8, 0);
  putOctal(h, kSize, 12, size);
  putOctal(h, kMtime, 12, ustarTime);
  h[kType] = type;
  std::memcpy(h + kMagic, "ustar", 6);
  std::memcpy(h + kVersion, "00", 2);
  putOctal(h, kDevMajor, 8, 0);
  putOctal(h, kDevMinor, 8, 0);
}

void TarWriter::dir(std::string_view name, int64_t mtime) {
  header(name, '5', 0755, 0, mtime);
  putChecksum(out_.data() + out_.size() - kBlock);
}

TarWriter::Pending TarWriter::begin(std::string_view name, int64_t mtime) {
  Pending p;
  // Taken before header runs, so drop also removes a pax entry written in front.
  p.rollback = out_.size();
  header(name, '0', 0644, 0, mtime);
  p.header = out_.size() - kBlock;
  return p;
}

bool TarWriter::finish(const Pending& p) {
  // Everything behind the header counts as content, so nothing else may be appended in between.
  uint64_t n = out_.size() - p.header - kBlock;
  if (n > kMaxOctal11) {
    drop(p);
    return false;
  }
  out_.append(padded(n) - n, '\0');
  // Fetched after the padding, which may have moved the buffer.
  char* h = out_.data() + p.header;
  putOctal(h, kSize, 12, n);
  putChecksum(h);
  return true;
}

void TarWriter::drop(const Pending& p) { out_.resize(p.rollback); }

bool TarWriter::file(std::string_view name, int64_t mtime, std::string_view content) {
  Pending p = begin(name, mtime);
  out_ += content;
  return finish(p);
}

void TarWriter::close() { out_.append(2 * kBlock, '\0'); }

}  // namespace zelk::bridge
