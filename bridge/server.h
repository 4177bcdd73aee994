// The loopback server: admission by socket owner, up to 16 clients, one
// reader and one writer coroutine per client on the client's own strand, a
// bounded output queue per client, event fan-out and the ordered shutdown.
//
// Threads: a few I/O threads run the io_context; nothing blocking runs on
// them (a text socket table, when one must be read to admit a peer, is read
// on a lookup thread of its own). Controller calls wait in a FIFO for one of
// 16 worker threads; the state engine, its file watcher and each stream
// reader have threads of their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/appinfo.h"
#include "bridge/config.h"
#include "bridge/protocol.h"
#include "bridge/tasklane.h"
#include "common/error.h"

namespace zelk::bridge {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Server;
class StateEngine;
class StreamMgr;

inline constexpr size_t kMaxLine = 8u << 20;        // request line, without its "\n"
inline constexpr size_t kQueueLines = 512;          // per client
inline constexpr int kMaxClients = 16;
inline constexpr int kClientCalls = 8;
inline constexpr int kCallWorkers = 16;
inline constexpr size_t kWaitingTasks = 16;
inline constexpr auto kSendWait = std::chrono::seconds(10);
inline constexpr auto kWriteWait = std::chrono::seconds(15);

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Server& s, int64_t id, tcp::socket sock, int64_t uid);

  // Queues a reply, waiting up to 10 s for room; a client that does not
  // read for that long is closed. Runs on the client's strand.
  asio::awaitable<void> send(std::string line);
  // Queues a reply from any thread (a call or task finishing).
  void sendFromAnywhere(std::string line);
  // Offers an event line from any thread; dropped when the queue is full.
  void event(std::string line);
  // Closes the client once; from any thread (runs on the strand).
  void close();

  asio::awaitable<void> reader();
  asio::awaitable<void> writer();

  Server& s;
  const int64_t id;
  const int64_t uid;
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  const std::chrono::system_clock::time_point since;
  const std::chrono::steady_clock::time_point sinceMono;

  // Guarded by the server's mu.
  std::set<std::string> subs;
  bool screen = true;
  std::string name;

 private:
  friend class Server;
  void closeOnStrand();
  void enqueue(std::string line);
  asio::awaitable<void> dispatch(Request req);
  asio::awaitable<void> cmdSub(const Request& req, bool want);
  asio::awaitable<void> cmdState(const Request& req);
  asio::awaitable<void> cmdCall(const Request& req);

  tcp::socket sock_;
  asio::steady_timer wake_;
  std::deque<std::string> out_;             // strand only
  std::list<asio::steady_timer*> roomWaiters_;  // strand only
  bool closed_ = false;                     // strand only
  bool writing_ = false;                    // strand only: the writer has a write in flight
};

// A controller call waiting for a worker.
struct CallJob {
  std::shared_ptr<Client> c;
  std::optional<std::string> id;
  std::string request;  // base64
  std::chrono::milliseconds timeout;
};

class Server {
 public:
  // Listens on 127.0.0.1 and the port; makes the app info (refreshed once),
  // the state engine and the stream manager.
  [[nodiscard]] static Result<std::unique_ptr<Server>> create(const Config& cfg);
  ~Server();

  // Starts the tasks and serves; never returns.
  [[noreturn]] void run();
  // Ordered stop, at most once; later calls wait until the first is done.
  void shutdown(const std::string& reason);

  void broadcast(const std::string& topic, const std::string& line);
  struct Audience {
    int count = 0;
    bool screenOn = false;
  };
  Audience stateAudience();
  // Queues a controller call for the workers.
  void enqueueCall(CallJob job);

  const Config& cfg;
  asio::io_context ioc;
  AppInfo app;
  std::unique_ptr<StateEngine> state;
  std::unique_ptr<StreamMgr> stream;
  const std::chrono::system_clock::time_point started;
  std::atomic<int64_t> nextCID{0};
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::set<std::shared_ptr<Client>> clients;

  // "webroot.tar" and "app.exempt" requests, each kind one at a time with
  // room for kWaitingTasks more; beyond that a request is refused.
  TaskLane archives{kWaitingTasks};
  TaskLane exemptions{kWaitingTasks};

 private:
  explicit Server(const Config& cfg);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> admit(tcp::socket sock);
  // The uid owning the peer's socket (peer:peerPort towards the bridge's
  // port), or -1.
  asio::awaitable<int64_t> peerOwner(in_addr peer, int peerPort);
  void keeper();
  void callWorker();
  void runCall(CallJob& job);

  tcp::acceptor acc_;
  std::mutex callMu_;
  std::condition_variable callCv_;
  std::deque<CallJob> callQueue_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> ioThreads_;
  std::mutex shutMu_;
  std::condition_variable shutCv_;
  bool shutDone_ = false;
  asio::thread_pool tables_{1};  // reads of text socket tables
};

// Ends the process after the shutdown with status 0, without running the
// destructors of objects other threads still use. The tested build checks
// for leaks first and ends with status 23 when it finds one.
[[noreturn]] void exitAfterShutdown();

// Unix seconds of a time point.
int64_t unixSeconds(std::chrono::system_clock::time_point t);

}  // namespace zelk::bridge
