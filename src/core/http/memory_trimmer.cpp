// The memory trimmer of memory_trimmer.hpp.
#include "core/http/memory_trimmer.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

namespace qb::http::detail {

std::function<void()> Trimmer::hook(const std::shared_ptr<Trimmer>& t) {
  // Holds the trimmer weakly, so a hook called after the trimmer is gone does nothing.
  return [w = std::weak_ptr<Trimmer>(t)] {
    if (auto self = w.lock()) self->request();
  };
}

std::function<void(size_t)> Trimmer::closedHook(const std::shared_ptr<Trimmer>& t) {
  return [w = std::weak_ptr<Trimmer>(t)](size_t open) {
    auto self = w.lock();
    if (!self) return;
    size_t p = self->peak.load(std::memory_order_relaxed);
    // Raises peak to open + 1, the count before this connection ended; with peak 100 and open 50,
    // 100 >= kBurst and 50 <= 50, so peak resets to 50 and a trim is asked for, and the strong
    // exchange lets only one thread win that reset.
    while (open + 1 > p && !self->peak.compare_exchange_weak(p, open + 1, std::memory_order_relaxed)) {
    }
    p = std::max(p, open + 1);
    if (p >= kBurst && open <= p / 2 && self->peak.compare_exchange_strong(p, open, std::memory_order_relaxed))
      self->request();
  };
}

void Trimmer::request() {
  // Only the first caller arms; the timer is touched only on its own loop, hence the post.
  if (armed.exchange(true)) return;
  boost::asio::post(timer.get_executor(), [this] {
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([this](const boost::beast::error_code& ec) {
      armed = false;
      if (!ec) ::malloc_trim(0);
    });
  });
}

}  // namespace qb::http::detail
