// How the frame meets two layers of the handler chain without knowing them:
// the role gate, and the router when the server is too busy for a request.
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
#pragma once

#include "core/http/http.hpp"

namespace qb::http {

// Called by the role gate when the request passed it.
void admitted(Request& r);

// Whether the server marked the request busy.
bool markedBusy(const Request& r);
// 503 {"error": "the agent is busy, try again"}.
void answerBusy(ResponseWriter& w);

}  // namespace qb::http
