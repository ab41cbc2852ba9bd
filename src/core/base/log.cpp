/*
 * Turns a level, a message and attributes into one text line and hands it to the logger's sink.
 * Attr keeps every value as text, and format builds the line from the local time with milliseconds
 * and zone offset, the name from levelName, and each key and value through appendValue. The
 * default sink writes the line to descriptor 2. One process-wide logger sits in a slot guarded by
 * slotMu, and setCurrent copies its minimum into slotMin so the free functions can drop a record
 * before taking that lock.
 */
#include "core/base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/base/thread_annotations.hpp"

namespace qb::log {

// Floats as Go's %v shows them: the shortest digits that read back the same,
// in exponent form when the exponent is below -4 or at least 6 ("1e+06",
// "1.5e-05"), plainly otherwise ("1500", "0.25").
Attr::Attr(std::string k, double v) : key(std::move(k)) {
  if (std::isnan(v)) {
    value = "NaN";
    return;
  }
  if (std::isinf(v)) {
    value = v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back the same, e.g. 1500
  // becomes "1.5e+03", and its exponent decides which form is kept.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  int exp = 0;
  if (size_t e = sci.find('e'); e != std::string_view::npos) {
    // from_chars does not accept a leading "+", so that sign is skipped: "1.5e+03" gives exp 3 and
    // "1.5e-05" gives exp -5.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  }
  if (v != 0 && (exp < -4 || exp >= 6)) {
    value.assign(sci);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  value.assign(buf, r.ptr);
}

// Only the first "+" or "-" splits the name from the offset: "Warn-2" gives name "warn", offset -2
// and level 2, while a missing or partly numeric offset ("info+", "info+2x") or an unknown name
// gives Info.
Level parseLevel(std::string_view text) {
  std::string s = toLower(text);
  std::string name = s;
  int offset = 0;
  size_t pos = s.find_first_of("+-");
  if (pos != std::string::npos) {
    name = s.substr(0, pos);
    std::string_view num(s);
    num.remove_prefix(pos + 1);
    // The offset is one sign and decimal digits ("+2", "-4"), nothing else.
    if (num.empty() || num[0] < '0' || num[0] > '9') return Level::Info;
    int v = 0;
    auto r = std::from_chars(num.data(), num.data() + num.size(), v);
    if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return Level::Info;
    offset = s[pos] == '-' ? -v : v;
  }
  int base;
  if (name == "debug") base = -4;
  else if (name == "info") base = 0;
  else if (name == "warn") base = 4;
  else if (name == "error") base = 8;
  else return Level::Info;
  return static_cast<Level>(base + offset);
}

// Picks the band by value and prints the distance from that band's base with a forced sign: -6
// gives "DEBUG-2", 2 gives "INFO+2" and 9 gives "ERROR+1".
std::string levelName(Level l) {
  int v = static_cast<int>(l);
  auto str = [](const char* base, int d) {
    if (d == 0) return std::string(base);
    return fmt::format("{}{:+d}", base, d);
  };
  if (v < 0) return str("DEBUG", v + 4);
  if (v < 4) return str("INFO", v);
  if (v < 8) return str("WARN", v - 4);
  return str("ERROR", v - 8);
}

namespace {

// ASCII bytes are judged directly; other bytes are decoded as UTF-8 and quoted when invalid (or a
// literal U+FFFD), Unicode white space or not printable.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Control characters, blanks, "=" and quotes need quoting; a
      // backslash and DEL do not.
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20)) return true;
      ++i;
      continue;
    }
    size_t len;
    char32_t r = decodeRune(s, i, len);
    if (r == 0xFFFD || isSpaceRune(r) || !isPrintRune(r)) return true;
    i += len;
  }
  return false;
}

}  // namespace

void appendValue(std::string& out, std::string_view v) {
  if (needsQuoting(v)) out += quote(v);
  else out += v;
}

std::string Logger::format(std::chrono::system_clock::time_point t, Level l, std::string_view msg, const Attrs& attrs) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Whole seconds and a 0 to 999 remainder, both rounded toward the past: -1500 ms gives secs -2
  // and millis 500.
  time_t secs = static_cast<time_t>(ms / 1000);
  if (ms % 1000 < 0) --secs;
  int millis = static_cast<int>(((ms % 1000) + 1000) % 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  // tm_gmtoff counts seconds east of UTC; -16200 prints "-04:30", and zero prints "Z".
  long off = tm.tm_gmtoff;
  std::string zone;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    zone = fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
  }
  std::string out = fmt::format("time={:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{} level={} msg=",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis,
                                zone, levelName(l));
  appendValue(out, msg);
  for (const auto& a : attrs) {
    out += ' ';
    appendValue(out, a.key);
    out += '=';
    appendValue(out, a.value);
  }
  out += '\n';
  return out;
}

Logger::Logger(Level min) : min_(min) {
  sink_ = [](std::string_view line) {
    // One write per record keeps concurrent records whole; the lock guards
    // no field, only the descriptor's turn.
    static Mutex mu;
    MutexLock lock(mu);
    size_t done = 0;
    while (done < line.size()) {
      // write may accept only part of the line, so the loop resumes at done; EINTR retries, and
      // any other error drops the rest of the record.
      ssize_t n = ::write(2, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      done += static_cast<size_t>(n);
    }
  };
}

Logger::Logger(Level min, Sink sink) : min_(min), sink_(std::move(sink)) {}

void Logger::log(Level l, std::string_view msg, const Attrs& attrs) {
  if (!enabled(l)) return;
  sink_(format(std::chrono::system_clock::now(), l, msg, attrs));
}

namespace {
Mutex& slotMu() {
  static Mutex mu;
  return mu;
}
std::shared_ptr<Logger>& slot() QB_REQUIRES(slotMu()) {
  // Created on the first call, under slotMu, as an info-level logger writing to standard error.
  static std::shared_ptr<Logger> l = std::make_shared<Logger>(Level::Info);
  return l;
}
// The lowest level the logger in the slot writes; set with the slot.
std::atomic<int> slotMin{static_cast<int>(Level::Info)};
}  // namespace

std::shared_ptr<Logger> current() {
  MutexLock lock(slotMu());
  return slot();
}

void setCurrent(std::shared_ptr<Logger> l) {
  MutexLock lock(slotMu());
  // The new minimum is stored before the slot changes, both under slotMu, so enabled follows
  // whichever logger is being set.
  slotMin.store(l ? static_cast<int>(l->minLevel()) : std::numeric_limits<int>::min());
  slot() = std::move(l);
}

// A relaxed read without the lock; a record that passes this check is checked again against the
// logger's own minimum inside log.
bool enabled(Level l) { return static_cast<int>(l) >= slotMin.load(std::memory_order_relaxed); }

namespace {
void logAt(Level l, std::string_view msg, const Attrs& attrs) {
  // current() returns its own shared_ptr, so the logger stays alive through log even if setCurrent
  // replaces it meanwhile.
  if (enabled(l)) current()->log(l, msg, attrs);
}
}  // namespace

void debug(std::string_view msg, const Attrs& attrs) { logAt(Level::Debug, msg, attrs); }
void info(std::string_view msg, const Attrs& attrs) { logAt(Level::Info, msg, attrs); }
void warn(std::string_view msg, const Attrs& attrs) { logAt(Level::Warn, msg, attrs); }
void error(std::string_view msg, const Attrs& attrs) { logAt(Level::Error, msg, attrs); }

}  // namespace qb::log
