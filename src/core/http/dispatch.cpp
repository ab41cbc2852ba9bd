// The shared dispatch: how every protocol's request reaches the handler
// chain, inline on the I/O thread or as a job on the worker pool, and how its
// answer comes back to the connection's thread. Knows no protocol.
#include <exception>
#include <string>

#include "core/base/blocking.hpp"
#include "core/base/log.hpp"
#include "core/http/server_internal.hpp"

namespace qb::http::detail {

namespace {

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
  return false;
}

Placement placementOf(const Core& core, const Request& req) {
  if (!core.placer) return Placement::Local;
  try {
    return core.placer(req);
  } catch (...) {
    return Placement::Local;
  }
}

bool dispatch(const Core& core, const std::shared_ptr<asio::io_context>& ioc, Exchange& x, Job done) {
  const Placement where = placementOf(core, x.req);
  if (where == Placement::Inline || where == Placement::InlineOrRouter) {
    if (answerInline(*core.handler, x)) {
      done();
      return true;
    }
  }
  const auto share = where == Placement::Router || where == Placement::InlineOrRouter ? WorkerPool::Share::Router
                                                                                     : WorkerPool::Share::Local;
  x.done = std::move(done);
  core.pool->submit(
      [handler = core.handler, ioc, xp = &x] {
        runChain(*handler, *xp);
        asio::post(ioc->get_executor(), std::move(xp->done));
      },
      share);
  return false;
}

}  // namespace qb::http::detail
