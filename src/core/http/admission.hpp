// How the frame meets two layers of the handler chain without knowing them:
// the role gate, and the router when the server is too busy for a request
// or its client has left before its handler ran.
//
// Admission: a request placed on the router share first runs on the I/O
// thread up to its role gate, so that a refusal (an anonymous caller, a
// wrong token) never waits behind router work. The gate calls admitted()
// once the request has passed it, before the handler runs; in that first
// pass the call stops the chain (as a step that would block does), and the
// server runs the request again on a router worker, where it does nothing.
// Outside that pass it does nothing either.
//
// Busy: when the pool's queue for a request's share is full, the server
// runs the chain once more with the request marked busy; the router answers
// such a request with answerBusy() in place of its route's handler, so that
// the answer passes the same layers (security headers, the request line) as
// any other.
//
// Left: a job whose client is gone (its connection reset, its stream
// cancelled) before a worker took it is dropped unrun and its answer goes
// nowhere. With ServerConfig::recordLeft the server first runs the chain
// once with the request marked left: the router answers it with status 499
// in place of its route's handler (nothing of the route runs), so that the
// layers around it count and log the request like any other.
#pragma once

#include "core/http/http.hpp"

namespace qb::http {

// Called by the role gate when the request passed it.
void admitted(Request& r);

// Whether the server marked the request busy.
bool markedBusy(const Request& r);
// Whether the server marked the request left by its client.
bool markedLeft(const Request& r);
// The status a request left by its client is recorded with.
inline constexpr int kLeftStatus = 499;
// 503 {"error": "the agent is busy, try again"}.
void answerBusy(ResponseWriter& w);

}  // namespace qb::http
