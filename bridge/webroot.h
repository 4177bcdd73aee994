// The web UI's files below the module's web root: a listing of the regular
// files, the whole tree as a tar archive, and single files on request.
//
// The tree is walked depth-first with the names of each directory in byte
// order; types are taken without following symbolic links, so links, pipes,
// devices and sockets are left out. The first directory that cannot be read
// (the root included) fails the whole answer with its message; an entry
// whose details cannot be read is skipped.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zelk::bridge {

// Largest file "webroot.file" returns.
inline constexpr size_t kWebFileMax = 16u << 20;

struct WebEntry {
  enum class Kind { Dir, File, Other };
  std::string rel;  // "" for the root, else "a/b"
  Kind kind = Kind::Other;
  uint64_t size = 0;
  timespec mtime{};
};
[[nodiscard]] Result<std::vector<WebEntry>> walkWebroot(const std::string& root);

// One line per regular file, "./<path> <size> <unix seconds>\n"; a tree
// without regular files gives a lone "\n".
[[nodiscard]] Result<std::string> webrootList(const std::string& root);

// The tree as a tar archive: "./" for the root, "./<dir>/" for every
// directory, "./<file>" with its content for every regular file that could be
// read; times rounded to the second.
[[nodiscard]] Result<std::string> webrootTar(const std::string& root);

// The same archive handed over in consecutive pieces as it is built, so a
// caller that encodes it never holds the whole archive. reserve is called
// once with an upper bound of the archive's size before the first piece;
// neither is called when the walk fails. A piece is valid only during the
// call.
struct ArchiveSink {
  std::function<void(uint64_t bound)> reserve;
  std::function<void(std::string_view piece)> write;
};
[[nodiscard]] Error webrootTarTo(const std::string& root, const ArchiveSink& sink);

// The file a client asks for. The request always names a path below the
// root, absolute or not ("/index.html" is "index.html"); ".." never rises
// above it, and a request for the root itself, or one holding a NUL byte, is
// "bad path". Links are followed. Only regular files of at most kWebFileMax
// bytes are returned, else "not a file or too big".
[[nodiscard]] Result<std::string> webrootFile(const std::string& root, std::string_view request);

// A slash-separated path with "." and ".." segments resolved and repeated
// "/" folded; a rooted path never rises above "/", an empty one is ".".
std::string cleanPath(std::string_view p);

// Reads a regular file (links followed, opened without blocking) but never
// keeps more than cap bytes: a file that turns out to hold more than cap bytes,
// whatever its size said, or is not a regular file, is "not a file or too
// big".
[[nodiscard]] Result<std::string> readCapped(const std::string& path, size_t cap);

}  // namespace zelk::bridge
