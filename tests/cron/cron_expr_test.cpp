// Cron expressions: parsing, the day rule, names, steps, and next runs across daylight-saving
// changes in real zones.
#include "corvane/cron/cron_expr.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/cron/delivery.hpp"

namespace corvane::cron {
namespace {

std::int64_t utc(const char* iso) {
  auto ms = parse_iso_datetime_ms(std::string(iso) + "Z");
  EXPECT_TRUE(ms) << iso;
  return ms.value_or(0);
}

struct NextCase {
  const char* expr;
  const char* tz;
  const char* now;                  // UTC
  std::optional<const char*> next;  // UTC; nullopt: never
};

TEST(CronExpr, NextRunTable) {
  const NextCase cases[] = {
      // Plain fields, steps, lists, names.
      {"*/15 * * * *", "UTC", "2026-01-01T00:07:30", "2026-01-01T00:15:00"},
      {"0 0 * * *", "UTC", "2026-01-01T00:00:00", "2026-01-02T00:00:00"},  // strictly after now
      {"5/20 * * * *", "UTC", "2026-01-01T00:26:00", "2026-01-01T00:45:00"},
      {"1,3-4 12 * * *", "UTC", "2026-01-01T12:01:00", "2026-01-01T12:03:00"},
      {"0 9 * jan-mar MON-fri", "UTC", "2026-03-31T10:00:00", "2027-01-01T09:00:00"},
      {"0 0 * * 7", "UTC", "2026-01-01T00:00:00", "2026-01-04T00:00:00"},  // 7 is Sunday
      {"0 0 * * sun", "UTC", "2026-01-01T00:00:00", "2026-01-04T00:00:00"},
      {"@hourly", "UTC", "2026-01-01T00:00:30", "2026-01-01T01:00:00"},
      {"0 12 29 2 *", "UTC", "2026-01-01T00:00:00", "2028-02-29T12:00:00"},
      {"0 0 31 2 *", "UTC", "2026-01-01T00:00:00", std::nullopt},
      {"0 0 31 4,6,9,11 *", "UTC", "2026-01-01T00:00:00", std::nullopt},
      // Both day fields restricted: either matches (the 13th, or a Friday).
      {"0 0 13 * 5", "UTC", "2026-01-01T00:00:00", "2026-01-02T00:00:00"},
      // One of them starts with "*": both must match (1st/11th/21st/31st that is a Monday).
      {"0 0 */10 * 1", "UTC", "2026-01-01T00:00:00", "2026-05-11T00:00:00"},
      // A zone without daylight saving.
      {"0 9 * * *", "Asia/Shanghai", "2026-01-01T00:00:00", "2026-01-01T01:00:00"},
      // Berlin, clocks forward on 2026-03-29 at 02:00 local (01:00Z): a skipped fixed time runs
      // at the change, then on the next day as usual.
      {"30 2 * * *", "Europe/Berlin", "2026-03-28T12:00:00", "2026-03-29T01:00:00"},
      {"30 2 * * *", "Europe/Berlin", "2026-03-29T00:59:59.999", "2026-03-29T01:00:00"},
      {"30 2 * * *", "Europe/Berlin", "2026-03-29T01:00:00", "2026-03-30T00:30:00"},
      // ... while a wildcard expression simply has no local 02:xx that day.
      {"*/30 * * * *", "Europe/Berlin", "2026-03-29T00:45:00", "2026-03-29T01:00:00"},
      {"*/30 * * * *", "Europe/Berlin", "2026-03-29T01:00:00", "2026-03-29T01:30:00"},
      // Berlin, clocks back on 2026-10-25 at 03:00 CEST (01:00Z): a repeated fixed time runs
      // once, at its first occurrence.
      {"30 2 * * *", "Europe/Berlin", "2026-10-24T12:00:00", "2026-10-25T00:30:00"},
      {"30 2 * * *", "Europe/Berlin", "2026-10-25T00:30:00", "2026-10-26T01:30:00"},
      {"30 2 * * *", "Europe/Berlin", "2026-10-25T01:10:00", "2026-10-26T01:30:00"},
      // ... and an hourly wildcard runs in real time through both passes of the hour.
      {"0 * * * *", "Europe/Berlin", "2026-10-25T00:30:00", "2026-10-25T01:00:00"},
      {"0 * * * *", "Europe/Berlin", "2026-10-25T01:00:00", "2026-10-25T02:00:00"},
      // New York: forward on 2026-03-08 at 02:00 EST (07:00Z), back on 2026-11-01 at 02:00 EDT
      // (06:00Z).
      {"0 2 * * *", "America/New_York", "2026-03-07T12:00:00", "2026-03-08T07:00:00"},
      {"0 2 * * *", "America/New_York", "2026-03-08T07:00:00", "2026-03-09T06:00:00"},
      {"30 1 * * *", "America/New_York", "2026-10-31T12:00:00", "2026-11-01T05:30:00"},
      {"30 1 * * *", "America/New_York", "2026-11-01T05:30:00", "2026-11-02T06:30:00"},
      {"30 1 * * *", "US/Eastern", "2026-11-01T05:30:00", "2026-11-02T06:30:00"},  // a link
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " in " + c.tz + " after " + c.now);
    auto zone = TimeZone::find(c.tz);
    ASSERT_TRUE(zone);
    CronExpr expr = CronExpr::parse(c.expr);
    auto next = expr.next_after(utc(c.now), *zone);
    if (!c.next) {
      EXPECT_FALSE(next) << format_utc_iso(*next);
    } else {
      ASSERT_TRUE(next);
      EXPECT_EQ(format_utc_iso(*next), format_utc_iso(utc(*c.next)));
    }
  }
}

TEST(CronExpr, RefusesMalformedExpressionsNamingTheField) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "expected 5 fields"},
      {"* * * *", "expected 5 fields"},
      {"* * * * * *", "expected 5 fields"},
      {"60 * * * *", "minute field"},
      {"* 24 * * *", "hour field"},
      {"* * 0 * *", "day of month field"},
      {"* * 32 * *", "day of month field"},
      {"* * * 13 *", "month field"},
      {"* * * foo *", "unknown value 'foo'"},
      {"* * * * 8", "day of week field"},
      {"*/0 * * * *", "step must be a positive number"},
      {"*/ * * * *", "step must be a positive number"},
      {"5-1 * * * *", "range start after its end"},
      {"a * * * *", "unknown value 'a'"},
      {"1,,2 * * * *", "empty list item"},
      {"-1 * * * *", "minute field"},
      {"1- * * * *", "missing value"},
      {"99999999999 * * * *", "out of range"},
      {"@reboot", "unknown macro"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      CronExpr::parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const CronExprError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(CronExpr, MatchesCivilMinutes) {
  CronExpr weekdays_at_nine = CronExpr::parse("0 9 * * 1-5");
  EXPECT_TRUE(weekdays_at_nine.matches(2026, 1, 2, 9, 0));    // Friday
  EXPECT_FALSE(weekdays_at_nine.matches(2026, 1, 3, 9, 0));   // Saturday
  EXPECT_FALSE(weekdays_at_nine.matches(2026, 1, 2, 9, 1));   // wrong minute
  EXPECT_FALSE(weekdays_at_nine.matches(2026, 2, 30, 9, 0));  // no such date
  EXPECT_TRUE(weekdays_at_nine.fixed_time());
  EXPECT_FALSE(CronExpr::parse("*/5 9 * * *").fixed_time());
  EXPECT_FALSE(CronExpr::parse("0 * * * *").fixed_time());
}

TEST(TimeZones, KnownNamesAndLocalTimes) {
  EXPECT_TRUE(is_known_time_zone("Europe/Berlin"));
  EXPECT_TRUE(is_known_time_zone("US/Eastern"));
  EXPECT_FALSE(is_known_time_zone("Mars/Olympus"));
  EXPECT_FALSE(is_known_time_zone("../../etc/passwd"));
  EXPECT_FALSE(is_known_time_zone(""));
  auto berlin = TimeZone::find("Europe/Berlin");
  ASSERT_TRUE(berlin);
  EXPECT_EQ(berlin->offset_seconds_at(utc("2026-01-15T00:00:00")), 3600);
  EXPECT_EQ(berlin->offset_seconds_at(utc("2026-07-15T00:00:00")), 7200);
  // 2026-10-25 02:30 local happens twice: the first occurrence (CEST) counts.
  std::int64_t repeated = (utc("2026-10-25T02:30:00") / 1000);
  EXPECT_EQ(format_utc_iso(berlin->local_to_ms(repeated)), "2026-10-25T00:30:00+00:00");
  // 2026-03-29 02:30 local never happens: the moment the clocks changed.
  std::int64_t skipped = (utc("2026-03-29T02:30:00") / 1000);
  EXPECT_EQ(format_utc_iso(berlin->local_to_ms(skipped)), "2026-03-29T01:00:00+00:00");
}

}  // namespace
}  // namespace corvane::cron
