// The HTTP/2 side of a TLS connection: the link between the socket and
// h2.cpp's sans-IO session. A reader coroutine feeds the session what the
// socket gives, a writer coroutine writes what the session yields, and each
// complete request goes through the shared dispatch; its answer comes back
// to finish() on the connection's I/O thread. The link keeps the
// connection's time-outs and its state for shutdown (GOAWAY, then close).
#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>

#include "core/base/log.hpp"
#include "core/http/h2.hpp"
#include "core/http/server_internal.hpp"

namespace qb::http::detail {

namespace {

// The most one write step hands to the stream: the stall time-out counts
// per step.
constexpr size_t kWriteSlice = 64 * 1024;
// The most of its write buffer a connection keeps between writes.
constexpr size_t kKeptOutput = 16 * 1024;
// How long an idle connection has sent nothing before its session hands its
// output buffer back: handing back and faulting in again cost more than an
// answer's other work, so a connection between two requests keeps it.
constexpr auto kRestAfter = std::chrono::seconds(1);

// One HTTP/2 connection over its TLS connection: the session, the exchanges
// whose handlers run, the writer's wake-up and the connection's time-out.
// Lives on the connection's I/O thread; the reader and writer coroutines and
// every handler completion hold it, and it holds the connection, which
// knows it only weakly (onDrain).
template <class Stream>
struct H2Link final : std::enable_shared_from_this<H2Link<Stream>>, StreamSource {
  explicit H2Link(std::shared_ptr<Conn<Stream>> conn)
      : c(std::move(conn)),
        answers(c->core->answers->account()),
        session(sessionConfig(*c, answers), [this](int32_t id, Request r) { take(id, std::move(r)); }),
        wake(c->ex),
        deadline(c->ex),
        writeTimer(c->ex) {}

  static h2::SessionConfig sessionConfig(const Conn<Stream>& c, std::shared_ptr<AnswerBudget::Account> answers) {
    h2::SessionConfig s;
    s.answers = c.core->answers.get();
    s.answerAccount = std::move(answers);
    s.maxBodyBytes = c.core->cfg.maxBodyBytes;
    s.headerListLimit = kHeaderLimit;
    s.connectionHeaderLimit = c.core->cfg.maxH2HeaderBytes;
    s.writeStallBytes = c.core->cfg.writeStallBytes;
    s.budget = c.core->budget.get();
    s.remoteAddr = c.remote;
    s.tls = true;
    s.trustProxy = c.core->cfg.trustProxy;
    return s;
  }

  // A complete request from the session: through the handler chain, and
  // back to finish() on the connection's I/O thread.
  void take(int32_t id, Request r) {
    seenRequest = true;
    auto owned = std::make_unique<Exchange>(r.method == "HEAD");
    Exchange& x = *owned;
    x.req = std::move(r);
    x.lease = session.takeLease();
    // The websocket stays on HTTP/1.1: a handler's upgrade gets the refusal
    // of a request that asks for none.
    x.req.upgrade = [&x](const WebSocketOptions& o) -> std::shared_ptr<WebSocket> {
      int status = wire::checkUpgrade(x.req, o);
      wire::writeUpgradeError(x.w, status ? status : 400);
      return nullptr;
    };
    x.streams = this;
    x.streamId = id;
    // Reset within the same bytes (a rapid reset): its job is dropped unrun.
    if (!session.isOpen(id)) x.gone = std::make_shared<std::atomic<bool>>(true);
    running.emplace(id, std::move(owned));
    update();
    if (gone) return;
    auto ioc = c->ioc.lock();
    if (!ioc) {
      gone = true;
      c->closeNow();
      return;
    }
    // May answer at once (an inline route): finish() then runs in here.
    dispatch(*c->core, ioc, x, [self = this->shared_from_this(), id] { self->finish(id); });
  }

  std::shared_ptr<wire::PieceQueue> pieceQueue(Exchange& x) override {
    // Each piece of a large answer is posted to pieceArrived on this thread;
    // its charge is the connection's part of the answer budget.
    return std::make_shared<wire::PieceQueue>(
        kStreamQueued,
        [w = this->weak_from_this(), ex = c->ex, id = x.streamId] {
          asio::post(ex, [w, id] {
            if (auto self = w.lock()) self->pieceArrived(id);
          });
        },
        std::make_shared<AnswerCharge>(c->core->answers.get(), answers));
  }

  // A large answer's handler has pushed a piece: its head goes out with the
  // first, the body as the window allows.
  void pieceArrived(int32_t id) {
    auto it = running.find(id);
    if (it == running.end()) return;
    if (streamed.insert(id).second) session.respondStreaming(id, it->second->w, it->second->stream);
    session.resume(id);
    update();
  }

  void finish(int32_t id) {
    auto it = running.find(id);
    if (it == running.end()) return;
    Exchange& x = *it->second;
    x.req.upgrade = nullptr;
    if (x.stream && x.stream->started()) {
      if (streamed.insert(id).second) session.respondStreaming(id, x.w, x.stream);
      session.endBody(id, x.w.takeBody(), x.w.failed());
      streamed.erase(id);
    } else {
      session.respond(id, x.w, x.stream ? x.stream->charge() : nullptr);
    }
    running.erase(it);
    update();
  }

  // After every change: the connection's state for shutdown, its time-out,
  // and a wake-up for the writer.
  void update() {
    bool nowBusy = !running.empty() || session.busyStreams() > 0;
    if (nowBusy != busy) {
      busy = nowBusy;
      if (!busy) {
        idleSince = Clock::now();
        restTried = false;
        // The reader kept its buffer for what the streams would still send;
        // an idle connection keeps none.
        if (readerWaits) std::vector<char>().swap(in);
      }
      if (!c->core->setState(*c, busy ? ConnState::Active : ConnState::Idle)) {
        // Shutdown has begun (or, for a new stream, the idle connection was
        // picked to make room at the cap). A stream that came after the idle
        // connections were closed ends its connection, as on HTTP/1; the
        // last answer sent, GOAWAY ends it gracefully.
        if (busy) {
          busy = false;
          gone = true;
          c->closeNow();
        } else {
          session.shutdown();
        }
      }
    }
    bool nowArriving = session.arrivingStreams() > 0;
    if (nowArriving && !arriving) arrivingSince = Clock::now();
    arriving = nowArriving;
    const bool nowBlock = session.headerBlockArriving();
    if (nowBlock && !inBlock) blockSince = Clock::now();
    inBlock = nowBlock;
    // A client that reset its stream or closed the connection: a job not
    // yet run is dropped, and a handler still writing fails its next write.
    for (auto& [id, x] : running)
      if (gone || !session.isOpen(id)) {
        if (x->gone) x->gone->store(true);
        if (x->stream) x->stream->close();
      }
    // The connection has ended: what every answer holds comes back now, not
    // when its handler is done.
    if (gone && !dropped) {
      dropped = true;
      session.dropAnswers();
    }
    // For shutdown: since when no answer being sent has moved.
    if (auto moved = session.latestPendingMove()) c->noteProgress(*moved);
    else c->writeDone();
    armDeadline();
    wake.cancel();
  }

  // How long an answer may sit; at shutdown no longer than the server waits
  // for a connection whose answers all sit.
  Clock::duration stallTimeout() const {
    const auto& cfg = c->core->cfg;
    if (!c->core->isShutting()) return cfg.writeStallTimeout;
    return std::min<Clock::duration>(cfg.writeStallTimeout, kShutdownStall);
  }

  // Idle: the read-header time-out until the first request, the idle one
  // after it. While a request is arriving: the read time-out. While an
  // answer is held back by the peer's flow control: the stall time-out from
  // when it last moved. While only handlers run: none. An idle connection
  // also wakes once kRestAfter after its last write, for the session's rest.
  //
  // The deadline moves with nearly every answer; the timer is moved only
  // when it would fire too late. Firing early, it follows the deadline.
  void armDeadline() {
    const auto& cfg = c->core->cfg;
    Clock::time_point t = Clock::time_point::max();
    if (!busy) t = idleSince + (seenRequest ? cfg.idleTimeout : std::min(cfg.readHeaderTimeout, cfg.readTimeout));
    else if (arriving) t = arrivingSince + cfg.readTimeout;
    // A header block still arriving has the time of an HTTP/1 head.
    if (inBlock) t = std::min(t, blockSince + cfg.readHeaderTimeout);
    if (busy) {
      if (auto moved = session.oldestPendingAnswer()) t = std::min(t, *moved + stallTimeout());
    }
    target = t;
    if (auto r = restAt()) t = std::min(t, *r);
    if (t == Clock::time_point::max() || (armed && deadline.expiry() <= t)) return;
    deadline.expires_at(t);
    armed = true;
    deadline.async_wait([w = this->weak_from_this()](beast::error_code ec) {
      auto self = w.lock();
      if (ec || !self) return;  // moved or cancelled: the arming that did it owns the flag
      self->armed = false;
      if (auto r = self->restAt(); r && Clock::now() >= *r) {
        self->restTried = true;  // once until the connection sends again
        self->session.rest();
      }
      if (Clock::now() < self->target) {
        self->armDeadline();
        return;
      }
      if (!self->busy) {
        // Idle for too long: GOAWAY, and the writer ends the connection.
        self->session.shutdown();
        self->wake.cancel();
        return;
      }
      const auto& cfg = self->c->core->cfg;
      const auto now = Clock::now();
      if ((self->arriving && now >= self->arrivingSince + cfg.readTimeout) ||
          (self->inBlock && now >= self->blockSince + cfg.readHeaderTimeout)) {
        self->end();
        return;
      }
      // Answers the peer lets sit: their streams are reset; the connection
      // goes on with the others.
      if (size_t n = self->session.resetStalled(now - self->stallTimeout()); n > 0)
        log::info("http: " + std::to_string(n) + " answers to " + self->c->remote +
                  " stalled; resetting their streams");
      self->update();
    });
  }

  // The socket is closed: nothing more is read or written, and every
  // answer's queue closes.
  void end() {
    gone = true;
    c->closeNow();
    update();
  }

  // When an idle connection's session is due to rest; none while busy, or
  // once tried until the connection sends again.
  std::optional<Clock::time_point> restAt() const {
    if (busy || gone || restTried) return std::nullopt;
    return std::max(idleSince, lastWrite) + kRestAfter;
  }

  std::shared_ptr<Conn<Stream>> c;
  const std::shared_ptr<AnswerBudget::Account> answers;  // the connection's part of the answer budget
  h2::Session session;
  asio::steady_timer wake;        // the writer waits on it; cancel() wakes it
  asio::steady_timer deadline;    // the connection's current time-out
  asio::steady_timer writeTimer;  // bounds each write step
  std::map<int32_t, std::unique_ptr<Exchange>> running;
  std::set<int32_t> streamed;  // running streams whose answer has begun
  std::string out;             // what the writer writes (writeH2)
  std::vector<char> in;        // what the reader reads into (readH2)
  bool readerWaits = false;    // the reader waits for input
  bool gone = false;           // the socket is closed or failed: nothing more is read or written
  bool readDone = false;       // the reader has ended
  bool busy = false;           // counted as an active connection
  bool seenRequest = false;
  bool arriving = false;
  bool inBlock = false;          // a header block is arriving
  Clock::time_point blockSince;  // since then
  bool dropped = false;          // the answers were dropped at the connection's end
  Clock::time_point idleSince = Clock::now();
  Clock::time_point lastWrite{};  // when the writer last wrote
  bool restTried = false;
  Clock::time_point arrivingSince{};
  Clock::time_point target = Clock::time_point::max();  // the current deadline
  bool armed = false;                                   // the timer waits
};

template <class Stream>
asio::awaitable<void> readH2(std::shared_ptr<H2Link<Stream>> l) {
  std::vector<char>& buf = l->in;
  while (!l->gone) {
    if (!l->c->stream.inputPending()) {
      // Idle: no buffer until input arrives. A connection with streams
      // open keeps it for what they still send, until they end (update).
      if (!l->busy) std::vector<char>().swap(buf);
      l->readerWaits = true;
      auto [wec] = co_await l->c->stream.async_wait_readable(kTuple);
      l->readerWaits = false;
      if (wec || l->gone) break;
    }
    // Records here whole go to the session from the thread's scratch, at
    // once; only one still arriving is read into the link's own buffer.
    thread_local std::array<char, 16384> scratch;
    beast::error_code nec;
    if (size_t got = l->c->stream.readNow(scratch.data(), scratch.size(), nec); got > 0 || nec) {
      if (nec) break;
      bool ok = l->session.receive(std::string_view(scratch.data(), got));
      l->update();
      if (!ok) break;
      continue;
    }
    buf.resize(16384);
    auto [ec, n] = co_await l->c->stream.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    bool ok = l->session.receive(std::string_view(buf.data(), n));
    l->update();
    if (!ok) break;  // the writer sends the GOAWAY the session queued
  }
}

// Writes what the session yields until it is done or the socket is gone,
// and waits for handlers still running before the connection ends.
template <class Stream>
asio::awaitable<void> writeH2(std::shared_ptr<H2Link<Stream>> l) {
  for (;;) {
    if (!l->gone) {
      std::string& out = l->out;
      l->session.output(out);
      if (!out.empty()) {
        // Step by step, each step bounded by the stall time-out.
        std::string_view rest = out;
        // What the socket takes at once needs no timer; records it did not
        // take whole wait in the stream for a write given no buffer.
        rest.remove_prefix(
            l->c->stream.writeNow(asio::buffer(rest.data(), std::min<size_t>(rest.size(), kWriteSlice))));
        bool queued = l->c->stream.queuedBytes() > 0;
        while ((!rest.empty() || std::exchange(queued, false)) && !l->gone) {
          // Not the stream's own timer: that one would also bound the
          // reader's next wait.
          l->writeTimer.expires_after(l->c->core->cfg.writeStallTimeout);
          l->writeTimer.async_wait([w = std::weak_ptr<H2Link<Stream>>(l)](beast::error_code ec) {
            auto self = w.lock();
            if (ec || !self) return;
            log::info("http: answer to " + self->c->remote + " stalled; closing the connection");
            self->end();
          });
          auto [ec, n] = co_await l->c->stream.async_write_some(
              asio::buffer(rest.data(), std::min<size_t>(rest.size(), kWriteSlice)), kTuple);
          l->writeTimer.cancel();
          if (ec) {
            l->end();
            break;
          }
          rest.remove_prefix(n);
        }
        // Kept for the next answers while small.
        if (out.capacity() > kKeptOutput) std::string().swap(out);
        l->lastWrite = Clock::now();
        l->restTried = false;
        l->update();
        continue;
      }
      if (l->session.done() || l->readDone) l->end();
    }
    if (l->gone && l->running.empty()) break;
    if (l->running.empty()) std::string().swap(l->out);  // nothing to answer: no buffer
    l->wake.expires_at(Clock::time_point::max());
    co_await l->wake.async_wait(kTuple);
  }
}

}  // namespace

asio::awaitable<void> serveH2(std::shared_ptr<Conn<TlsStream>> c) {
  using Stream = TlsStream;
  c->lowest().expires_never();  // the link keeps its own time-outs
  c->stream.readsBoundByCaller();
  auto l = std::make_shared<H2Link<Stream>>(c);
  c->onDrain = [w = std::weak_ptr<H2Link<Stream>>(l)] {
    if (auto l = w.lock()) {
      l->session.shutdown();
      l->update();  // the stall time-out of shutdown
    }
  };
  l->update();
  asio::co_spawn(c->ex, readH2(l), [l](std::exception_ptr) {
    l->readDone = true;
    l->wake.cancel();
  });
  auto writing = writeH2(l);
  co_await std::move(writing);
  l->deadline.cancel();
  l->writeTimer.cancel();
  c->onDrain = nullptr;
}

}  // namespace qb::http::detail
