// The command table: every request of a connection is answered here with
// exactly one reply, most of them in the connection's reader.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <thread>

#include "bridge/hooks.h"
#include "bridge/log.h"
#include "bridge/server.h"
#include "bridge/state.h"
#include "bridge/stream.h"
#include "bridge/webroot.h"
#include "common/jsonutil.h"

namespace zelk::bridge {

using namespace std::chrono_literals;
using asio::redirect_error;
using asio::use_awaitable;

namespace {

// A request that finds no room among the waiting ones of its kind.
constexpr std::string_view kBusy = "too many requests at once";

// Sent to clients in "hello". It is kept by hand, so a command added to dispatch has to be added
// here as well.
json commandList() {
  return json::array({"hello", "ping", "call", "sub", "unsub", "state", "refresh", "hint", "webroot.list",
                      "webroot.tar", "webroot.file", "app.exempt", "info"});
}

// The request's arguments as a value; anything that does not decode acts as
// empty arguments.
json lenientArgs(const Request& req) {
  if (!req.args) return json::object();
  auto [v, err] = parseJSON(*req.args);
  if (err || !v.is_object()) return json::object();
  return v;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json pingData() { return json{{"t", nowMillis()}}; }
json textData(const std::string& text) { return json{{"text", text}}; }
std::string topicsReply(const json& on) { return dumpJSON(json{{"topics", on}}); }

// The module's version is read from disk for each "hello", so a changed module.prop shows without
// a restart of the bridge.
json helloData(Server& s, int64_t uid) {
  ModuleVersion mv = moduleVersion(s.cfg.modDir);
  return json{{"bridge", kBridgeVersion},
              {"proto", kProtoVersion},
              {"pid", int64_t(::getpid())},
              {"module", mv.version},
              {"module_code", mv.code},
              {"uid", uid},
              {"topics", {"state", "stream"}},
              {"commands", commandList()},
              {"system_app", isSystemApp()},
              {"since", unixSeconds(s.started)}};
}

json infoData(Server& s) {
  json list = json::array();
  {
    // Guards the client list and also each client's name, subs and screen, which dispatch and
    // cmdSub change under the same mutex. It is released before the app, stream and state objects
    // are asked.
    std::lock_guard lk(s.mu);
    for (const auto& c : s.clients) {
      json subsList = json::array();
      for (const auto& t : c->subs) subsList.push_back(t);
      list.push_back({{"id", c->id},
                      {"uid", c->uid},
                      {"client", c->name},
                      {"subs", subsList},
                      {"screen", c->screen},
                      {"since", unixSeconds(c->since)}});
    }
  }
  return json{{"bridge", kBridgeVersion},
              {"pid", int64_t(::getpid())},
              {"since", unixSeconds(s.started)},
              {"clients", list},
              {"app_uids", s.app.uids()},
              {"stream_running", s.stream->running()},
              {"poll_ms", std::chrono::duration_cast<std::chrono::milliseconds>(s.state->interval()).count()}};
}

// "webroot.tar" in the archive lane. The archive is encoded piece by piece
// into the reply line; the whole archive is never held beside it.
bool postArchive(std::shared_ptr<Client> self, std::optional<std::string> rid) {
  // Taken before the post because self is moved into the task. The task then owns the client and
  // the request id until its reply is sent; a false result means the task was refused and the
  // caller must reply.
  Server& s = self->s;
  return s.archives.post([self = std::move(self), rid = std::move(rid)] {
    std::string line;
    try {
      B64Reply r;
      // The first callback gets an upper bound of the size and reserves the reply once, with room
      // for the id; the second encodes each piece as it comes. Without the reserve a large reply
      // would be copied each time it grows.
      Error err = webrootTarTo(self->s.cfg.modDir + "/webroot",
                               {[&](uint64_t bound) { r.reserve(bound + (rid ? rid->size() : 0)); },
                                [&](std::string_view piece) { r.add(piece); }});
      // On an error the part encoded so far is dropped with r, so a client never gets a truncated
      // archive marked as a success.
      line = err ? replyFail(rid, err.msg()) : r.finish(rid);
    } catch (const std::exception& e) {
      // Out of memory for a huge tree: this request fails, the service stays.
      logf("webroot.tar: {}", e.what());
      line = replyFail(rid, e.what());
    }
    self->sendFromAnywhere(std::move(line));
  });
}

// "app.exempt" in the exemption lane; the reply is the run's result.
bool postExemptions(std::shared_ptr<Client> self, std::optional<std::string> rid) {
  Server& s = self->s;
  return s.exemptions.post([self = std::move(self), rid = std::move(rid)] {
    std::string line;
    try {
      // An exception in the run becomes this request's error reply, so the send below the handler
      // happens on both paths.
      line = replyOK(rid, dumpJSON(applyExemptions("request")));
    } catch (const std::exception& e) {
      logf("app.exempt: {}", e.what());
      line = replyFail(rid, e.what());
    }
    self->sendFromAnywhere(std::move(line));
  });
}

}  // namespace

// req is taken by value so that it lives in the coroutine's frame: cmd, ok and fail refer to it
// across suspensions, and cmdCall, cmdSub and cmdState borrow it while they are awaited here.
asio::awaitable<void> Client::dispatch(Request req) {
  const std::string& cmd = req.cmd;
  auto ok = [&](const json& data) { return send(replyOK(req.id, dumpJSON(data))); };
  auto fail = [&](std::string_view msg) { return send(replyFail(req.id, msg)); };

  if (cmd == "hello") {
    json a = lenientArgs(req);
    std::string cl, ver;
    getString(a, "client", cl);
    getString(a, "ver", ver);
    {
      // infoData may read the name for another connection's request, so it is written under the
      // server's mutex.
      std::lock_guard lk(s.mu);
      name = cl + " " + ver;
    }
    if (!cl.empty()) logf("client #{}: {} {}", id, logSafe(cl), logSafe(ver));
    json d = helloData(s, uid);
    co_await ok(d);
  } else if (cmd == "ping") {
    co_await ok(pingData());
  } else if (cmd == "call") {
    co_await cmdCall(req);
  } else if (cmd == "sub" || cmd == "unsub") {
    co_await cmdSub(req, cmd == "sub");
  } else if (cmd == "state") {
    co_await cmdState(req);
  } else if (cmd == "refresh") {
    // The reply does not wait for the new state; it only confirms that a refresh was asked for.
    s.state->kick();
    co_await ok(true);
  } else if (cmd == "hint") {
    json a = lenientArgs(req);
    bool screenOn = false;
    // Without a usable "screen" value nothing changes, yet the reply is still a success. Turning
    // the screen on also asks for fresh state at once, while turning it off affects only the
    // polling pace.
    if (getBool(a, "screen", screenOn)) {
      {
        std::lock_guard lk(s.mu);
        screen = screenOn;
      }
      if (screenOn) s.state->kick();
      s.state->cadenceChanged();
    }
    co_await ok(true);
  } else if (cmd == "webroot.list") {
    auto [text, err] = webrootList(s.cfg.modDir + "/webroot");
    if (err) {
      co_await fail(err.msg());
    } else {
      co_await ok(textData(text));
    }
  } else if (cmd == "webroot.file") {
    json a = lenientArgs(req);
    std::string path;
    getString(a, "path", path);
    // The inner block frees the file's bytes once they are encoded, so only the reply line is held
    // while the send is suspended.
    std::string line;
    {
      auto [data, err] = webrootFile(s.cfg.modDir + "/webroot", path);
      line = err ? replyFail(req.id, err.msg()) : replyB64(req.id, data);
    }
    co_await send(std::move(line));
  } else if (cmd == "webroot.tar") {
    // A refusal is sent like the task's own reply would be.
    if (!postArchive(shared_from_this(), req.id)) sendFromAnywhere(replyFail(req.id, kBusy));
  } else if (cmd == "app.exempt") {
    // Checked before posting, so a switched-off feature gives its own error and takes no place in
    // the lane.
    if (s.cfg.noExempt) {
      co_await fail("exemptions are off (.no-appexempt)");
    } else if (!postExemptions(shared_from_this(), req.id)) {
      sendFromAnywhere(replyFail(req.id, kBusy));
    }
  } else if (cmd == "info") {
    json d = infoData(s);
    co_await ok(d);
  } else {
    co_await fail("unknown command: " + cmd);
  }
}

// Serves both commands: want is true for "sub" and false for "unsub". Changes to the set are made
// under the lock and only noted in flags; their effects follow after the reply.
asio::awaitable<void> Client::cmdSub(const Request& req, bool want) {
  json a = lenientArgs(req);
  std::vector<std::string> topics;
  getStrings(a, "topics", topics);
  bool acquire = false, release = false, sendState = false;
  json on = json::array();
  {
    std::lock_guard lk(s.mu);
    for (const auto& t : topics) {
      // Unknown topics are skipped without an error; the client can tell from the topics in the
      // reply.
      if (t != "state" && t != "stream") continue;
      bool cur = subs.count(t) > 0;
      // A topic already in the wanted state is passed over, which keeps acquire and release
      // paired: "sub" with "stream" listed twice, or sent again later, acquires the stream once.
      if (cur == want) continue;
      if (want) {
        subs.insert(t);
      } else {
        subs.erase(t);
      }
      if (t == "stream") {
        (want ? acquire : release) = true;
      } else if (want) {
        sendState = true;
      }
    }
    // Lists the whole set after the change, not just the topics named in this request.
    for (const auto& t : subs) on.push_back(t);
  }
  // Sent before the first state event is queued below, so the client learns of its subscription
  // first.
  co_await send(replyOK(req.id, topicsReply(on)));
  if (acquire) s.stream->acquire();
  if (release) s.stream->release();
  if (sendState) {
    // A new subscriber gets the last known state right away if there is one; the kick then asks
    // for a newer one.
    if (auto ev = s.state->eventBytes()) event(*ev);
    s.state->kick();
  }
  s.state->cadenceChanged();
}

// Answers from the current document, or waits for the first one by looking every 100 ms for about
// 10 s. The wait suspends this coroutine and does not block its thread.
asio::awaitable<void> Client::cmdState(const Request& req) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool kicked = false;
  asio::steady_timer t(sock_.get_executor());
  for (;;) {
    auto doc = s.state->currentDoc();
    if (doc) {
      // An old document is still sent at once: one that is 5 s old goes out as it is, and the kick
      // serves later requests.
      if (std::chrono::steady_clock::now() - doc->at > 3s) s.state->kick();
      co_await send(replyOK(req.id, doc->text));
      co_return;
    }
    // One kick is enough for the whole wait; later rounds only look for its result.
    if (!kicked) {
      s.state->kick();
      kicked = true;
    }
    // A closed connection ends the wait early, so the coroutine does not keep running until the
    // deadline.
    if (std::chrono::steady_clock::now() >= deadline || closed_) break;
    t.expires_after(100ms);
    boost::system::error_code ec;
    // The error goes into ec instead of being thrown; a cancelled wait just leads to another
    // round, where the conditions above decide.
    co_await t.async_wait(redirect_error(use_awaitable, ec));
  }
  co_await send(replyFail(req.id, "state is not ready yet"));
}

}  // namespace zelk::bridge
