/*
 * Carries a client's "call" to the controller and its result back as one reply line. cmdCall
 * checks the arguments, takes one of the client's call slots and queues a job; runCall runs the
 * controller, sends the line and gives the slot back. A request that fails its checks or finds no
 * slot is answered by cmdCall itself and never reaches the queue.
 */
#include "bridge/call.h"

#include <boost/asio/co_spawn.hpp>

#include "bridge/log.h"
#include "bridge/protocol.h"
#include "bridge/server.h"
#include "bridge/state.h"
#include "common/base64.h"
#include "common/gostr.h"
#include "common/jsonutil.h"
#include "common/rawjson.h"

namespace zelk::bridge {

using namespace std::chrono_literals;

std::chrono::milliseconds callTimeout(std::optional<int64_t> ms) {
  if (!ms || *ms <= 0) return 150s;
  if (*ms > 600000) return 600s;
  return std::chrono::milliseconds(*ms);
}

Result<CallArgs> decodeCallArgs(const std::optional<std::string>& args) {
  CallArgs ca;
  if (!args) return {ca, Error("bad args: unexpected end of JSON input")};
  auto [v, err] = parseJSON(*args);
  if (err) return {ca, Error("bad args: " + err.msg())};
  std::optional<int64_t> ms;
  if (!v.is_null()) {
    if (!v.is_object()) return {ca, Error("bad args: the arguments must be a JSON object")};
    if (auto it = v.find("b64"); it != v.end() && !it->is_null()) {
      if (!it->is_string()) return {ca, Error("bad args: \"b64\" must be a string")};
      ca.request = it->get<std::string>();
    }
    if (auto it = v.find("timeout_ms"); it != v.end() && !it->is_null()) {
      // The JSON library counts unsigned values as integers too, so this branch gets the negative
      // ones; 5000 goes to the next branch, and 1.5 or a value above INT64_MAX ends in the error.
      if (it->is_number_integer() && !it->is_number_unsigned()) {
        ms = it->get<int64_t>();
      } else if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) {
        ms = int64_t(it->get<uint64_t>());
      } else {
        return {ca, Error("bad args: \"timeout_ms\" must be a 64-bit integer")};
      }
    }
    if (ca.request.empty()) {
      // A non-empty "b64" wins over "payload". The payload is cut from the raw argument text and
      // not re-serialized from v, so the controller gets it as the client wrote it.
      if (auto raw = rawjson::member(*args, "payload")) ca.request = b64EncodeStd(*raw);
    }
  }
  if (ca.request.empty()) return {ca, Error("call: payload or b64 is required")};
  // Decoded only as a check; the job carries the base64 text.
  if (!b64DecodeStd(ca.request)) return {ca, Error("call: b64 is not base64")};
  ca.timeout = callTimeout(ms);
  return {ca, {}};
}

void appendCallReplyData(std::string& d, const RunResult& r, int64_t ms) {
  d += "{\"code\":" + std::to_string(r.code);
  if (!r.err.empty()) {
    d += ",\"err\":";
    appendJSONString(d, r.err);
  }
  d += ",\"ms\":" + std::to_string(ms);
  d += ",\"out\":";
  appendJSONString(d, r.out);
  if (auto line = lastJSONLine(r.out)) {
    // The line goes into the reply verbatim, so it is parsed first: a malformed one would break
    // the whole reply. Its text stays in "out" either way.
    auto [v, err] = parseJSON(*line);
    if (!err) d += ",\"reply\":" + *line;
  }
  if (r.timedOut) d += ",\"timeout\":true";
  d += "}";
}

std::string callReplyData(const RunResult& r, int64_t ms) {
  std::string d;
  appendCallReplyData(d, r, ms);
  return d;
}

std::string callReplyLine(const std::optional<std::string>& id, const RunResult& r, int64_t ms) {
  std::string line;
  line.reserve(r.out.size() + r.err.size() + 256);
  line += "{\"data\":";
  appendCallReplyData(line, r, ms);
  if (id) line += ",\"id\":" + *id;
  line += ",\"ok\":true}\n";
  return line;
}

asio::awaitable<void> Client::cmdCall(const Request& req) {
  auto [ca, err] = decodeCallArgs(req.args);
  if (err) {
    co_await send(replyFail(req.id, err.msg()));
    co_return;
  }
  // fetch_add returns the count before this call, so taking and testing the slot is one atomic
  // step; a refused request must undo its own increment.
  if (calls.fetch_add(1) >= kClientCalls) {
    calls.fetch_sub(1);
    co_await send(replyFail(req.id, "too many requests at once"));
    co_return;
  }
  // No reply is sent here. The shared pointer keeps the client alive until runCall has used it,
  // even if the connection closes meanwhile.
  s.enqueueCall(CallJob{shared_from_this(), req.id, std::move(ca.request), ca.timeout});
}

void Server::runCall(CallJob& job) {
  auto start = std::chrono::steady_clock::now();
  RunResult r = runCmd(job.timeout, job.request, cfg.shell, {cfg.modDir + "/zelkctl", "api", "-"});
  auto took = std::chrono::steady_clock::now() - start;
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  if (r.timedOut) {
    logf("call timed out after {}: {}", goDuration(job.timeout), logSafe(peekCmd(job.request)));
  } else if (took > 15s) {
    logf("slow call ({}): {}", goDuration(std::chrono::round<std::chrono::milliseconds>(took)),
         logSafe(peekCmd(job.request)));
  }
  if (!job.c->done) {
    std::string line = callReplyLine(job.id, r, ms);
    // Drops the controller's output, already copied into line, before sending, so a large one is
    // not held twice.
    r = RunResult();
    job.c->sendFromAnywhere(std::move(line));
  }
  // Runs even when the client has gone, since the controller may have changed something by then.
  state->kickSoon();
  // Gives back the slot cmdCall took; a return added above this line would lose it for the life of
  // the connection.
  job.c->calls.fetch_sub(1);
}

}  // namespace zelk::bridge
