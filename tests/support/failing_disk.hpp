// A state-file writer that fails on demand, for the tests of a disk that
// fills up: hand io() to OpenStore, then switch the fault on and off from
// the test. The writer counts its calls and, while healthy, replaces the
// file as the store's own writer does. Safe from any thread; the store may
// outlive the value (what the writer reads is shared).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/base/files.hpp"
#include "core/state/store.hpp"

namespace qb::testing {

class FailingDisk {
 public:
  // The failure text of a full disk, as the store's writer words it.
  static std::string fullText(const std::string& path) {
    return "write state: write " + path + ".tmp: no space left on device";
  }

  // The store's writer over this disk, retrying every retryEvery and
  // reporting every reportEvery.
  StoreIO io(std::chrono::milliseconds retryEvery = std::chrono::milliseconds(2),
             std::chrono::milliseconds reportEvery = std::chrono::hours(1)) const {
    StoreIO io;
    io.retryEvery = retryEvery;
    io.reportEvery = reportEvery;
    io.writeFile = [s = s_](const std::string& path, const std::string& text) {
      s->calls.fetch_add(1);
      if (s->full.load()) return Status::failure(fullText(path));
      return tryReplaceFile(path, text, 0600);
    };
    return io;
  }

  void fill() { s_->full.store(true); }
  void free() { s_->full.store(false); }
  int calls() const { return s_->calls.load(); }

 private:
  struct Shared {
    std::atomic<bool> full{false};
    std::atomic<int> calls{0};
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace qb::testing
