// Five-field cron expressions (minute, hour, day of month, month, day of week) and the time zones
// they are evaluated in.
//
// Syntax of a field: "*", a number, a range "a-b", a list "a,b-c", each with an optional step
// "/n" ("*/15", "1-30/2", "5/10" = from 5 to the field's end). Months take the names jan..dec,
// days of week sun..sat (case-insensitive); day of week 0 and 7 are both Sunday. The macros
// @yearly (@annually), @monthly, @weekly, @daily (@midnight) and @hourly stand for their
// five-field forms.
//
// Day rule: when both the day-of-month and the day-of-week field are restricted (neither starts
// with "*"), a day matches when either matches; otherwise both must match.
//
// Daylight-saving changes, for "fixed-time" expressions (neither the minute nor the hour field
// starts with "*"): a time skipped when the clocks go forward runs once at the moment of the
// change; a time repeated when the clocks go back runs only at its first occurrence. Other
// expressions follow real time: skipped local times do not occur, repeated ones occur twice.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::cron {

class CronExprError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A zone of the system's time-zone database.
class TimeZone {
 public:
  // The zone with this IANA name (links such as "US/Eastern" included); nullopt when unknown.
  // "" is the machine's local zone.
  static std::optional<TimeZone> find(std::string_view name);
  // The machine's zone: $TZ when it names a known zone, else /etc/localtime, else UTC.
  static TimeZone local();
  static TimeZone utc();

  std::string name() const;
  // Offset from UTC in seconds at the instant `ms` (milliseconds since the epoch).
  std::int64_t offset_seconds_at(std::int64_t ms) const;
  // The instant of a local wall-clock time given in seconds since 1970-01-01T00:00 local: a
  // repeated time gives its first occurrence, a skipped time the moment the clocks changed.
  std::int64_t local_to_ms(std::int64_t local_seconds) const;

 private:
  friend class CronExpr;
  explicit TimeZone(const void* zone) : zone_(zone) {}
  const void* zone_;  // a date::time_zone of the database, which lives for the whole process
};

bool is_known_time_zone(std::string_view name);

class CronExpr {
 public:
  // Throws CronExprError with a message that names the offending field.
  static CronExpr parse(std::string_view text);

  // Whether the local civil minute matches (month 1-12, day 1-31, weekday 0 = Sunday).
  bool matches(int year, unsigned month, unsigned day, unsigned hour, unsigned minute) const;
  // The first local minute at or after `from` and before `until` that matches (both in minutes
  // since 1970-01-01T00:00 local time); nullopt when none.
  std::optional<std::int64_t> next_local_minute(std::int64_t from, std::int64_t until) const;
  // The first instant strictly after `now_ms` whose wall-clock time in `zone` matches, within
  // kSearchYears; nullopt when there is none (an expression like "0 0 31 2 *").
  std::optional<std::int64_t> next_after(std::int64_t now_ms, const TimeZone& zone) const;

  // Neither the minute nor the hour field starts with "*" (see the daylight-saving rule above).
  bool fixed_time() const { return fixed_time_; }
  const std::string& text() const { return text_; }

  static constexpr int kSearchYears = 50;

 private:
  bool day_matches(int year, unsigned month, unsigned day, unsigned weekday) const;

  std::string text_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1..31
  std::bitset<13> months_;   // 1..12
  std::bitset<7> weekdays_;  // 0 = Sunday
  bool dom_star_ = false;
  bool dow_star_ = false;
  bool fixed_time_ = false;
};

}  // namespace corvane::cron
