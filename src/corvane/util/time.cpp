/*
 * Converts between system_clock time points and ISO 8601 text, with microseconds as the finest
 * unit. Parsing moves one position through the text: the small readers advance it only on success,
 * and an instant is returned only if the whole text was consumed. The text utc_timestamp writes
 * for a four-digit year can be read back by parse_iso_instant. Text from local_timestamp carries
 * no offset, so the parser would take it as UTC.
 */
#include "corvane/util/time.hpp"

#include <cstdio>
#include <ctime>

namespace corvane::util {
namespace {

// Reads exactly `digits` decimal digits at `pos`.
bool read_number(std::string_view text, size_t& pos, size_t digits, int& out) {
  // Checking the length first keeps the loop inside the text. On failure pos and out stay as they
  // were.
  if (pos + digits > text.size()) return false;
  int value = 0;
  for (size_t i = 0; i < digits; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += digits;
  out = value;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(when.time_since_epoch());
  // Rounds down, not toward zero, so the time within the day is never negative. One microsecond
  // before 1970 gives day -1 and 86399999999 microseconds, printed as 1969-12-31T23:59:59.999999.
  auto days = floor<std::chrono::days>(micros);
  year_month_day ymd{sys_days(days)};
  auto in_day = micros - days;
  long long total = in_day.count();
  long long frac = total % 1000000;
  long long secs = total / 1000000;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), secs / 3600, secs / 60 % 60,
                        secs % 60);
  std::string out(buf, static_cast<size_t>(n));
  // Leaving out a zero fraction keeps text order intact, because the "+" that then follows the
  // seconds sorts before ".".
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06lld", frac);
    out += f;
  }
  out += "+00:00";
  return out;
}

std::optional<std::chrono::system_clock::time_point> parse_iso_instant(std::string_view text) {
  using namespace std::chrono;
  size_t pos = 0;
  int y = 0, mo = 0, d = 0;
  if (!read_number(text, pos, 4, y) || !expect(text, pos, '-') || !read_number(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_number(text, pos, 2, d))
    return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Catches dates that have the right shape but do not exist, such as 2026-02-30.
  if (!ymd.ok()) return std::nullopt;
  microseconds offset_in_day{0};
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') return std::nullopt;
    ++pos;
    int h = 0, mi = 0, s = 0;
    if (!read_number(text, pos, 2, h) || !expect(text, pos, ':') || !read_number(text, pos, 2, mi))
      return std::nullopt;
    long long micro = 0;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!read_number(text, pos, 2, s)) return std::nullopt;
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        size_t start = pos;
        long long scale = 100000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          // The first digit counts 100000 microseconds, so ".5" adds 500000. After six digits
          // scale is 0, so further digits are accepted but add nothing.
          micro += (text[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        // A separator with no digit after it is refused.
        if (pos == start) return std::nullopt;
      }
    }
    // Hour 24 and second 60 are refused, so a leap second cannot be read.
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    offset_in_day = hours(h) + minutes(mi) + seconds(s) + microseconds(micro);
    if (pos < text.size()) {
      char sign = text[pos];
      if ((sign == 'Z' || sign == 'z') && pos + 1 == text.size()) {
        ++pos;
      } else if (sign == '+' || sign == '-') {
        ++pos;
        int oh = 0, om = 0;
        if (!read_number(text, pos, 2, oh)) return std::nullopt;
        // The colon is optional, so "+0200" works like "+02:00", but the minutes are required.
        if (pos < text.size() && text[pos] == ':') ++pos;
        if (!read_number(text, pos, 2, om) || oh > 23 || om > 59) return std::nullopt;
        auto offset = hours(oh) + minutes(om);
        // Local time minus its offset is UTC: 08:30+02:00 becomes 06:30. The result may fall below
        // zero or past 24 hours, and adding it to the date below then moves into the neighbouring
        // day.
        offset_in_day -= sign == '+' ? offset : -offset;
      } else {
        return std::nullopt;
      }
    }
  }
  // Refuses anything left over after a complete offset.
  if (pos != text.size()) return std::nullopt;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(sys_days(ymd).time_since_epoch() + offset_in_day));
}

std::string local_timestamp(std::chrono::system_clock::time_point when) {
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  // Division rounds toward zero, so times before 1970 can leave a negative remainder. Borrowing a
  // second fixes it: -1 microsecond becomes second -1 with fraction 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06ld", frac);
    out += f;
  }
  return out;
}

}  // namespace corvane::util
