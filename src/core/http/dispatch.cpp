// The shared dispatch: how every protocol's request reaches the handler
// chain, here on the I/O thread or as a job on the worker pool, and how its
// answer comes back to the connection's thread. Knows no protocol.
//
// The admission phase (admission.hpp) decides first, once, where the chain
// runs; the chain then runs exactly once, there. A run here stands inside a
// NonBlockingScope: the decision promised that nothing of it blocks, and a
// step that would is a broken rule (blocking.hpp), answered 500. A job whose
// client has gone before it runs is dropped (and, when the server records
// such requests, recorded by the chain's layers); a job that finds its
// share's queue full is answered 503 at once, through the chain.
#include <exception>
#include <string>

#include "core/base/blocking.hpp"
#include "core/base/log.hpp"
#include "core/http/admission.hpp"
#include "core/http/httputil.hpp"
#include "core/http/mux.hpp"
#include "core/http/server_core.hpp"

namespace qb::http::detail {

namespace {

constexpr const char* kBusyKey = "http.busy";
constexpr const char* kLeftKey = "http.left";

void answerTooLarge(wire::BufferedWriter& w) {
  w.reset();
  w.header().set("Content-Type", "application/json");
  w.writeHeader(413);
  w.write("{\"error\":\"request body too large\"}\n");
}

// The chain's one run on this thread, where nothing may block.
void runHere(const Handler& handler, Exchange& x) {
  NonBlockingScope scope;
  runChain(handler, x);
}

// The answer of a request whose share has no room: through the chain, whose
// router answers it in place of the route (admission.hpp).
void answerBusyNow(const Handler& handler, Exchange& x) {
  x.req.context[kBusyKey] = true;
  runHere(handler, x);
}

}  // namespace

void runChain(const Handler& handler, Exchange& x) {
  Request& req = x.req;
  wire::BufferedWriter& w = x.w;
  std::string what;
  try {
    handler(w, req);
    what.clear();
  } catch (const std::exception& e) {
    what = e.what();
    if (what.empty()) what = "exception";
  } catch (...) {
    what = "unknown exception";
  }
  if (!what.empty()) {
    log::info("http: panic serving " + req.remoteAddr + ": " + what);
    if (w.hijacked()) return;
    if (w.streaming()) {
      // Part of the answer is out: the connection ends without the rest.
      w.fail();
      return;
    }
    w.reset();
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(500);
    w.write("Internal Server Error\n");
  }
  // Whatever the handler made of a request without its body, the answer is
  // the refusal.
  if (req.bodyTooLarge && !w.hijacked() && w.status() != 413) answerTooLarge(w);
}

const Admission& decide(const Core& core, Exchange& x) {
  if (x.admission) return *x.admission;
  if (!core.placer) return x.admission.emplace(Placement::Local);
  try {
    return x.admission.emplace(core.placer(x.req));
  } catch (const std::exception& e) {
    log::warn("http: admission failed; the request goes to the local share", {{"path", x.req.path}, {"err", e.what()}});
  } catch (...) {
    log::warn("http: admission failed; the request goes to the local share", {{"path", x.req.path}});
  }
  return x.admission.emplace(Placement::Local);
}

namespace {

using Share = WorkerPool::Share;

struct Queued {
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<WorkerPool> pool;
  HomeThread home;
  Exchange* x;
  bool recordLeft = false;  // ServerConfig::recordLeft
};

// A job whose client has gone: nothing of its route runs. The chain sees it
// once, marked, when the server records such requests; what it writes goes
// nowhere (the connection closes without an answer).
void recordLeft(const Handler& handler, Exchange& x) {
  x.lease.release();
  x.req.context[kLeftKey] = true;
  runChain(handler, x);
  x.w.reset();
}

// A job on the pool: the chain, unless the client has gone, then the
// completion back on the connection's thread.
void runJob(Queued q) {
  Exchange& x = *q.x;
  if (x.gone->load()) {
    if (q.recordLeft) recordLeft(*q.handler, x);
  } else {
    x.lease.release();
    if (x.stream && !x.req.bodyTooLarge) x.w.streamTo(x.stream.get(), kStreamThreshold);
    x.w.watchGone(x.gone);
    runChain(*q.handler, x);
  }
  // The pool and the chain are let go before the completion can let the
  // server end: a server that ends after its jobs is then the last to hold
  // the pool, and its end joins every worker.
  q.handler.reset();
  q.pool.reset();
  auto home = std::move(q.home);
  home.post(std::move(x.done));
}

}  // namespace

bool dispatch(const Core& core, HomeThread home, Exchange& x, Job done) {
  const Admission& admission = decide(core, x);
  if (admission.where == Where::Here) {
    runHere(*core.handler, x);
    x.lease.release();
    done();
    return true;
  }
  const Share share = admission.where == Where::Router ? Share::Router : Share::Local;
  x.done = std::move(done);
  if (!x.gone) x.gone = std::make_shared<std::atomic<bool>>(false);
  if (x.streams && !x.w.head() && !x.req.bodyTooLarge) x.stream = x.streams->pieceQueue(x);
  Queued q{core.handler, core.pool, home, &x, core.cfg.recordLeft};
  if (core.pool->submit([q = std::move(q)]() mutable { runJob(std::move(q)); }, share)) return false;
  // No room: the job was dropped unrun, and its request is answered here.
  answerBusyNow(*core.handler, x);
  home.post(std::move(x.done));
  return false;
}

}  // namespace qb::http::detail

namespace qb::http {

Admission decideRoute(Placement declared, const GateVerdict* verdict, const FreshProbe& fresh, Request& r) {
  // The share an InlineOrRouter route needs, asked of its probe once.
  auto freshHere = [&] { return fresh && fresh(r); };
  if (verdict) {
    switch (*verdict) {
      case GateVerdict::RefuseHere: return Admission(Where::Here, declared, true);
      case GateVerdict::RefuseOnWorker: return Admission(Where::Local, declared, true);
      case GateVerdict::PassOnWorker:
        switch (declared) {
          case Placement::Router: return Admission(Where::Router, declared);
          case Placement::InlineOrRouter:
            // Fresh reads need no router worker; the write needs a worker.
            return Admission(freshHere() ? Where::Local : Where::Router, declared);
          case Placement::Local:
          case Placement::Inline: return Admission(Where::Local, declared);
        }
        break;
      case GateVerdict::Pass: break;
    }
  }
  if (declared == Placement::InlineOrRouter) return Admission(freshHere() ? Where::Here : Where::Router, declared);
  return Admission(declared);
}

bool markedBusy(const Request& r) { return r.context.count(detail::kBusyKey) > 0; }

bool markedLeft(const Request& r) { return r.context.count(detail::kLeftKey) > 0; }

void answerBusy(ResponseWriter& w) { writeError(w, 503, "the agent is busy, try again"); }

}  // namespace qb::http
