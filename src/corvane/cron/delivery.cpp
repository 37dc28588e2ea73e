/*
 * Builds the prompt text and session key for a job run, and converts between ISO-8601 text and
 * epoch milliseconds. Text is parsed by moving one cursor through it, and the resulting civil date
 * becomes a day count. Formatting goes the other way, from milliseconds to whole days and the
 * seconds left over, then to year, month and day. Both directions share the day-count helpers and
 * a division that rounds down, so instants before 1970 work too. No state is kept between calls.
 */
#include "corvane/cron/delivery.hpp"

#include <cstdio>

#include "corvane/cron/cron_expr.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::cron {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the year's end and month lengths follow
  // one formula. For 2026-02-12, y becomes 2025, doy 348 and doe 9479, which gives day 20496.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

Civil civil_from_days(std::int64_t z) {
  // Moves day 0 from 1970-01-01 to 0000-03-01, the start of a 400-year cycle of 146097 days.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds toward minus infinity, where plain division rounds toward zero: -1 by 1000 gives -1, so
// the remainder is 999 and not -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly n digits. On failure neither pos nor out changes.
bool read_digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

}  // namespace

std::string build_task_trigger_message(std::string_view job_name, std::string_view instruction,
                                       std::chrono::system_clock::time_point triggered_at) {
  std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(triggered_at.time_since_epoch())
          .count();
  TimeZone zone = TimeZone::local();
  // The zone offset is added before the split into days, so the date is the local one as well as
  // the hour.
  std::int64_t local = floor_div(ms, 1000) + zone.offset_seconds_at(ms);
  std::int64_t day = floor_div(local, 86400);
  std::int64_t secs = local - day * 86400;
  Civil c = civil_from_days(day);
  char when[32];
  std::snprintf(when, sizeof when, "%02u-%02u %02d:%02d", c.m, c.d, static_cast<int>(secs / 3600),
                static_cast<int>(secs % 3600 / 60));
  std::string out = "[定时任务] ";
  out += job_name;
  out += "\n\n触发时间：";
  out += when;
  out += "\n任务说明：";
  out += instruction;
  return out;
}

std::string execution_session_key(const CronJob& job) {
  // Trimming comes first, so a channel of blanks counts as empty and the returned target has no
  // outer spaces.
  std::string channel = util::trim(job.payload.channel.value_or(""));
  std::string target = util::trim(job.payload.to.value_or(""));
  if (job.payload.deliver && target.starts_with("web:") && (channel.empty() || channel == "web"))
    return target;
  return "cron:" + job.id;
}

std::optional<std::int64_t> parse_iso_datetime_ms(std::string_view text) {
  std::string_view s = util::trim_view(text);
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(s, pos, 4, year)) return std::nullopt;
  if (pos >= s.size() || s[pos++] != '-') return std::nullopt;
  if (!read_digits(s, pos, 2, month)) return std::nullopt;
  if (pos >= s.size() || s[pos++] != '-') return std::nullopt;
  if (!read_digits(s, pos, 2, day)) return std::nullopt;
  std::int64_t micros = 0;
  std::optional<std::int64_t> offset_s;
  // A date alone skips this block, leaving the time at 00:00:00 and the offset unset, hence local
  // midnight.
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!read_digits(s, pos, 2, hour)) return std::nullopt;
    if (pos >= s.size() || s[pos++] != ':') return std::nullopt;
    if (!read_digits(s, pos, 2, minute)) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!read_digits(s, pos, 2, second)) return std::nullopt;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        size_t start = pos;
        // The first digit is worth 100000 microseconds, so ".5" gives 500000. After six digits
        // scale is 0 and further digits are read but add nothing.
        std::int64_t scale = 100000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          if (scale > 0) micros += (s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == start) return std::nullopt;
      }
    }
    if (pos < s.size()) {
      if (s[pos] == 'Z' || s[pos] == 'z') {
        offset_s = 0;
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!read_digits(s, pos, 2, oh)) return std::nullopt;
        // The colon is optional: "+05:30" and "+0530" both give 19800 seconds.
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (!read_digits(s, pos, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_s = sign * (oh * 3600 + om * 60);
      }
    }
    // Anything left over, such as a letter where the zone would be, makes the whole text fail.
    if (pos != s.size()) return std::nullopt;
  }
  if (year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  // The month range was checked above, which keeps the index month - 1 inside this table.
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  unsigned max_day = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (static_cast<unsigned>(day) > max_day) return std::nullopt;
  std::int64_t local =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  std::int64_t ms;
  if (offset_s) {
    // Local time is UTC plus the offset, so 10:30+02:00 becomes 08:30 UTC.
    ms = (local - *offset_s) * 1000;
  } else {
    ms = TimeZone::local().local_to_ms(local);
  }
  // Digits below a millisecond are cut, not rounded: ".1239" adds 123 ms.
  return ms + micros / 1000;
}

std::string format_utc_iso(std::int64_t ms) {
  std::int64_t secs = floor_div(ms, 1000);
  // Lies in 0..999 even before 1970: for ms = -1, secs is -1 and frac 999, printed as
  // 1969-12-31T23:59:59.999000+00:00.
  std::int64_t frac = ms - secs * 1000;
  std::int64_t day = floor_div(secs, 86400);
  std::int64_t rest = secs - day * 86400;
  Civil c = civil_from_days(day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(c.y),
                c.m, c.d, static_cast<int>(rest / 3600), static_cast<int>(rest % 3600 / 60),
                static_cast<int>(rest % 60));
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac * 1000));
    out += f;
  }
  out += "+00:00";
  return out;
}

}  // namespace corvane::cron
