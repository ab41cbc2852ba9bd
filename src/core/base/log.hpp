// The process logger: one text record per line on standard error,
// "time=... level=INFO msg=... key=value ...", one write per record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/duration.hpp"

namespace qb::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key=value attribute. The value is kept as text; quoting happens when
// the record is written.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Attr(std::string k, T v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, double v);
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)), value(formatDuration(std::chrono::duration_cast<Duration>(d))) {}
};

using Attrs = std::vector<Attr>;

// Reads a level text: debug, info, warn, error in any case, with an optional
// signed offset ("info+2"); anything else is info.
Level parseLevel(std::string_view text);
std::string levelName(Level l);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Writes to standard error.
  explicit Logger(Level min = Level::Info);
  // Writes each finished line (with its newline) to sink; for tests.
  Logger(Level min, Sink sink);

  bool enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(min_); }
  void log(Level l, std::string_view msg, const Attrs& attrs = {});
  Level minLevel() const { return min_; }

  // Formats one record without writing it.
  static std::string format(std::chrono::system_clock::time_point t, Level l, std::string_view msg, const Attrs& attrs);

 private:
  Level min_;
  Sink sink_;
};

// The process-wide logger (a default info-level logger until replaced).
std::shared_ptr<Logger> current();
void setCurrent(std::shared_ptr<Logger> l);
// Whether the process-wide logger writes records of level l: current()'s
// answer without taking the logger, for checks made on every request.
bool enabled(Level l);

void debug(std::string_view msg, const Attrs& attrs = {});
void info(std::string_view msg, const Attrs& attrs = {});
void warn(std::string_view msg, const Attrs& attrs = {});
void error(std::string_view msg, const Attrs& attrs = {});

// Appends a key or value, quoted when it is empty or holds a blank, "=", a
// quote or a character that does not print.
void appendValue(std::string& out, std::string_view v);

}  // namespace qb::log
