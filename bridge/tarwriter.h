// A POSIX tar archive written into memory: one 512-byte ustar header per
// entry, an extended (pax) header in front only when the name or the
// modification time does not fit the ustar fields, contents padded to 512
// bytes, and two zero blocks at the end. Owner and group are 0 with no
// names; directories get mode 0755, files 0644.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::bridge {

// The largest file size the ustar size field holds (8 GiB - 1).
inline constexpr uint64_t kTarMaxSize = 077777777777ull;

// Whether name fits the ustar name field, or the prefix and name fields split
// at a "/", as plain ASCII.
bool tarNameFits(std::string_view name);

// Upper bound of the bytes one entry takes (headers and padded content).
uint64_t tarEntryBound(std::string_view name, uint64_t size);

class TarWriter {
 public:
  // Appends to out, which the caller may have reserved.
  explicit TarWriter(std::string& out) : out_(out) {}

  // A directory entry (name ends in "/").
  void dir(std::string_view name, int64_t mtime);

  // A regular file whose content the caller appends to out() straight after
  // begin (read in place, no copy): begin writes the headers with room for
  // the size, finish fills in the size of what was appended since and pads
  // it, drop takes the entry back out (a read that failed). finish fails
  // (and drops the entry) when the content is too large for the size field.
  struct Pending {
    size_t header = 0;   // offset of the ustar header
    size_t rollback = 0; // archive size before the entry
  };
  Pending begin(std::string_view name, int64_t mtime);
  [[nodiscard]] bool finish(const Pending& p);
  void drop(const Pending& p);

  // Whole file from memory.
  [[nodiscard]] bool file(std::string_view name, int64_t mtime, std::string_view content);

  // The end-of-archive blocks.
  void close();

  std::string& out() { return out_; }

 private:
  void header(std::string_view name, char type, uint32_t mode, uint64_t size, int64_t mtime);
  std::string& out_;
};

}  // namespace zelk::bridge
