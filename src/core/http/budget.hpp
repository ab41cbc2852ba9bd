// A budget of request memory held before a handler takes it, shared by
// every connection of a server: the read buffer of an HTTP/1 head still
// arriving, the header fields kept, and the storage of bodies.
//
// A connection charges a Lease where the memory is taken, before it grows;
// grow() refuses when the budget would be exceeded, and the connection then
// refuses the request (431 for a head, 503 for a body, on HTTP/2 on that
// stream). While it refuses, the budget warns once a minute with the limit
// and the refusals since the last warning. The lease gives its bytes back
// when it is released or destroyed, which is when the handler takes the
// request (or the head is parsed, for a read buffer). When the bytes held
// fall back to zero after a peak of at least trimAfter, onDrained runs (the
// server gives freed memory back to the system there), and so does
// onRefused at each refusal.
//
// Bodies are charged by the capacity of their storage (reserveBody,
// roomInBody): a declared length is reserved once, exactly, so that the
// bytes held are the bytes counted; a body of unknown length grows by
// doubling and is charged for what it has taken.
//
// Safe for concurrent use; leases are not (each belongs to one request).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qb::http {

class RequestBudget {
 public:
  explicit RequestBudget(size_t limit, size_t trimAfter = 8u << 20) : limit_(limit), trimAfter_(trimAfter) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  class Lease {
   public:
    Lease() = default;
    explicit Lease(RequestBudget* b) : b_(b) {}
    Lease(Lease&& o) noexcept : b_(o.b_), n_(o.n_) { o.n_ = 0; }
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release();
        b_ = o.b_;
        n_ = o.n_;
        o.n_ = 0;
      }
      return *this;
    }
    ~Lease() { release(); }

    // Adds n bytes; false (and nothing added) when the budget has no room,
    // which counts as a refusal.
    bool grow(size_t n);
    // Adds n bytes whatever the budget holds (bytes already in memory).
    void force(size_t n);
    void release();
    size_t bytes() const { return n_; }

   private:
    RequestBudget* b_ = nullptr;  // none: every grow succeeds
    size_t n_ = 0;
  };

  Lease lease() { return Lease(this); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }
  std::function<void()> onDrained;  // set before use; called from any thread
  // Called at each refusal (set before use; from any thread): while the
  // budget refuses, what the refused requests held is freed, and the
  // server gives it back to the system then too, not only once the burst
  // has drained.
  std::function<void()> onRefused;

 private:
  void give(size_t n);
  void held(size_t total);  // total bytes are held now
  void refused();
  const size_t limit_;
  const size_t trimAfter_;
  std::atomic<size_t> used_{0};
  // At least trimAfter bytes were held since the last drain. Set only when
  // that is so, so that the usual request touches nothing but used_.
  std::atomic<bool> large_{false};
  // Refusals since the last warning, and when it was written (steady clock
  // ticks; 0: never).
  std::atomic<uint64_t> refusedSince_{0};
  std::atomic<int64_t> warnedAt_{0};
};

// Makes body's storage hold at least n bytes, charged to lease for the
// storage it adds; exactly n when it grows (a declared length: reserved
// once, never doubled). False, with body and lease as they were, when the
// budget has no room.
bool reserveBody(std::string& body, RequestBudget::Lease& lease, size_t n);

// Makes room in body for more bytes of a body of unknown length: by
// doubling, but never past limit (the most the body may hold), charged as
// reserveBody. False when the budget has no room.
bool roomInBody(std::string& body, RequestBudget::Lease& lease, size_t more, size_t limit);

}  // namespace qb::http
