// A budget of answer memory held before the socket takes it, over every
// connection of a server, with a share of its own for each connection (over
// all its HTTP/2 streams): the pieces of a streamed answer waiting for the
// connection, the piece being sent, what its handler has written of the
// next piece, and an answer sent whole until its last byte has gone.
//
// Each answer charges an AnswerCharge. A handler on the pool takes room
// before it writes (take), and waits there while the server's or its
// connection's share is full: a client that reads nothing holds at most the
// share, never more, and the handler renders nothing while it waits. What
// is already in memory (an answer made on the I/O thread) is forced in
// without waiting. The connection gives bytes back as they leave (release),
// and counts what left (sent). When the client has gone the connection
// closes the charge: its bytes come back at once, and a take waiting or to
// come fails, which the writer reports to the handler.
//
// A take that finds its connection holding nothing passes while the server
// has room for it, or holds nothing at all, so that an answer larger than a
// share still goes out piece by piece.
//
// When the bytes held fall back to zero after a peak of at least trimAfter,
// onDrained runs (the server gives freed memory back to the system there).
//
// Safe for concurrent use: the handler's thread takes, the connection's
// thread sends, releases and closes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/base/thread_annotations.hpp"

namespace qb::http {

class AnswerBudget {
 public:
  AnswerBudget(size_t limit, size_t connectionLimit, size_t trimAfter = 8u << 20)
      : limit_(limit), connectionLimit_(connectionLimit), trimAfter_(trimAfter) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // What one connection's answers hold. Made once per connection, shared by
  // the charges of its answers.
  class Account {
    friend class AnswerBudget;
    friend class AnswerCharge;
    size_t held = 0;  // guarded by the budget's mu_
  };
  std::shared_ptr<Account> account() { return std::make_shared<Account>(); }

  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }
  size_t connectionLimit() const { return connectionLimit_; }
  std::function<void()> onDrained;  // set before use; called from any thread, without the lock

 private:
  friend class AnswerCharge;
  bool fits(const Account& a, size_t n) const QB_REQUIRES(mu_);
  // After held_ changed: whether onDrained is due.
  bool changed() QB_REQUIRES(mu_);
  void drained();

  const size_t limit_;
  const size_t connectionLimit_;
  const size_t trimAfter_;
  bool large_ QB_GUARDED_BY(mu_) = false;  // trimAfter was reached since the last drain
  Mutex mu_;
  std::condition_variable cv_;             // with mu_: room was given back, or a charge closed
  size_t held_ QB_GUARDED_BY(mu_) = 0;     // the bytes of every account
  size_t waiting_ QB_GUARDED_BY(mu_) = 0;  // takes that wait
  std::atomic<size_t> used_{0};            // held_, for reading without the lock
};

// What one answer holds of the budget. Without a budget it only counts what
// was sent, and a take never waits.
class AnswerCharge {
 public:
  AnswerCharge() = default;
  AnswerCharge(AnswerBudget* budget, std::shared_ptr<AnswerBudget::Account> account)
      : b_(budget), account_(std::move(account)) {}
  AnswerCharge(const AnswerCharge&) = delete;
  AnswerCharge& operator=(const AnswerCharge&) = delete;
  ~AnswerCharge() { close(); }

  // Waits until the answer may hold n bytes more and adds them. False, with
  // nothing added, once the charge is closed (the client has gone).
  bool take(size_t n);
  // Adds n bytes without waiting: bytes already in memory.
  void force(size_t n);
  // Gives back n of the bytes held (no more than are held).
  void release(size_t n);
  // n body bytes have left for the client.
  void sent(size_t n) { sent_.fetch_add(n, std::memory_order_relaxed); }
  // The client has gone: every byte held comes back, and takes fail.
  void close();

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t sentBytes() const { return sent_.load(std::memory_order_relaxed); }

 private:
  void add(size_t n) QB_NO_THREAD_SAFETY_ANALYSIS;   // with the budget's lock
  bool give(size_t n) QB_NO_THREAD_SAFETY_ANALYSIS;  // the same; whether onDrained is due

  AnswerBudget* b_ = nullptr;
  std::shared_ptr<AnswerBudget::Account> account_;
  std::atomic<size_t> held_{0};  // changed under the budget's lock
  std::atomic<size_t> sent_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace qb::http
