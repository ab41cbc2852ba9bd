/*
 * Parses and formats durations counted in nanoseconds, written as an optional sign followed by
 * numbers that each carry a unit, such as "1h30m" or "1.5s". parseDuration sums each number times
 * its unit and rounds the total. formatDuration writes the inverse form, using fmtFrac to print
 * exact decimal fractions without trailing zeros.
 */
#include "core/base/duration.hpp"

#include <cstdint>

namespace qb {

std::optional<Duration> parseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the only number accepted without a unit. "+0" and "-0" pass too, since the sign
  // is removed first.
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  (void)orig;
  // Sums in long double, so fractional parts keep their precision until the final rounding to
  // whole nanoseconds.
  long double total = 0;
  while (!s.empty()) {
    // number: digits, optional fraction
    size_t i = 0;
    long double v = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      any = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        any = true;
      }
    }
    if (!any) return std::nullopt;
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return std::nullopt;
    total += v * mult;
    // The running total is checked against the int64 maximum after each term, so "300000h"
    // (1.08e18 ns) passes while "3000000h" (1.08e19 ns) fails.
    if (total > 9.2233720368547758e18L) return std::nullopt;
  }
  // Rounds half up to whole nanoseconds: "1.5ns" becomes 2.
  auto ns = static_cast<int64_t>(total + 0.5L);
  return Duration(neg ? -ns : ns);
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction removed.
std::string fmtFrac(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  while (static_cast<int>(digits.size()) <= prec) digits.insert(digits.begin(), '0');
  std::string ip = digits.substr(0, digits.size() - prec);
  std::string fp = digits.substr(digits.size() - prec);
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  return fp.empty() ? ip : ip + "." + fp;
}

}  // namespace

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negates as -(n+1)+1 through unsigned arithmetic, so the int64 minimum does not overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second only the largest unit that fits is used: 1500000 ns becomes "1.5ms".
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = fmtFrac(u, 3) + "\xC2\xB5s";
    else out = fmtFrac(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    // Seconds and their fraction are rejoined in nanoseconds. For 90.5 s, secs is 90, m is 1, s is
    // 30 and frac is 500000000, so fmtFrac(30500000000, 9) gives "30.5s" and the result is
    // "1m30.5s". A whole hour prints as "1h0m0s".
    std::string sec = fmtFrac(s * 1000000000ULL + frac, 9) + "s";
    if (h > 0) out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    else if (m > 0) out = std::to_string(m) + "m" + sec;
    else out = sec;
  }
  return neg ? "-" + out : out;
}

}  // namespace qb
