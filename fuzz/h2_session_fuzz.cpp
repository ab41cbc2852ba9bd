// libFuzzer target: the server side of an HTTP/2 session fed arbitrary bytes
// after the client preface, in chunks, answering every request it hands out
// (some at once, some after the next chunk) and ending with a GOAWAY.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/h2.hpp"
#include "core/http/http_wire.hpp"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

void answer(qb::http::h2::Session& session, int32_t stream, const qb::http::Request& req) {
  qb::http::wire::BufferedWriter w(req.method == "HEAD");
  w.header().set("Content-Type", "text/plain");
  w.header().set("Connection", "close");  // hop-by-hop: never sent
  w.writeHeader(stream % 3 == 0 ? 404 : 200);
  w.write(req.path);
  w.write(std::string(req.body.size() % 40000, 'b'));
  session.respond(stream, w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so that frames also arrive split.
  const size_t chunk = 1 + data[0] * 4u;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  qb::http::h2::SessionConfig cfg;
  cfg.maxBodyBytes = 4096;
  cfg.headerListLimit = 2048;
  cfg.maxConcurrentStreams = 4;
  cfg.remoteAddr = "127.0.0.1:1";
  std::vector<std::pair<int32_t, qb::http::Request>> held;
  bool late = false;
  qb::http::h2::Session* self = nullptr;
  qb::http::h2::Session session(cfg, [&](int32_t stream, qb::http::Request req) {
    if (req.bodyTooLarge && !req.body.empty()) __builtin_trap();
    // Every other request is answered after the next chunk.
    late = !late;
    if (late) held.emplace_back(stream, std::move(req));
    else answer(*self, stream, req);
  });
  self = &session;

  bool ok = session.receive(kPreface);
  for (size_t at = 0; ok && at < input.size(); at += chunk) {
    ok = session.receive(input.substr(at, chunk));
    for (auto& [stream, req] : held) answer(session, stream, req);
    held.clear();
    while (!session.output(4096).empty()) {
    }
  }
  for (auto& [stream, req] : held) answer(session, stream, req);
  session.shutdown();
  while (!session.output().empty()) {
  }
  (void)session.busyStreams();
  (void)session.arrivingStreams();
  (void)session.done();
  return 0;
}
