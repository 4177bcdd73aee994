#include "controller/api/handle.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <system_error>
#include <thread>

#include "common/gostr.h"

namespace zelk {

namespace {

// The row groups of the table.
using Group = std::vector<Command> (*)();
const Group kGroups[] = {
    serviceCommands,
    settingsCommands,
    infoCommands,
    checkCommands,
    subsCommands,
    nodesCommands,
    [] { return std::vector<Command>{{"batch", runBatch}}; },
};

const std::map<std::string_view, CmdFn>& table() {
  // Built once, on first use (thread-safe static initialisation).
  static const std::map<std::string_view, CmdFn> t = [] {
    std::map<std::string_view, CmdFn> m;
    for (Group g : kGroups)
      for (const Command& c : g()) m.emplace(c.name, c.run);
    return m;
  }();
  return t;
}

std::string quoted(const std::string& s) { return dumpJSON(json(s)); }

// Batch workers: never more than this many threads, whatever the size.
constexpr size_t kBatchWorkers = 16;

}  // namespace

CmdReply withData(const ojson& v, Error err) { return {dumpJSON(v), std::move(err)}; }
CmdReply withData(const json& v, Error err) { return {dumpJSON(v), std::move(err)}; }
CmdReply withError(Error err) { return {std::nullopt, std::move(err)}; }

std::string replyText(bool ok, const std::optional<std::string>& data, const std::string& error) {
  std::string out = ok ? "{\"ok\":true" : "{\"ok\":false";
  if (data) {
    out += ",\"data\":";
    out += *data;
  }
  if (!error.empty()) {
    out += ",\"error\":";
    out += quoted(error);
  }
  out += '}';
  return out;
}

Error unmarshalError(const json& v, std::string_view what) {
  return Error(fmt::format("json: cannot unmarshal {} into {}", v.type_name(), what));
}

Error strictString(const json& obj, const char* key, std::string& dst) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return unmarshalError(*it, fmt::format("field {} of type string", key));
  dst = it->get<std::string>();
  return {};
}

Error strictBool(const json& obj, const char* key, bool& dst) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return unmarshalError(*it, fmt::format("field {} of type bool", key));
  dst = it->get<bool>();
  return {};
}

CmdReply handle(std::string_view cmd, CmdArgs args) {
  const auto& t = table();
  auto it = t.find(cmd);
  if (it == t.end()) return withError(errorf("неизвестная команда {}", goQuote(cmd)));
  return it->second(args);
}

bool readOnlyCommand(std::string_view cmd) {
  static constexpr std::string_view kReadOnly[] = {"status",       "tick",      "settings.get", "nodes.list",
                                                   "subs.list",    "nodes.delays", "apps.list", "ai.status",
                                                   "ai.hosts",     "tg.info"};
  return std::find(std::begin(kReadOnly), std::end(kReadOnly), cmd) != std::end(kReadOnly);
}

CmdReply runBatch(CmdArgs args) {
  // 1. Decode the members: an array of request objects (null members are
  // empty requests).
  struct Member {
    std::string cmd;
    const json* args = nullptr;
  };
  std::vector<Member> members;
  if (args) {
    if (!args->is_array()) return withError(unmarshalError(*args, "[]Req"));
    members.reserve(args->size());
    for (const json& el : *args) {
      Member m;
      if (el.is_object()) {
        if (Error err = strictString(el, "cmd", m.cmd)) return withError(err);
        auto a = el.find("args");
        if (a != el.end() && !a->is_null()) m.args = &*a;
      } else if (!el.is_null()) {
        return withError(unmarshalError(el, "Req"));
      }
      members.push_back(std::move(m));
    }
  }

  // 2-3. One slot per member; members that may not run are refused at once.
  std::vector<std::string> slots(members.size());
  std::vector<size_t> tasks;
  for (size_t i = 0; i < members.size(); i++) {
    if (readOnlyCommand(members[i].cmd))
      tasks.push_back(i);
    else
      slots[i] = replyText(false, std::nullopt, "команда недоступна в пакете: " + members[i].cmd);
  }

  // 4-5. A fixed pool of workers takes the tasks in turn; each task has its
  // own catch-all, so one failure only marks its slot.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      size_t k = next.fetch_add(1);
      if (k >= tasks.size()) return;
      const Member& m = members[tasks[k]];
      std::string& slot = slots[tasks[k]];
      try {
        CmdReply r = handle(m.cmd, m.args);
        slot = replyText(!r.err, r.data, r.err.msg());
      } catch (const std::exception& e) {
        slot = replyText(false, std::nullopt, e.what());
      } catch (...) {
        slot = replyText(false, std::nullopt, "unknown failure");
      }
    }
  };
  size_t nworkers = std::min(tasks.size(), kBatchWorkers);
  std::vector<std::thread> pool;
  for (size_t i = 1; i < nworkers; i++) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones we have share the work
    }
  }
  work();  // this thread is a worker too
  for (auto& t : pool) t.join();

  // 6.
  std::string data = "[";
  for (size_t i = 0; i < slots.size(); i++) {
    if (i) data += ',';
    data += slots[i];
    std::string().swap(slots[i]);
  }
  data += ']';
  return {std::move(data), {}};
}

}  // namespace zelk
