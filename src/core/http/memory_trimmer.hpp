// The server's memory trimmer, which hands freed heap memory back to the
// system once a burst of connections, or of large requests or answers, has
// passed.
//
// Internal to src/core/http: the server makes one at construction and hands
// its hooks to the shared state and the budgets. The hooks may be called
// from any thread and hold the trimmer weakly; the timer lives on the
// acceptor's loop, where the trim itself runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qb::http::detail {

// Gives memory freed after a burst of connections back to the system, a
// second after the last connection ended or after the open connections fell
// to half a peak of at least kBurst: glibc keeps freed chunks inside the
// heap otherwise. Each trim waits for a new peak, so a steady load trims
// nothing and an idle server arms no timer.
struct Trimmer {
  static constexpr size_t kBurst = 64;

  explicit Trimmer(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
  boost::asio::steady_timer timer;  // on the acceptor's loop
  std::atomic<bool> armed{false};
  std::atomic<size_t> peak{0};  // the most connections open since the last trim

  // A call asks for a trim.
  static std::function<void()> hook(const std::shared_ptr<Trimmer>& t);

  // From the connections' threads: open is what remains after one ended.
  static std::function<void(size_t)> closedHook(const std::shared_ptr<Trimmer>& t);

  // Arms the timer unless it is armed already; from any thread.
  void request();
};

}  // namespace qb::http::detail
