// What the pieces of the HTTP server share without knowing a socket: the
// server state (Core), the exchange of one request and its answer, and the
// one dispatch from a request to its handler chain (dispatch.cpp). Includes
// no Asio, Beast, OpenSSL or TLS stream, so that the dispatch builds
// without them; the connections and the protocol sessions are in
// server_internal.hpp, which includes this. Internal to src/core/http.
//
// Threads: Core is shared by the accept loop, every connection and the
// handler jobs; its connection registry is guarded by Core::mu (annotated,
// thread_annotations.hpp). An exchange belongs to its connection's I/O
// thread, but while its handler runs on the pool, to that job alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/thread_annotations.hpp"
#include "core/http/answer_budget.hpp"
#include "core/http/budget.hpp"
#include "core/http/http.hpp"
#include "core/http/http_wire.hpp"
#include "core/http/server.hpp"
#include "core/http/worker_pool.hpp"

namespace boost::asio::ssl {
class context;
}

namespace qb::http::detail {

// An answer whose body grows past this while its handler runs on the pool
// is sent as it is written, with at most about kStreamQueued bytes waiting
// for the connection; smaller answers go out whole, in one write.
inline constexpr size_t kStreamThreshold = size_t{1} << 20;
inline constexpr size_t kStreamQueued = size_t{4} << 20;

// New: nothing read yet. Idle: between requests (HTTP/1), no stream open
// (HTTP/2), after at least one request. Closing: picked at the connection
// cap to make room (Core::makeRoom); it never becomes Active again.
enum class ConnState { New, Idle, Active, Hijacked, Closing };

struct ConnBase;
struct Exchange;

// Makes the queue of an answer streamed while its handler writes it: asked
// by the dispatch for a handler that runs on the pool only (an answer made
// on the I/O thread is collected whole). Implemented by the protocol side.
struct StreamSource {
  virtual std::shared_ptr<wire::PieceQueue> pieceQueue(Exchange& x) = 0;

 protected:
  ~StreamSource() = default;
};

// A connection's I/O thread as the dispatch sees it: where the completion
// of a job is posted. Holds the thread's io_context (type-erased; made by
// homeOf in server_internal.hpp), so that the completion can always be
// posted.
class HomeThread {
 public:
  using PostFn = void (*)(void* context, Job job);
  HomeThread(std::shared_ptr<void> context, PostFn post) : context_(std::move(context)), post_(post) {}
  void post(Job job) const { post_(context_.get(), std::move(job)); }

 private:
  std::shared_ptr<void> context_;
  PostFn post_;
};

// What the listener, the connections and the handler jobs share.
struct Core {
  ServerConfig cfg;
  std::shared_ptr<const Handler> handler;
  Placer placer;  // empty: every request goes to the local share
  std::shared_ptr<WorkerPool> pool;
  std::shared_ptr<boost::asio::ssl::context> ssl;  // null for plain HTTP
  std::unique_ptr<RequestBudget> budget;           // request bytes not yet taken by a handler
  std::unique_ptr<AnswerBudget> answers;           // answer bytes not yet taken by the socket
  size_t maxConns = 0;                             // open connections allowed (set at listen)

  Mutex mu;
  std::condition_variable cv;  // with mu: shutdown waits until no connection is Active
  // Set once, under mu (registration and the websocket take-over read it
  // under mu); read without it by the request loops.
  std::atomic<bool> shutting{false};
  uint64_t nextId QB_GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::weak_ptr<ConnBase>> conns QB_GUARDED_BY(mu);
  // Called, without mu held, when the last open connection has ended.
  std::function<void()> onIdle;  // set before serving
  // Called, without mu held, after each connection has ended, with the
  // number still open.
  std::function<void(size_t)> onClosed;  // set before serving

  // The open connections one client address may hold (set at listen).
  size_t share = 0;
  // Those each address holds, by addressKey.
  std::unordered_map<std::string, size_t> perAddress QB_GUARDED_BY(mu);
  // Of conns, those picked to make room and not yet gone.
  size_t closingConns QB_GUARDED_BY(mu) = 0;

  // How the cap and the share take a new connection from addr.
  enum class Entry { Free, MadeRoom, Full, OverShare };
  // Called by the accept loop (the one thread that registers) before it
  // registers a connection from addr. At the cap, the oldest idle
  // connections are picked to make room (set Closing, added to closing);
  // the caller closes them once mu is released.
  Entry makeRoom(const std::string& addr, size_t cap, std::vector<std::shared_ptr<ConnBase>>& closing) QB_EXCLUDES(mu);

  // c->addr set.
  bool registerConn(const std::shared_ptr<ConnBase>& c) QB_EXCLUDES(mu);
  void unregisterConn(ConnBase& c) QB_EXCLUDES(mu);
  // False when the connection must close instead (shutdown has begun).
  // Takes no lock while shutdown has not begun: the state and the shutdown
  // flag are atomics whose one order decides whether shutdown sees the
  // connection Active or the connection sees the shutdown; once it has,
  // leaving Active notifies cv under mu.
  bool setState(ConnBase& c, ConnState s) QB_EXCLUDES(mu);
  // Whether a connection is in ConnState::Active.
  bool anyActiveLocked() const QB_REQUIRES(mu);
  // closingOnly: the connections that shutdown closes at once, the idle
  // ones and those taken over (a live stream never ends by itself).
  std::vector<std::shared_ptr<ConnBase>> connections(bool closingOnly) QB_EXCLUDES(mu);
  size_t openConnections() QB_EXCLUDES(mu) {
    MutexLock lk(mu);
    return conns.size();
  }
  bool isShutting() const { return shutting.load(); }

 private:
  // A connection left ConnState::Active.
  void leftActive() QB_EXCLUDES(mu);
};

// ---------------------------------------------------------------------------
// Dispatch (dispatch.cpp): the one way from a request to its answer, for
// every protocol

// A request and the answer its handler chain writes. The protocol side
// fills req (the connection's facts included) and keeps the exchange alive
// until the completion given to dispatch has run.
struct Exchange {
  explicit Exchange(bool head) : w(head) {}
  Request req;
  wire::BufferedWriter w;
  Job done;  // held here while the handler runs on the pool
  // The request's bytes in the budget, given back when a handler takes it.
  RequestBudget::Lease lease;
  // Set by the connection when the client has gone (its connection reset
  // or failed, its stream reset; not a client that only ended its sending
  // side): a job not yet run is dropped. Made by the dispatch for a
  // request it hands to the pool (null while it runs inline), unless the
  // connection made it already, set, for a request whose client is gone
  // before its dispatch; shared with the connection's watch, which may
  // outlive the exchange.
  std::shared_ptr<std::atomic<bool>> gone;
  // Where a large answer's body goes while a handler on the pool writes it
  // (null: the whole answer is collected in w): made by streams, which the
  // protocol side sets, when the request goes to the pool.
  StreamSource* streams = nullptr;
  int32_t streamId = 0;  // HTTP/2: the stream of the request
  std::shared_ptr<wire::PieceQueue> stream;
  // The admission phase's decision (admission.hpp), once made: made by
  // decide() on the head for a caller that waits to send its body, else by
  // the dispatch.
  std::optional<Admission> admission;
};

// Runs the handler chain once, on this thread. An exception escaping it is
// logged and answered with 500.
void runChain(const Handler& handler, Exchange& x);

// The admission phase for the request (admission.hpp), made once and kept
// in x.admission: the core's placer, or the local share without one (and
// when it throws). Runs on the connection's I/O thread.
const Admission& decide(const Core& core, Exchange& x);

// Takes a request on its connection's I/O thread (home is that thread) and
// runs the handler chain once, where its admission (decide above; made
// now unless made already) places it: here, at once, inside a
// NonBlockingScope, or as a job of the local or router share of the worker
// pool. A share whose queue is full has the chain run here, the request
// marked busy (admission.hpp).
//
// done runs exactly once, on the I/O thread, when the answer is in x.w (or
// the connection was taken over): before dispatch returns when it answered
// here (dispatch then returns true), else posted from the worker (false).
// x must stay alive, untouched, until done has run.
bool dispatch(const Core& core, HomeThread home, Exchange& x, Job done);

}  // namespace qb::http::detail
