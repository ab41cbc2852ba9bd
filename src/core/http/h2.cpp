#include "core/http/h2.hpp"

#include <nghttp2/nghttp2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <stdexcept>

#include "core/base/text.hpp"

namespace qb::http::h2 {

namespace {

constexpr size_t kFieldOverhead = 32;  // what HPACK adds to each field's size
constexpr int32_t kWindow = 1 << 20;   // receive window of each stream and of the connection
constexpr uint32_t kFrameSize = 16384;
// The most the library holds of a header field not yet decoded (it refuses
// a longer name and value), and so of a header block still arriving.
constexpr size_t kUndecodedField = 65536;

// The output buffers' pages held, over all sessions.
std::atomic<size_t> heldOutput{0};

size_t pageSize() {
  static const size_t n = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return n;
}

std::string_view view(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Fields that belong to one HTTP/1 connection and have no meaning here.
bool hopByHop(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
         lowerName == "transfer-encoding" || lowerName == "upgrade";
}

}  // namespace

struct Session::Stream {
  Request req;
  std::string authority;
  std::string cookies;  // the cookie fields joined with "; "
  size_t headerBytes = 0;
  size_t keptHeaderBytes = 0;  // counted in the session's arriving bytes
  RequestBudget::Lease lease;
  bool headersTooLarge = false;
  bool headersEnded = false;  // its request's header block has ended
  bool handedOut = false;
  bool answered = false;
  std::string out;  // the answer's body, or the piece being sent
  size_t outOff = 0;
  // A streamed body: the pieces its handler still writes (null once it is
  // done), and those taken from them that follow out.
  std::shared_ptr<wire::PieceQueue> pieces;
  std::deque<std::string> rest;
  // What the answer holds of the answer budget, and what of it has left.
  std::shared_ptr<AnswerCharge> charge;
  // Whether body bytes are given and not yet sent.
  bool pending() const { return !out.empty() || !rest.empty() || (pieces && !pieces->empty()); }
  // When the answer's body last moved SessionConfig::writeStallBytes, and
  // what it has moved since: a trickle below that counts as no move.
  Session::Clock::time_point moved{};
  size_t movedSince = 0;
  void markMoved(Session::Clock::time_point t) {
    moved = t;
    movedSince = 0;
  }
  bool cancelled = false;  // reset for not moving
};

// libnghttp2's callbacks, each a thin step into the session.
struct Session::Callbacks {
  static Session& self(void* p) { return *static_cast<Session*>(p); }

  static int beginHeaders(nghttp2_session*, const nghttp2_frame* f, void* p) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& s = self(p);
    auto st = std::make_unique<Stream>();
    st->lease = RequestBudget::Lease(s.cfg_.budget);
    st->headersTooLarge = s.blockRefused_;
    st->req.proto = "HTTP/2.0";
    st->req.remoteAddr = s.cfg_.remoteAddr;
    st->req.tls = s.cfg_.tls;
    st->req.trustProxy = s.cfg_.trustProxy;
    s.streams_[f->hd.stream_id] = std::move(st);
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen, const uint8_t* value,
                    size_t valuelen, uint8_t, void* p) {
    auto& s = self(p);
    Stream* st = s.find(f->hd.stream_id);
    if (!st || st->headersTooLarge || s.calm_) return 0;
    const size_t size = namelen + valuelen + kFieldOverhead;
    st->headerBytes += size;
    if (s.arrivingHeaderBytes_ + size > s.cfg_.connectionHeaderLimit) {
      // More than a client needs: the whole connection ends.
      s.calm_ = true;
      nghttp2_session_terminate_session(s.session_, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    if (st->headerBytes > s.cfg_.headerListLimit || !st->lease.grow(size)) {
      s.refuseHeaders(*st);
      return 0;
    }
    st->keptHeaderBytes += size;
    s.arrivingHeaderBytes_ += size;
    if (f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: counted, not kept
    auto n = view(name, namelen);
    auto v = view(value, valuelen);
    if (!n.empty() && n.front() == ':') {
      if (n == ":method") st->req.method = std::string(v);
      else if (n == ":path") st->req.target = std::string(v);
      else if (n == ":authority") st->authority = std::string(v);
      return 0;
    }
    if (n == "cookie") {
      // A client may split the cookie field; handlers see it whole.
      if (!st->cookies.empty()) st->cookies += "; ";
      st->cookies.append(v);
      return 0;
    }
    st->req.headers.add(wire::canonicalKey(n), std::string(v));
    return 0;
  }

  // A header block's frames as they begin: what the library may hold of it
  // undecoded is charged to the connection until the block ends.
  static int beginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* p) {
    auto& s = self(p);
    if (hd->type != NGHTTP2_HEADERS && hd->type != NGHTTP2_CONTINUATION) {
      // Only CONTINUATION may follow a block's frames: one the library
      // ignored has ended too.
      if (s.blockBytes_ > 0) s.endBlock();
      return 0;
    }
    if (hd->type == NGHTTP2_HEADERS) {
      s.endBlock();  // the block before has ended, one way or another
      if (s.opensBackwards(hd->stream_id)) return 0;
      s.blockStream_ = hd->stream_id;
    }
    s.blockBytes_ += hd->length;
    const size_t undecoded = std::min(s.blockBytes_, kUndecodedField);
    if (undecoded > s.undecoded_.bytes() && !s.undecoded_.grow(undecoded - s.undecoded_.bytes())) {
      s.blockRefused_ = true;
      if (Stream* st = s.find(hd->stream_id); st && !st->headersTooLarge) s.refuseHeaders(*st);
    }
    return 0;
  }

  static int dataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* p) {
    auto& s = self(p);
    Stream* st = s.find(id);
    if (!st || st->handedOut || st->headersTooLarge || s.calm_) return 0;
    // Charged by the storage the body takes: a declared length was reserved
    // with the head, any other body grows by doubling.
    const bool over = st->req.body.size() + len > s.cfg_.maxBodyBytes;
    if (over ? !st->lease.grow(len) : !roomInBody(st->req.body, st->lease, len, s.cfg_.maxBodyBytes)) {
      // The server holds all it may of requests not yet taken.
      std::string().swap(st->req.body);
      s.answerOwn(id, 503, "503 Service Unavailable");
      return 0;
    }
    if (over) {
      st->req.bodyTooLarge = true;
      std::string().swap(st->req.body);
      s.handOut(id, *st);
      return 0;
    }
    st->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int frameRecv(nghttp2_session*, const nghttp2_frame* f, void* p) {
    auto& s = self(p);
    bool end = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    if (f->hd.type == NGHTTP2_HEADERS) s.endBlock();
    if (s.calm_) return 0;  // the connection ends; nothing more is handed out
    Stream* st = s.find(f->hd.stream_id);
    if (st && f->hd.type == NGHTTP2_HEADERS) st->headersEnded = true;
    if (!st || st->handedOut || st->answered) return 0;
    if (st->headersTooLarge) {
      s.answerOwn(f->hd.stream_id, 431, "431 Request Header Fields Too Large");
      return 0;
    }
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // A body announced over the limit is refused before it arrives.
      auto cl = st->req.headers.find("Content-Length");
      // The library has checked that it is a number.
      uint64_t n = 0;
      const bool declared = cl && std::from_chars(cl->data(), cl->data() + cl->size(), n).ec == std::errc();
      if (declared && n > s.cfg_.maxBodyBytes) {
        st->req.bodyTooLarge = true;
        s.handOut(f->hd.stream_id, *st);
        return 0;
      }
      // One reservation for the body to come, charged now.
      if (declared && !end && !reserveBody(st->req.body, st->lease, static_cast<size_t>(n))) {
        s.answerOwn(f->hd.stream_id, 503, "503 Service Unavailable");
        return 0;
      }
    }
    if (end) s.handOut(f->hd.stream_id, *st);
    return 0;
  }

  static int frameSent(nghttp2_session* ns, const nghttp2_frame* f, void* p) {
    if (f->hd.type == NGHTTP2_RST_STREAM) self(p).resetHere(f->hd.stream_id);
    // The answer is complete while the peer is still sending (a refused
    // body): end the stream rather than read the rest.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        nghttp2_session_get_stream_remote_close(ns, f->hd.stream_id) == 0)
      nghttp2_submit_rst_stream(ns, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int streamClose(nghttp2_session*, int32_t id, uint32_t, void* p) {
    auto& s = self(p);
    if (Stream* st = s.find(id)) {
      s.dropHeaders(*st);
      s.dropAnswer(*st);  // a handler still writing stops waiting
    }
    s.streams_.erase(id);
    return 0;
  }

  static ssize_t readBody(nghttp2_session* ns, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source*, void* p) {
    Stream* st = self(p).find(id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // The next bytes: the piece being sent, then those waiting, then what
    // the handler has written since; none yet from a handler that still
    // writes: deferred until resume().
    while (st->outOff == st->out.size()) {
      if (st->charge) st->charge->release(st->out.size());  // the piece has gone
      std::string().swap(st->out);
      st->outOff = 0;
      if (!st->rest.empty()) {
        st->out = std::move(st->rest.front());
        st->rest.pop_front();
      } else if (!st->pieces) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      } else if (auto piece = st->pieces->pop()) {
        st->out = std::move(*piece);
      } else {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    size_t n = std::min(len, st->out.size() - st->outOff);
    std::memcpy(buf, st->out.data() + st->outOff, n);
    st->outOff += n;
    if (st->charge) st->charge->sent(n);
    st->movedSince += n;
    if (st->movedSince >= self(p).cfg_.writeStallBytes) st->markMoved(Clock::now());
    if (st->outOff == st->out.size() && st->rest.empty() && !st->pieces) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (st->charge) st->charge->release(st->out.size());
      std::string().swap(st->out);
      st->outOff = 0;
    }
    (void)ns;
    return static_cast<ssize_t>(n);
  }
};

size_t heldOutputBytes() { return heldOutput.load(std::memory_order_relaxed); }

// The library's allocator: malloc's, except for the output buffer made with
// the session, which gets pages of its own so that rest() can hand them
// back. It is told by its size (one frame of the largest default payload and
// the frame's header, with a little slack) while the session is being made;
// any other block, and any block after creation, comes from malloc.
struct Session::Alloc {
  static OutputPages& pages(void* u) { return *static_cast<OutputPages*>(u); }

  static bool isOutputBuffer(const OutputPages& p, size_t n) {
    return p.placing && !p.block && n > kFrameSize && n <= kFrameSize + 64;
  }

  static void* place(OutputPages& p, size_t n) {
    const size_t len = (n + pageSize() - 1) / pageSize() * pageSize();
    void* b = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (b == MAP_FAILED) return nullptr;  // from malloc then, kept for good
    p.block = b;
    p.mapped = len;
    heldOutput.fetch_add(len, std::memory_order_relaxed);
    return b;
  }

  static void unplace(OutputPages& p) {
    munmap(p.block, p.mapped);
    if (!p.rested) heldOutput.fetch_sub(p.mapped, std::memory_order_relaxed);
    p.block = nullptr;
    p.mapped = 0;
    p.rested = false;
  }

  static void* malloc(size_t n, void* u) {
    auto& p = pages(u);
    void* b = isOutputBuffer(p, n) ? place(p, n) : nullptr;
    return b ? b : std::malloc(n);
  }

  static void* calloc(size_t count, size_t size, void* u) {
    auto& p = pages(u);
    size_t n = 0;
    if (__builtin_mul_overflow(count, size, &n)) return nullptr;
    void* b = isOutputBuffer(p, n) ? place(p, n) : nullptr;  // fresh pages are zero
    return b ? b : std::calloc(count, size);
  }

  static void free(void* ptr, void* u) {
    auto& p = pages(u);
    if (ptr && ptr == p.block) return unplace(p);
    std::free(ptr);
  }

  static void* realloc(void* ptr, size_t n, void* u) {
    auto& p = pages(u);
    if (!ptr) return malloc(n, u);
    if (ptr != p.block) return std::realloc(ptr, n);
    if (n <= p.mapped) return ptr;
    // Grown past its pages (not done by the library for a server that sets
    // no frame length of its own): it moves to malloc for good.
    void* moved = std::malloc(n);
    if (!moved) return nullptr;
    std::memcpy(moved, ptr, p.mapped);
    unplace(p);
    return moved;
  }
};

Session::Session(SessionConfig cfg, RequestSink sink)
    : cfg_(std::move(cfg)), sink_(std::move(sink)), undecoded_(cfg_.budget) {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Callbacks::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &Callbacks::header);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, &Callbacks::beginFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Callbacks::dataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Callbacks::frameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Callbacks::frameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Callbacks::streamClose);

  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    throw std::bad_alloc();
  }
  // A header list as large as the limit needs this many frames of the
  // default size; the library's default of 8 would end the connection first.
  nghttp2_option_set_max_continuations(opt, cfg_.headerListLimit / kFrameSize + 8);
  // Answers' header fields go out as literals, never into a table of ours
  // (as nginx sends them): the table would hold a copy of every field
  // indexed, about 1.5 KiB per connection for as long as it stays open, and
  // what it saves on the wire is a few dozen bytes per answer.
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, 0);
  // A stream that has closed is forgotten at once rather than kept for
  // priorities that depend on it (RFC 9113 deprecates that signalling).
  nghttp2_option_set_no_closed_streams(opt, 1);
  // The library keeps a copy of this; the state it points to lives with us.
  nghttp2_mem mem{&pages_, &Alloc::malloc, &Alloc::free, &Alloc::calloc, &Alloc::realloc};
  pages_.placing = true;
  int rv = nghttp2_session_server_new3(&session_, cb, this, opt, &mem);
  pages_.placing = false;
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) throw std::bad_alloc();

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, cfg_.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(cfg_.headerListLimit)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow);
}

Session::~Session() { nghttp2_session_del(session_); }

Session::Stream* Session::find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

bool Session::receive(std::string_view data) {
  if (failed_) return false;
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (rv < 0 || calm_ || backwards_) {
    // The library has queued a GOAWAY where the error calls for one.
    failed_ = true;
  }
  // The sink may receive again: it hands out from its own list.
  std::vector<Ready> ready;
  ready.swap(ready_);
  for (auto& r : ready) {
    handing_ = std::move(r.lease);
    sink_(r.id, std::move(r.req));
    handing_.release();
  }
  ready.clear();
  if (ready_.empty()) ready_.swap(ready);  // its memory serves the next receive
  return !failed_;
}

std::string Session::output(size_t maxChunk) {
  std::string out;
  output(out, maxChunk);
  return out;
}

void Session::output(std::string& out, size_t maxChunk) {
  out.clear();
  pages_.drained = false;
  if (pages_.rested) {
    // The library writes into the buffer again: its pages come back.
    pages_.rested = false;
    heldOutput.fetch_add(pages_.mapped, std::memory_order_relaxed);
  }
  while (out.size() < maxChunk) {
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &p);
    if (n < 0) {
      failed_ = true;
      break;
    }
    if (n == 0) {
      pages_.drained = true;
      break;
    }
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
}

void Session::dropHeaders(Stream& s) {
  arrivingHeaderBytes_ -= s.keptHeaderBytes;
  s.keptHeaderBytes = 0;
}

void Session::refuseHeaders(Stream& s) {
  // Kept no further; the stream is answered 431 when the block ends.
  s.headersTooLarge = true;
  s.req.headers = Headers();
  s.cookies.clear();
  dropHeaders(s);
}

void Session::endBlock() {
  undecoded_.release();
  blockBytes_ = 0;
  blockRefused_ = false;
}

void Session::handOut(int32_t id, Stream& s) {
  s.handedOut = true;
  dropHeaders(s);
  Request& r = s.req;
  auto target = wire::parseTarget(r.target, r.method);
  std::optional<std::string> path;
  if (target) path = pathUnescape(target->rawPath);
  if (!target || !path) {
    answerOwn(id, 400, "400 Bad Request");
    return;
  }
  r.rawPath = std::move(target->rawPath);
  r.rawQuery = std::move(target->rawQuery);
  r.path = std::move(*path);
  // The authority pseudo-field stands for Host; a Host field serves when it
  // is missing.
  r.host = !s.authority.empty() ? s.authority : r.headers.get("Host");
  if (!s.cookies.empty()) r.headers.add("Cookie", std::move(s.cookies));
  awaiting_.insert(id);
  ready_.push_back({id, std::move(r), std::move(s.lease)});
}

void Session::answerOwn(int32_t id, int status, std::string_view text) {
  Stream* st = find(id);
  if (!st) return;
  st->handedOut = true;
  dropHeaders(*st);
  st->lease.release();
  wire::BufferedWriter w(st->req.method == "HEAD");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  w.write(text);
  submit(id, *st, w);
}

void Session::respond(int32_t id, wire::BufferedWriter& w, std::shared_ptr<AnswerCharge> charge) {
  if (!awaiting_.erase(id)) return;
  Stream* st = find(id);
  if (!st || st->answered) return;
  st->charge = std::move(charge);
  submit(id, *st, w);
}

void Session::respondStreaming(int32_t id, const wire::BufferedWriter& w, std::shared_ptr<wire::PieceQueue> pieces) {
  if (!awaiting_.erase(id)) return;
  Stream* st = find(id);
  if (!st || st->answered) return;
  st->charge = pieces->charge();
  st->pieces = std::move(pieces);
  // Only what is fixed with the status is read: the handler still writes.
  submit(id, *st, const_cast<wire::BufferedWriter&>(w), true);
}

void Session::resume(int32_t id) {
  Stream* st = find(id);
  if (!st || !st->pieces) return;
  wake(id, *st);
}

void Session::wake(int32_t id, Stream& st) {
  // Counted from when the body had gone out: waiting for the handler is no
  // stall.
  if (st.out.size() == st.outOff && st.rest.empty()) st.markMoved(Clock::now());
  // Not deferred (the window holds it back): the library asks again anyway.
  nghttp2_session_resume_data(session_, id);
}

void Session::endBody(int32_t id, std::string rest, bool failed) {
  Stream* st = find(id);
  if (!st || !st->pieces) return;
  if (failed) {
    dropAnswer(*st);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  // Nothing more comes: what waits in the queue follows as it is.
  while (auto piece = st->pieces->pop()) st->rest.push_back(std::move(*piece));
  if (!rest.empty()) st->rest.push_back(std::move(rest));
  st->pieces = nullptr;
  // The stream may wait for a piece that never comes: wake it for the rest,
  // or for the end alone.
  wake(id, *st);
}

namespace {

// The fields of one answer as HTTP/2 sends them, made in buffers that each
// thread keeps from answer to answer: names in lower case, values where
// they lie (in the writer or its block) or, for those made here, copied.
// The library copies all of it before submitting returns.
struct AnswerNv {
  wire::AnswerFields fields;
  std::string text;  // the lower-case names and the copied values
  struct Item {
    size_t name, nameLen;
    const char* value;  // null: in text at valueAt
    size_t valueAt, valueLen;
  };
  std::vector<Item> items;
  std::vector<nghttp2_nv> nva;

  void add(std::string_view k, std::string_view v, bool copy) {
    const size_t at = text.size();
    text.resize(at + k.size());
    std::transform(k.begin(), k.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (hopByHop(std::string_view(text).substr(at))) {
      text.resize(at);
      return;
    }
    Item item{at, k.size(), copy ? nullptr : v.data(), text.size(), v.size()};
    if (copy) text.append(v);
    items.push_back(item);
  }
  // The list for the library; text no longer changes.
  const std::vector<nghttp2_nv>& list() {
    nva.clear();
    auto* base = reinterpret_cast<uint8_t*>(text.data());
    for (const auto& i : items) {
      auto* value = i.value ? reinterpret_cast<uint8_t*>(const_cast<char*>(i.value)) : base + i.valueAt;
      nva.push_back({base + i.name, value, i.nameLen, i.valueLen, NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
  }
};

}  // namespace

void Session::submit(int32_t id, Stream& s, wire::BufferedWriter& w, bool streamed) {
  s.answered = true;
  const int status = w.status() ? w.status() : 200;
  thread_local AnswerNv a;
  wire::collectFields(w, a.fields);
  a.text.clear();
  a.items.clear();
  char code[16];
  auto [end, ec] = std::to_chars(code, code + sizeof code, status);
  a.add(":status", std::string_view(code, static_cast<size_t>(end - code)), true);
  for (const auto& [k, v] : a.fields.fields) a.add(k, v, false);
  auto made = [](std::string_view k, std::string_view v) { a.add(k, v, true); };
  if (streamed) {
    // No length: the body ends with the stream.
    if (!a.fields.hasDate)
      made("Date", wire::formatHTTPDate(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
    if (!a.fields.hasType) made("Content-Type", "text/plain; charset=utf-8");
  } else {
    wire::addDerivedFields(w, a.fields, std::chrono::system_clock::now(), made);
  }
  const auto& nva = a.list();

  nghttp2_data_provider body{};
  body.read_callback = &Callbacks::readBody;
  const bool withBody = streamed || (wire::bodyAllowed(status) && !w.head() && !w.body().empty());
  if (withBody && !streamed) s.out = w.takeBody();
  if (!s.charge) {
    // Made whole on the I/O thread: in memory already, forced in.
    s.charge = std::make_shared<AnswerCharge>(cfg_.answers, cfg_.answerAccount);
    s.charge->force(s.out.size());
  }
  s.markMoved(Clock::now());
  nghttp2_submit_response(session_, id, nva.data(), nva.size(), withBody ? &body : nullptr);
}

void Session::shutdown() {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

RequestBudget::Lease Session::takeLease() { return std::move(handing_); }

std::optional<Session::Clock::time_point> Session::oldestPendingAnswer() const {
  std::optional<Clock::time_point> oldest;
  for (const auto& [id, st] : streams_)
    if (st->answered && !st->cancelled && st->pending() && (!oldest || st->moved < *oldest)) oldest = st->moved;
  return oldest;
}

std::optional<Session::Clock::time_point> Session::latestPendingMove() const {
  std::optional<Clock::time_point> latest;
  for (const auto& [id, st] : streams_)
    if (st->answered && !st->cancelled && st->pending() && (!latest || st->moved > *latest)) latest = st->moved;
  return latest;
}

size_t Session::resetStalled(Clock::time_point before) {
  size_t n = 0;
  for (const auto& [id, st] : streams_) {
    if (!st->answered || st->cancelled || !st->pending() || st->moved >= before) continue;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    st->cancelled = true;
    dropAnswer(*st);
    ++n;
  }
  return n;
}

void Session::dropAnswer(Stream& s) {
  if (s.pieces) s.pieces->close();
  s.pieces = nullptr;
  s.rest.clear();
  std::string().swap(s.out);
  s.outOff = 0;
  if (s.charge) s.charge->close();
}

void Session::dropAnswers() {
  for (auto& [id, st] : streams_) dropAnswer(*st);
}

bool Session::headerBlockArriving() const {
  if (blockBytes_ == 0) return false;
  // A block the library ignores (a refused stream) makes no stream here.
  auto it = streams_.find(blockStream_);
  return it != streams_.end() && !it->second->headersEnded;
}

bool Session::opensBackwards(int32_t id) {
  if (id <= 0 || (id & 1) == 0) return false;  // not a stream the peer opens
  if (id > highestStream_) {
    highestStream_ = id;
    return false;
  }
  if (id == highestStream_ || find(id) || nghttp2_session_find_stream(session_, id) || resetHere_.count(id))
    return false;
  backwards_ = true;
  nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
  return true;
}

void Session::resetHere(int32_t id) {
  // The latest few: a peer learns of a reset within a round trip.
  constexpr size_t kKept = 1024;
  resetHere_.insert(id);
  if (resetHere_.size() > kKept) resetHere_.erase(resetHere_.begin());
}

size_t Session::busyStreams() const {
  size_t n = streams_.size();
  for (int32_t id : awaiting_)
    if (!streams_.count(id)) ++n;
  return n;
}

size_t Session::arrivingStreams() const {
  return static_cast<size_t>(
      std::count_if(streams_.begin(), streams_.end(), [](const auto& e) { return !e.second->handedOut; }));
}

bool Session::rest() {
  if (ready_.empty()) std::vector<Ready>().swap(ready_);
  if (!pages_.block || pages_.rested || !pages_.drained || nghttp2_session_want_write(session_)) return false;
  // Between frames nothing in the buffer is read again: the next frame is
  // packed from its start.
  if (cfg_.poisonAtRest) std::memset(pages_.block, 0xA5, pages_.mapped);
  else if (madvise(pages_.block, pages_.mapped, MADV_DONTNEED) != 0) return false;
  pages_.rested = true;
  heldOutput.fetch_sub(pages_.mapped, std::memory_order_relaxed);
  return true;
}

size_t Session::residentOutputBytes() const {
  if (!pages_.block) return 0;
  std::vector<unsigned char> in(pages_.mapped / pageSize());
  if (mincore(pages_.block, pages_.mapped, in.data()) != 0) return pages_.mapped;
  return static_cast<size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; })) * pageSize();
}

bool Session::done() const {
  if (!awaiting_.empty()) return false;
  return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
}

}  // namespace qb::http::h2
