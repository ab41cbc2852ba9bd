// The admission phase: where a request's chain runs, decided once, before
// any of the chain runs, and how the frame meets the layers that take part
// in that decision (the role gate, a route's probe of the read cache)
// without knowing them. Also the marks of a request that the server answers
// in place of its route (busy, left).
//
// Admission: the server asks its Placer (ServeMux::admit for the route
// table) for the request's Admission, then runs the chain exactly once,
// where that says: here on the I/O thread (inside a NonBlockingScope: the
// decision promises that nothing blocks), or as a job of the local or
// router share. For a gated route the decision asks the gate's check first
// (GateCheck): it authenticates without a side effect and leaves what it
// found on the request, for the gate's run in the chain, which does not
// authenticate again. The check says whether the gate will:
//   - refuse without a worker (an anonymous caller, a wrong token: 401):
//     the chain runs here;
//   - refuse with a side effect (a role too low: the refusal is audited):
//     the local share;
//   - let pass with a side effect (a token's last-use record is due): a
//     worker, the route's own share when it has one (Local, Router, or for
//     InlineOrRouter the share its probe picks), else the local share;
//   - let pass as it is: the route's placement decides.
// An InlineOrRouter route runs here when its probe (FreshProbe) finds that
// fresh cached reads answer it; the probe holds what it found on the
// request, so that a concurrent change of the cache cannot turn the run
// here into one that blocks. Without a probe it runs on the router share.
// Expect: 100-continue is decided on the head, the same way; the body is
// then read (unless the gate refuses) and the decision stands.
//
// Busy: when the pool's queue for the share a request was placed on is
// full, the server runs the chain once, here, with the request marked busy;
// the router answers such a request with answerBusy() in place of its
// route's handler (and of its gate), so that the answer passes the same
// layers (security headers, the request line) as any other. A chain that no
// ServeMux placed gets answerBusy() from the server itself.
//
// Left: a job whose client is gone (its connection reset, its stream
// cancelled) before a worker took it is dropped unrun and its answer goes
// nowhere. With ServerConfig::recordLeft the server first runs the chain
// once with the request marked left: the router answers it with status 499
// in place of its route's handler (nothing of the route runs), so that the
// layers around it count and log the request like any other.
//
// Threads: checks and probes run where the server decides, on the
// connection's I/O thread, and must not block.
#pragma once

#include <functional>

#include "core/http/http.hpp"

namespace qb::http {

// What a gate's check found, without any side effect.
enum class GateVerdict : unsigned char {
  Pass,            // lets the request pass, and does nothing else
  PassOnWorker,    // lets it pass after a step that writes (a use record)
  RefuseHere,      // refuses it with nothing but the answer (401)
  RefuseOnWorker,  // refuses it and records the refusal (403, audited)
};
// A gate's part in the decision. Runs on the I/O thread, never blocks and
// changes nothing but the request, on which it leaves what it found.
using GateCheck = std::function<GateVerdict(Request&)>;
// Whether fresh cached reads answer the request now; when they do, the
// probe holds them on the request for the run that follows. Runs on the I/O
// thread and never blocks.
using FreshProbe = std::function<bool(Request&)>;

// The decision for a route as declared, given its gate's verdict (null: no
// gate) and its probe (empty: none). The probe is asked only when the
// decision depends on it.
Admission decideRoute(Placement declared, const GateVerdict* verdict, const FreshProbe& fresh, Request& r);

// Whether the server marked the request busy.
bool markedBusy(const Request& r);
// Whether the server marked the request left by its client.
bool markedLeft(const Request& r);
// The status a request left by its client is recorded with.
inline constexpr int kLeftStatus = 499;
// 503 {"error": "the agent is busy, try again"}.
void answerBusy(ResponseWriter& w);

}  // namespace qb::http
