// A budget of request bytes held in memory before a handler takes them
// (header blocks and bodies), shared by every connection of a server.
//
// A connection charges a Lease as bytes arrive; grow() refuses when the
// budget would be exceeded, and the connection then refuses the request
// (431, 503, or on HTTP/2 the stream). The lease gives its bytes back when
// it is released or destroyed, which is when the handler takes the request.
// When the bytes held fall back to zero after a peak of at least trimAfter,
// onDrained runs (the server gives freed memory back to the system there).
//
// Safe for concurrent use; leases are not (each belongs to one request).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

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

    // Adds n bytes; false (and nothing added) when the budget has no room.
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

 private:
  void give(size_t n);
  void held(size_t total);  // total bytes are held now
  const size_t limit_;
  const size_t trimAfter_;
  std::atomic<size_t> used_{0};
  // At least trimAfter bytes were held since the last drain. Set only when
  // that is so, so that the usual request touches nothing but used_.
  std::atomic<bool> large_{false};
};

}  // namespace qb::http
