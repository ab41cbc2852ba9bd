// The shared dispatch: how every protocol's request reaches the handler
// chain, inline on the I/O thread or as a job on the worker pool, and how its
// answer comes back to the connection's thread. Knows no protocol.
//
// A request of the router share first runs inline up to its role gate
// (admission.hpp): a refusal is answered there, or on the local share when
// it must be audited, and only an admitted request takes a router worker. A
// job whose client has gone before it runs is dropped (and, when the server
// records such requests, recorded by the chain's layers); a job that finds
// its share's queue full is answered 503 at once.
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

constexpr const char* kAdmissionKey = "http.admission";
constexpr const char* kBusyKey = "http.busy";
constexpr const char* kLeftKey = "http.left";

void watchAdmission(Exchange& x, bool stop) {
  x.admission = Exchange::Admission{stop, false};
  x.req.context[kAdmissionKey] = &x.admission;
}

// The answer of a request whose share has no room: through the chain, whose
// router answers it in place of the route (admission.hpp); a chain without
// one gets the answer from here.
void answerBusyNow(const Handler& handler, Exchange& x) {
  x.req.context[kBusyKey] = true;
  if (!answerInline(handler, x)) answerBusy(x.w);
}

void answerTooLarge(wire::BufferedWriter& w) {
  w.reset();
  w.header().set("Content-Type", "application/json");
  w.writeHeader(413);
  w.write("{\"error\":\"request body too large\"}\n");
}

}  // namespace

void runChain(const Handler& handler, Exchange& x) {
  Request& req = x.req;
  wire::BufferedWriter& w = x.w;
  std::string what;
  try {
    handler(w, req);
    what.clear();
  } catch (const WouldBlock&) {
    throw;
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

bool answerInline(const Handler& handler, Exchange& x) {
  {
    NonBlockingScope scope;
    try {
      runChain(handler, x);
    } catch (const WouldBlock&) {
    }
    if (!scope.wouldHaveBlocked()) return true;
  }
  x.w.reset();
  x.req.context.clear();
  x.req.pathValues.clear();
  x.req.route = nullptr;
  return false;
}

Placement placementOf(const Core& core, Request& req) {
  if (!core.placer) return Placement::Local;
  try {
    return core.placer(req);
  } catch (...) {
    return Placement::Local;
  }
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
  try {
    runChain(handler, x);
  } catch (const WouldBlock&) {
  }
  x.w.reset();
}

void submitJob(Queued q, Share share);

// A job on the pool: the chain, unless the client has gone, then the
// completion back on the connection's thread. A request held back at its
// gate (a refusal that needed a worker) that the gate now lets pass goes on
// to the router share.
void runJob(Queued q) {
  Exchange& x = *q.x;
  if (x.gone->load()) {
    if (q.recordLeft) recordLeft(*q.handler, x);
  } else {
    x.lease.release();
    if (x.admission.stop) watchAdmission(x, true);
    if (x.stream && !x.req.bodyTooLarge) x.w.streamTo(x.stream.get(), kStreamThreshold);
    x.w.watchGone(x.gone);
    try {
      runChain(*q.handler, x);
    } catch (const WouldBlock&) {
      x.w.reset();
      x.req.context.clear();
      x.req.pathValues.clear();
      x.req.route = nullptr;
      x.admission.stop = false;
      submitJob(std::move(q), Share::Router);
      return;
    }
  }
  // The pool and the chain are let go before the completion can let the
  // server end: a server that ends after its jobs is then the last to hold
  // the pool, and its end joins every worker.
  q.handler.reset();
  q.pool.reset();
  auto home = std::move(q.home);
  home.post(std::move(x.done));
}

void submitJob(Queued q, Share share) {
  Exchange* x = q.x;
  auto handler = q.handler;
  auto home = q.home;
  bool taken = q.pool->submit([q = std::move(q)]() mutable { runJob(std::move(q)); }, share);
  if (taken) return;
  answerBusyNow(*handler, *x);
  home.post(std::move(x->done));
}

}  // namespace

GateAnswer askGate(const Core& core, Exchange& x) {
  if (!core.handler) return GateAnswer::Unknown;
  placementOf(core, x.req);
  if (!behindGate(x.req)) return GateAnswer::Unknown;
  watchAdmission(x, true);
  if (answerInline(*core.handler, x)) return GateAnswer::Answered;
  const bool passed = x.admission.passed;
  x.admission = {};
  return passed ? GateAnswer::Passed : GateAnswer::Blocked;
}

void askGateOnPool(const Core& core, HomeThread home, Exchange& x, GateAnswer* answer, Job done) {
  x.done = std::move(done);
  *answer = GateAnswer::Unknown;
  auto job = [handler = core.handler, home, &x, answer]() mutable {
    watchAdmission(x, true);
    try {
      runChain(*handler, x);
      *answer = GateAnswer::Answered;
    } catch (const WouldBlock&) {
      // Stopped at the gate, which let the request pass.
      x.w.reset();
      x.req.context.clear();
      x.req.pathValues.clear();
      x.req.route = nullptr;
      *answer = x.admission.passed ? GateAnswer::Passed : GateAnswer::Unknown;
    }
    x.admission = {};
    handler.reset();
    home.post(std::move(x.done));
  };
  if (!core.pool->submit(std::move(job), Share::Local)) home.post(std::move(x.done));
}

bool dispatch(const Core& core, HomeThread home, Exchange& x, Job done) {
  const Placement where = placementOf(core, x.req);
  Share share = Share::Local;
  switch (where) {
    case Placement::Local: break;
    case Placement::Inline:
    case Placement::InlineOrRouter:
    case Placement::Router: {
      // A Router request stops at its gate; the others run through, and
      // where their gate saw them matters to nothing.
      if (where == Placement::Router) watchAdmission(x, true);
      if (answerInline(*core.handler, x)) {
        x.lease.release();
        done();
        return true;
      }
      // A Router request held back before its gate let it pass is a refusal
      // that needs a worker: the local share, stopping at the gate again.
      if (where == Placement::Router) share = x.admission.passed ? Share::Router : Share::Local;
      if (where == Placement::InlineOrRouter) share = Share::Router;
      x.admission.stop = where == Placement::Router && share == Share::Local;
      break;
    }
  }
  x.done = std::move(done);
  if (!x.gone) x.gone = std::make_shared<std::atomic<bool>>(false);
  if (x.streams && !x.w.head() && !x.req.bodyTooLarge) x.stream = x.streams->pieceQueue(x);
  submitJob(Queued{core.handler, core.pool, std::move(home), &x, core.cfg.recordLeft}, share);
  return false;
}

}  // namespace qb::http::detail

namespace qb::http {

void admitted(Request& r) {
  auto it = r.context.find(detail::kAdmissionKey);
  if (it == r.context.end()) return;
  auto* seen = std::any_cast<detail::Exchange::Admission*>(&it->second);
  if (!seen || !*seen) return;
  detail::Exchange::Admission& a = **seen;
  r.context.erase(it);
  a.passed = true;
  if (!a.stop) return;
  // The handler runs on a router worker: stop here as a blocking step does.
  mayBlock();
  throw WouldBlock{};
}

bool markedBusy(const Request& r) { return r.context.count(detail::kBusyKey) > 0; }

bool markedLeft(const Request& r) { return r.context.count(detail::kLeftKey) > 0; }

void answerBusy(ResponseWriter& w) { writeError(w, 503, "the agent is busy, try again"); }

}  // namespace qb::http
