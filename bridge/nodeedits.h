// The node-edit command ("zelkbridge nodes …"): users rename catalogue nodes
// and change their core fragments; each change is kept in node_edits.json as
// a merge patch from the node before the edit, so that it can be applied
// again after a subscription update has rewritten nodes.json.
//
// Every verb runs under the controller's run/store.lock (20 s, the same
// protocol as the controller's), so the controller's own read-modify-write
// of nodes.json and other runs of this command wait for it. nodes.json
// entries that a verb does not change keep their exact bytes (re-indented
// only); changed entries are written compact-canonical and re-indented.
// Both files are replaced with the shared atomic write (mode 0600).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fsutil.h"
#include "common/jsonutil.h"
#include "common/jsonvalue.h"

namespace zelk::bridge {

inline constexpr const char* kDefaultDataDir = "/data/adb/Zelkarn";
inline constexpr size_t kEditInputMax = size_t(1) << 20;  // what "set" reads of its input
inline constexpr int64_t kMissingKeep = 2592000;           // 30 days, in seconds
// Nesting a node may have (levels of lists and objects, its own included):
// nodes.json holds it one level down and must stay within the controller's
// bound. node_edits.json holds whole nodes three levels down ("edits", the
// ID, then "orig" or "patch"), so it is read with that much more room.
inline constexpr int kNodeMaxDepth = kMaxJSONDepth - 1;
inline constexpr int kEditsMaxDepth = kNodeMaxDepth + 3;

// ---- decisions (pure) ----

// The command line after the word "nodes": "-data <dir>" counts only as the
// first two arguments; otherwise the directory is envData (ZELK_DATA) when
// set and non-empty, else kDefaultDataDir. rest holds the verb and its ID.
struct NodesArgs {
  std::string dataDir;
  std::vector<std::string> rest;
};
NodesArgs parseNodesArgs(const std::vector<std::string>& args, const char* envData);

// Lower-case hexadecimal SHA-1 of the canonical encoding.
std::string nodeHash(const jv::Value& node);

// Makes the top-level display fields ("server", "port", "type", "network",
// "security") follow the node's sing-box or xray fragment. Fields are only
// ever overwritten, never cleared; "port" takes only a 64-bit integer literal.
void syncDisplay(jv::Value& node);

// "singbox" or "xray" (the first that holds an object), or nullptr.
const char* engineKey(const jv::Value& node);

// The user's name trimmed (Unicode white space); the error text when it is
// empty, longer than 80 code points or holds a control character
// (U+0000-U+001F, U+007F-U+009F).
[[nodiscard]] Result<std::string> checkName(std::string_view name);

// ---- node_edits.json ----

struct NodeEdit {
  std::string subId;
  std::string name;
  std::optional<jv::Value> patch;  // nullopt: null in the file
  std::optional<jv::Value> orig;
  std::string applied;
  int64_t at = 0;
  int64_t missing = 0;  // 0: not missing (left out of the file)
};

struct EditsFile {
  int64_t v = 1;
  std::map<std::string, NodeEdit> edits;  // by node ID, byte order
};

// Strict decoding: an object with "edits" (an object of edit objects, null
// entries skipped) and fields of the right types; anything else is an error.
[[nodiscard]] Result<EditsFile> decodeEdits(std::string_view text);
// Two-blank indented, ended by "\n".
std::string encodeEdits(const EditsFile& f);

// ---- the store ----

struct NodeStore {
  std::string data;                    // the data directory
  std::string nodesText;               // nodes.json as read
  std::vector<std::string_view> raw;   // each entry's exact text (into nodesText)
  std::vector<jv::Value> nodes;        // the entries decoded
  EditsFile edits;
  // node_edits.json exists, is not blank and could not be used: it is moved
  // aside to "node_edits.json.broken.<unix seconds>" before it is replaced.
  bool editsBroken = false;
  FileLock lock;
  std::function<int64_t()> now;        // Unix seconds

  std::string file(std::string_view name) const;
  // Index of the first node whose "id" is the given non-empty text; -1.
  long find(std::string_view id) const;
};

// A store file: a regular file of at most 64 MiB (the controller's cap);
// the open never waits on a FIFO. Errors are the system's path errors.
[[nodiscard]] Result<std::string> readStoreFile(const std::string& path);

// Takes the lock (waiting up to lockWait) and reads both files.
[[nodiscard]] Error openStore(NodeStore& st, const std::string& dataDir,
                              std::chrono::milliseconds lockWait = std::chrono::seconds(20));
// Writes nodes.json with the given entries re-encoded.
[[nodiscard]] Error saveNodes(NodeStore& st, const std::vector<size_t>& changed);
// Writes node_edits.json, or removes it when no edit is left.
[[nodiscard]] Error saveEdits(NodeStore& st);

// The verbs; each returns its data object. "set" takes the bytes of its
// request, read before the store was opened.
[[nodiscard]] Result<jv::Value> nodesGet(NodeStore& st, const std::string& id);
[[nodiscard]] Result<jv::Value> nodesSet(NodeStore& st, const std::string& id, std::string_view input);
[[nodiscard]] Result<jv::Value> nodesReset(NodeStore& st, const std::string& id);
[[nodiscard]] Result<jv::Value> nodesApply(NodeStore& st);
jv::Value nodesList(const NodeStore& st);

// The whole command: its one output line (with "\n") and exit status.
// readInput is called only for "set", before the lock is taken.
struct NodesRun {
  std::string line;
  int status = 0;
};
NodesRun runNodes(const std::vector<std::string>& args, const char* envData,
                  const std::function<std::string()>& readInput, const std::function<int64_t()>& now);

// The "nodes" word of the command line: runs the command on the process's
// standard input and output; returns the exit status.
int nodesCommand(const std::vector<std::string>& args);

}  // namespace zelk::bridge
