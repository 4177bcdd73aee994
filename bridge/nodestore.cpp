// The node-edit store: the lock, reading nodes.json and node_edits.json, and
// writing them back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/nodeedits.h"
#include "common/fsutil.h"
#include "common/gostr.h"
#include "common/jsonutil.h"
#include "common/staletemps.h"

namespace zelk::bridge {

namespace {

// The largest store file that is read, as the controller caps its own.
constexpr int64_t kStoreCap = int64_t(64) << 20;

// mkdir -p with mode 0700 for what is made; what exists keeps its mode.
Error makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  for (size_t k = 1; k <= dir.size(); k++) {
    if (k < dir.size() && dir[k] != '/') continue;
    std::string part = dir.substr(0, k);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return pathError("mkdir", part, errno);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return pathError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return pathError("mkdir", dir, ENOTDIR);
  return {};
}

// The shared atomic write, mode 0600; a temporary that a failed rename left
// behind is this process's own and is removed.
Error writeAtomic(const std::string& path, std::string_view data) {
  Error err = writeFileAtomic(path, data, 0600);
  if (err) ::unlink(fmt::format("{}.tmp.{}", path, ::getpid()).c_str());
  return err;
}

std::string_view withoutBOM(std::string_view t) {
  return t.substr(0, 3) == "\xEF\xBB\xBF" ? t.substr(3) : t;
}

}  // namespace

Result<std::string> readStoreFile(const std::string& path) { return readFileCapped(path, kStoreCap); }

std::string NodeStore::file(std::string_view name) const {
  if (data.empty()) return std::string(name);
  return data + (data.back() == '/' ? "" : "/") + std::string(name);
}

long NodeStore::find(std::string_view id) const {
  if (id.empty()) return -1;
  for (size_t k = 0; k < nodes.size(); k++) {
    const jv::Value* v = nodes[k].find("id");
    if (v && v->isString() && v->s == id) return static_cast<long>(k);
  }
  return -1;
}

Error openStore(NodeStore& st, const std::string& dataDir, std::chrono::milliseconds lockWait) {
  st.data = dataDir;
  std::string runDir = st.file("run");
  if (Error err = makeDirs(runDir)) return err;
  auto [lock, lerr] = lockPath(runDir + "/store.lock", lockWait, "хранилище узлов занято ядром — попробуйте ещё раз");
  if (lerr) return lerr;
  st.lock = std::move(lock);
  // Temporaries of commands killed before their rename.
  for (const char* name : {"nodes.json", "node_edits.json"}) removeStaleTemps(st.file(name));

  auto [text, rerr] = readStoreFile(st.file("nodes.json"));
  if (rerr && !isNotExist(rerr)) return rerr;
  st.nodesText = std::move(text);
  std::string_view body = withoutBOM(st.nodesText);
  if (!rerr && !trimSpaceView(body).empty()) {
    auto [items, perr] = jv::parseList(body);
    if (perr) return Error("nodes.json: " + perr.msg());
    for (size_t k = 0; k < items.values.size(); k++) {
      const jv::Value& v = items.values[k];
      if (!v.isObject())
        return Error(fmt::format("nodes.json: {}", v.isNull() ? "не объект" : "entry " + std::to_string(k + 1) + " is not an object"));
    }
    st.raw = std::move(items.raw);
    st.nodes = std::move(items.values);
  }

  st.edits = EditsFile{};
  st.editsBroken = false;
  auto [etext, eerr] = readStoreFile(st.file("node_edits.json"));
  if (eerr) {
    st.editsBroken = !isNotExist(eerr);
  } else if (!trimSpaceView(etext).empty()) {
    auto [f, derr] = decodeEdits(etext);
    if (derr) {
      st.editsBroken = true;
    } else {
      st.edits = std::move(f);
    }
  }
  return {};
}

Error saveNodes(NodeStore& st, const std::vector<size_t>& changed) {
  std::vector<bool> isChanged(st.nodes.size(), false);
  for (size_t k : changed)
    if (k < isChanged.size()) isChanged[k] = true;
  std::string out;
  out.reserve(st.nodesText.size() + st.nodesText.size() / 8 + 64);
  out.append("[");
  for (size_t k = 0; k < st.nodes.size(); k++) {
    out.append(k ? ",\n  " : "\n  ");
    if (isChanged[k]) {
      out.append(reindentJSON(jv::encodeValue(st.nodes[k]), 2, 1));
    } else {
      out.append(reindentJSON(st.raw[k], 2, 1));
    }
  }
  out.append(st.nodes.empty() ? "]\n" : "\n]\n");
  return writeAtomic(st.file("nodes.json"), out);
}

Error saveEdits(NodeStore& st) {
  std::string path = st.file("node_edits.json");
  if (st.editsBroken) {
    // Never written over nor removed: kept for the user under another name.
    auto [aside, err] = moveAside(path, static_cast<std::time_t>(st.now ? st.now() : ::time(nullptr)));
    if (err && !isNotExist(err)) return err;
    st.editsBroken = false;
  }
  if (st.edits.edits.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
    return {};
  }
  return writeAtomic(path, encodeEdits(st.edits));
}

}  // namespace zelk::bridge
