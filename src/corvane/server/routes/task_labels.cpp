/*
 * Turns a schedule into a short Chinese label and an ISO time into epoch milliseconds. For labels,
 * schedule_label chooses by kind and leaves the wording of intervals and cron expressions to
 * helpers; what can't be phrased falls back to the raw expression or the kind itself. The time
 * parser is separate from this and reads a time without an offset in the server's local zone.
 */
#include "corvane/server/routes/task_labels.hpp"

#include <chrono>
#include <ctime>

#include "corvane/util/strings.hpp"
#include "corvane/util/time.hpp"

namespace corvane::server::routes {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Strips leading zeros before padding, so "007" and "7" both give "07", and "00" stays "00".
std::string two_digits(std::string_view s) {
  std::string v(s);
  while (v.size() > 1 && v[0] == '0') v.erase(0, 1);
  return v.size() < 2 ? "0" + v : v;
}

// Takes the largest unit that divides the interval exactly, so nothing is rounded: 5400000 ms is
// not a whole number of hours and becomes 90 minutes.
std::string every_label(std::int64_t ms) {
  if (ms % 3600000 == 0) return "每 " + std::to_string(ms / 3600000) + " 小时";
  if (ms % 60000 == 0) return "每 " + std::to_string(ms / 60000) + " 分钟";
  if (ms % 1000 == 0) return "每 " + std::to_string(ms / 1000) + " 秒";
  return "每 " + std::to_string(ms) + " 毫秒";
}

std::string cron_label(const std::string& expr, const std::optional<std::string>& tz) {
  std::string suffix = tz && !tz->empty() ? " (" + *tz + ")" : "";
  std::vector<std::string> fields;
  for (auto& f : util::split(util::collapse_unicode_space(expr), " "))
    if (!f.empty()) fields.push_back(f);
  if (fields.size() == 5 && all_digits(fields[0]) && all_digits(fields[1]) && fields[2] == "*" &&
      fields[3] == "*") {
    std::string time = two_digits(fields[1]) + ":" + two_digits(fields[0]);
    // Sunday appears at both ends because cron accepts 0 and 7 for it.
    static const char* const days[] = {"每周日", "每周一", "每周二", "每周三",
                                       "每周四", "每周五", "每周六", "每周日"};
    const std::string& wd = fields[4];
    if (wd == "*") return "每天 " + time + suffix;
    if (wd == "1-5") return "工作日 " + time + suffix;
    if (wd.size() == 1 && wd[0] >= '0' && wd[0] <= '7')
      return std::string(days[wd[0] - '0']) + " " + time + suffix;
  }
  return "cron: " + expr + suffix;
}

}  // namespace

std::string schedule_label(const cron::CronSchedule& s) {
  // Each kind needs its own field as well; an "every" without an interval falls through to the
  // bare kind at the end.
  if (s.kind == "every" && s.every_ms) return every_label(*s.every_ms);
  if (s.kind == "cron" && s.expr && !s.expr->empty()) return cron_label(*s.expr, s.tz);
  if (s.kind == "at" && s.at_ms) {
    auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(*s.at_ms));
    return "单次: " + util::utc_timestamp(when);
  }
  return s.kind;
}

std::optional<std::int64_t> parse_local_iso(std::string_view raw) {
  std::string text = util::trim(raw);
  auto instant = util::parse_iso_instant(text);
  if (!instant) return std::nullopt;
  using namespace std::chrono;
  // An offset ("Z", "+08:00", "-0500") follows the time part; a date alone has none.
  bool has_offset = false;
  if (text.size() > 10) {
    // Skips the ten characters of the date, whose hyphens would otherwise be taken for a negative
    // offset.
    std::string_view time_part = std::string_view(text).substr(10);
    has_offset = time_part.back() == 'Z' || time_part.back() == 'z' ||
                 time_part.find_first_of("+-") != std::string_view::npos;
  }
  if (has_offset) return duration_cast<milliseconds>(instant->time_since_epoch()).count();
  // Read as UTC above: the same wall-clock reading in the local zone.
  auto secs = time_point_cast<seconds>(*instant);
  // The cast rounds toward zero, which is upward before 1970. Stepping back keeps the fraction
  // positive: -1500 ms becomes -2 s plus 500 ms.
  if (secs > *instant) secs -= seconds(1);
  auto fraction = duration_cast<milliseconds>(*instant - secs);
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::nullopt;
  // Lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  std::time_t local = std::mktime(&tm);
  if (local == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(local) * 1000 + fraction.count();
}

}  // namespace corvane::server::routes
