/*
 * Parses five-field cron expressions and finds the next instant at which one is due in a time
 * zone. Parsing turns each field into a bit set and notes whether the day fields start with a star
 * and whether the time of day is fixed. The search walks the zone's timeline in stretches of
 * constant UTC offset, looks for a matching local minute in each, and converts the hit back to UTC
 * milliseconds. The fixed-time flag decides how clock changes are treated. Zones come from the
 * date library, and a TimeZone without a zone pointer stands for UTC.
 */
#include "corvane/cron/cron_expr.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "corvane/util/strings.hpp"

namespace corvane::cron {

namespace chr = std::chrono;
using date::days;
using date::local_days;
using date::local_seconds;
using date::sys_seconds;

namespace {

// ---------------------------------------------------------------------------------------------
// Zones

const date::tzdb* database() noexcept {
  // get_tzdb throws when the database cannot be loaded; callers here are noexcept, so that becomes
  // a null pointer.
  try {
    return &date::get_tzdb();
  } catch (...) {
    return nullptr;
  }
}

// Looks the name up in the database's sorted zone list (the system database lists links as zones)
// (no exception for an unknown name; a name never reaches the file system unless the database lists
// it).
const date::time_zone* lookup_zone(std::string_view name) noexcept {
  const date::tzdb* db = database();
  if (!db || name.empty()) return nullptr;
  try {
    auto zone =
        std::lower_bound(db->zones.begin(), db->zones.end(), name,
                         [](const date::time_zone& z, std::string_view n) { return z.name() < n; });
    // lower_bound gives the first name not less than the wanted one, so an unknown name lands on a
    // neighbour and must be compared again.
    if (zone != db->zones.end() && zone->name() == name) return &*zone;
  } catch (...) {
  }
  return nullptr;
}

// Null when the database is unavailable or lists neither name.
const date::time_zone* utc_zone() noexcept {
  if (auto* z = lookup_zone("Etc/UTC")) return z;
  return lookup_zone("UTC");
}

const date::time_zone* zone_of(const void* p) { return static_cast<const date::time_zone*>(p); }

// Instants handled here: years 1970 to 9999.
constexpr std::int64_t kMaxMs = 253402300799000;

sys_seconds sys_of_ms(std::int64_t ms) {
  // Rounds down to the second: 1500 ms gives 1 s.
  return date::floor<chr::seconds>(date::sys_time<chr::milliseconds>(chr::milliseconds(ms)));
}

std::int64_t ms_of(sys_seconds s) {
  return chr::duration_cast<chr::milliseconds>(s.time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------
// Parsing

struct FieldSpec {
  const char* name;
  // Both bounds are inclusive.
  int min;
  int max;
  const std::array<const char*, 13>* names;  // index = value
};

const std::array<const char*, 13> kMonthNames = {nullptr, "jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul",   "aug", "sep", "oct", "nov", "dec"};
const std::array<const char*, 13> kDayNames = {"sun",   "mon",   "tue",   "wed",   "thu",
                                               "fri",   "sat",   nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr};

// Indexed by position in the expression. Day of week accepts 7 as well as 0 for Sunday;
// parse_field recognises that field by its maximum of 7.
const FieldSpec kFields[5] = {
    {"minute", 0, 59, nullptr},        {"hour", 0, 23, nullptr},
    {"day of month", 1, 31, nullptr},  {"month", 1, 12, &kMonthNames},
    {"day of week", 0, 7, &kDayNames},
};

[[noreturn]] void fail(const FieldSpec& f, std::string_view field, const std::string& why) {
  throw CronExprError(std::string(f.name) + " field '" + std::string(field) + "': " + why);
}

int parse_value(const FieldSpec& f, std::string_view whole, std::string_view text) {
  if (text.empty()) fail(f, whole, "missing value");
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    // Four digits at most keep the sum below within int; leading zeros are fine, so "007" is 7.
    if (text.size() > 4) fail(f, whole, "value out of range");
    int v = 0;
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) fail(f, whole, "not a number");
      v = v * 10 + (c - '0');
    }
    if (v < f.min || v > f.max)
      fail(f, whole,
           "value " + std::to_string(v) + " outside " + std::to_string(f.min) + "-" +
               std::to_string(f.max));
    return v;
  }
  if (f.names) {
    std::string lower = util::to_lower(text);
    // Whole names match in any letter case. Null slots are skipped, such as month 0 and days 7 to
    // 12.
    for (int i = 0; i < static_cast<int>(f.names->size()); ++i)
      if ((*f.names)[i] && lower == (*f.names)[i]) return i;
  }
  fail(f, whole, "unknown value '" + std::string(text) + "'");
}

// Sets the field's bits; returns whether the field starts with "*".
template <size_t N>
bool parse_field(const FieldSpec& f, std::string_view text, std::bitset<N>& bits) {
  if (text.empty()) fail(f, text, "empty");
  for (std::string_view item : util::split(text, ",")) {
    if (item.empty()) fail(f, text, "empty list item");
    int step = 1;
    std::string_view range = item;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      std::string_view step_text = item.substr(slash + 1);
      range = item.substr(0, slash);
      // The digit and length checks come before atoi, so it cannot overflow or stop early; "0"
      // passes them and is refused just after.
      if (step_text.empty() || step_text.size() > 4 ||
          !std::all_of(step_text.begin(), step_text.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        fail(f, text, "step must be a positive number");
      step = std::atoi(std::string(step_text).c_str());
      if (step <= 0) fail(f, text, "step must be a positive number");
    }
    int lo = f.min;
    int hi = f.max;
    if (range == "*") {
      // whole range
    } else if (auto dash = range.find('-'); dash != std::string_view::npos && dash > 0) {
      // A dash in first position is not treated as a range, so "-5" ends up in parse_value and is
      // refused there.
      lo = parse_value(f, text, range.substr(0, dash));
      hi = parse_value(f, text, range.substr(dash + 1));
      // Ranges do not wrap: "fri-sun" is 5 to 0 and fails, while "fri-7" works.
      if (lo > hi) fail(f, text, "range start after its end");
    } else {
      lo = parse_value(f, text, range);
      // "5/10" runs from 5 to the end of the field; a single value stays single.
      if (item.find('/') == std::string_view::npos) hi = lo;
    }
    // A step restarts at the low end of its own item: "10-30/15" sets 10 and 25, and a step wider
    // than the range sets just the start.
    for (int v = lo; v <= hi; v += step) {
      int bit = (f.max == 7 && v == 7) ? 0 : v;  // day of week 7 is Sunday
      bits.set(static_cast<size_t>(bit));
    }
  }
  return text.front() == '*';
}

std::string expand_macro(std::string_view text) {
  std::string lower = util::to_lower(text);
  if (lower == "@yearly" || lower == "@annually") return "0 0 1 1 *";
  if (lower == "@monthly") return "0 0 1 * *";
  if (lower == "@weekly") return "0 0 * * 0";
  if (lower == "@daily" || lower == "@midnight") return "0 0 * * *";
  if (lower == "@hourly") return "0 * * * *";
  throw CronExprError("unknown macro '" + std::string(text) + "'");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TimeZone

std::optional<TimeZone> TimeZone::find(std::string_view name) {
  // An empty name means the local zone, whereas an unknown name gives nullopt.
  if (name.empty()) return local();
  if (auto* z = lookup_zone(name)) return TimeZone(z);
  return std::nullopt;
}

TimeZone TimeZone::local() {
  // TZ wins over the system setting. A leading colon, as POSIX allows, is dropped, and a value the
  // database does not know falls through to the system zone and finally to UTC.
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    if (auto* z = lookup_zone(name)) return TimeZone(z);
  }
  try {
    if (const date::time_zone* z = date::current_zone()) return TimeZone(z);
  } catch (...) {
  }
  return utc();
}

TimeZone TimeZone::utc() { return TimeZone(utc_zone()); }

std::string TimeZone::name() const {
  if (!zone_) return "UTC";
  return std::string(zone_of(zone_)->name());
}

std::int64_t TimeZone::offset_seconds_at(std::int64_t ms) const {
  if (!zone_) return 0;
  // Instants outside the supported years take the offset at the nearest bound.
  ms = std::clamp<std::int64_t>(ms, 0, kMaxMs);
  return zone_of(zone_)->get_info(sys_of_ms(ms)).offset.count();
}

std::int64_t TimeZone::local_to_ms(std::int64_t local_secs) const {
  local_seconds local{chr::seconds(local_secs)};
  if (!zone_) return local_secs * 1000;
  const date::time_zone* z = zone_of(zone_);
  date::local_info info = z->get_info(local);
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:
      // A local time that occurs twice resolves to its first occurrence: 01:30 on the night New
      // York falls back uses the -4 h offset and becomes 05:30 UTC.
      return ms_of(sys_seconds{local.time_since_epoch()} - info.first.offset);
    case date::local_info::nonexistent:
    default:
      // A local time skipped by a clock change resolves to the moment of the change.
      return ms_of(info.first.end);
  }
}

bool is_known_time_zone(std::string_view name) {
  // Unlike TimeZone::find, an empty name is not accepted here.
  return !name.empty() && lookup_zone(name) != nullptr;
}

// ---------------------------------------------------------------------------------------------
// CronExpr

CronExpr CronExpr::parse(std::string_view text) {
  CronExpr e;
  e.text_ = std::string(text);
  std::string_view body = util::trim_view(text);
  // body and the field views point into this string after a macro is expanded, so it has to
  // outlive them.
  std::string expanded;
  if (!body.empty() && body.front() == '@') {
    expanded = expand_macro(body);
    body = expanded;
  }
  std::vector<std::string_view> fields;
  size_t i = 0;
  // Runs of spaces and tabs count as one separator.
  while (i < body.size()) {
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
    size_t start = i;
    while (i < body.size() && body[i] != ' ' && body[i] != '\t') ++i;
    if (i > start) fields.push_back(body.substr(start, i - start));
  }
  if (fields.size() != 5)
    throw CronExprError("expected 5 fields (minute hour day-of-month month day-of-week), got " +
                        std::to_string(fields.size()));
  bool minute_star = parse_field(kFields[0], fields[0], e.minutes_);
  bool hour_star = parse_field(kFields[1], fields[1], e.hours_);
  e.dom_star_ = parse_field(kFields[2], fields[2], e.days_);
  parse_field(kFields[3], fields[3], e.months_);
  e.dow_star_ = parse_field(kFields[4], fields[4], e.weekdays_);
  e.fixed_time_ = !minute_star && !hour_star;
  return e;
}

bool CronExpr::day_matches(int /*year*/, unsigned /*month*/, unsigned day, unsigned weekday) const {
  bool dom = days_.test(day);
  bool dow = weekdays_.test(weekday);
  if (dom_star_ || dow_star_) return dom && dow;
  return dom || dow;
}

bool CronExpr::matches(int year, unsigned month, unsigned day, unsigned hour,
                       unsigned minute) const {
  // Ranges are checked before the values index the bit sets; ymd.ok() then refuses dates such as
  // 30 February.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) return false;
  date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
  if (!ymd.ok()) return false;
  unsigned wd = date::weekday{date::sys_days{ymd}}.c_encoding();
  return months_.test(month) && day_matches(year, month, day, wd) && hours_.test(hour) &&
         minutes_.test(minute);
}

std::optional<std::int64_t> CronExpr::next_local_minute(std::int64_t from,
                                                        std::int64_t until) const {
  using minutes = chr::minutes;
  // Times here are minutes since 1970-01-01 00:00 on the local clock, with until excluded. Each
  // pass either returns or moves t forward to the next month, day or hour, so long gaps are
  // crossed quickly and the loop ends.
  std::int64_t t = from;
  while (t < until) {
    auto tp = date::local_time<minutes>(minutes(t));
    local_days day = date::floor<days>(tp);
    date::year_month_day ymd{day};
    unsigned month = static_cast<unsigned>(ymd.month());
    std::int64_t day_start = chr::duration_cast<minutes>(day.time_since_epoch()).count();
    if (!months_.test(month)) {
      // Adding a month to a year_month carries into the next year, so December leads to 1 January.
      date::year_month next = date::year_month{ymd.year(), ymd.month()} + date::months(1);
      t = chr::duration_cast<minutes>(local_days{next / 1}.time_since_epoch()).count();
      continue;
    }
    unsigned wd = date::weekday{day}.c_encoding();
    if (!day_matches(static_cast<int>(ymd.year()), month, static_cast<unsigned>(ymd.day()), wd)) {
      t = day_start + 24 * 60;
      continue;
    }
    std::int64_t in_day = t - day_start;
    int hour = static_cast<int>(in_day / 60);
    int minute = static_cast<int>(in_day % 60);
    if (!hours_.test(static_cast<size_t>(hour))) {
      // Resuming at minute 0 lets the earliest minute of the next hour be found; after hour 23
      // this is the next midnight, and the date is checked again.
      t = day_start + (hour + 1) * 60;
      continue;
    }
    int m = minute;
    while (m < 60 && !minutes_.test(static_cast<size_t>(m))) ++m;
    if (m == 60) {
      t = day_start + (hour + 1) * 60;
      continue;
    }
    std::int64_t found = day_start + hour * 60 + m;
    // The minute scan runs to the end of the hour without looking at until, so a hit may lie past
    // the limit.
    if (found >= until) return std::nullopt;
    return found;
  }
  return std::nullopt;
}

std::optional<std::int64_t> CronExpr::next_after(std::int64_t now_ms, const TimeZone& zone) const {
  if (now_ms < 0 || now_ms >= kMaxMs) return std::nullopt;
  // Pieces of the zone's timeline with one UTC offset each: within a piece local time runs
  // with real time.
  auto local_minutes_ceil = [](std::int64_t local_secs) {
    // Rounds up to a whole minute: 61 s gives 2. Negative values need their own branch because
    // division truncates toward zero: -61 s gives -1.
    return local_secs >= 0 ? (local_secs + 59) / 60 : -((-local_secs) / 60);
  };
  sys_seconds start = sys_of_ms(now_ms) + chr::seconds(1);  // first whole second after now
  // The bound ends the search for dates that never occur, such as "0 0 30 2 *".
  sys_seconds horizon = start + date::years(kSearchYears);
  const date::time_zone* z = zone_of(zone.zone_);
  if (!z) z = utc_zone();
  if (!z) return std::nullopt;
  bool first_piece = true;
  while (start < horizon) {
    date::sys_info info = z->get_info(start);
    std::int64_t offset = info.offset.count();
    // This covers a call made in the last second before a change. The search then begins in the
    // new piece, so the gap check at the end of the previous piece never runs.
    if (first_piece && fixed_time_ && start == info.begin &&
        info.begin.time_since_epoch().count() > 0) {
      // Starting exactly at a change that skipped local times: they run at this moment.
      date::sys_info before = z->get_info(info.begin - chr::seconds(1));
      if (before.offset < info.offset) {
        std::int64_t begin = info.begin.time_since_epoch().count();
        if (next_local_minute(local_minutes_ceil(begin + before.offset.count()),
                              local_minutes_ceil(begin + offset)))
          return ms_of(info.begin);
      }
    }
    first_piece = false;
    sys_seconds end = std::min(info.end, horizon);
    std::int64_t from_local = start.time_since_epoch().count() + offset;
    std::int64_t until_local = end.time_since_epoch().count() + offset;
    if (fixed_time_ && info.begin.time_since_epoch().count() > 0) {
      // Local times this piece repeats from the previous one ran at their first occurrence.
      date::sys_info before = z->get_info(info.begin - chr::seconds(1));
      // When clocks go back from 02:00 to 01:00, the piece starts at local 01:00 but the search
      // starts at 02:00, so "30 1 * * *" does not run twice.
      if (before.offset > info.offset)
        from_local =
            std::max(from_local, info.begin.time_since_epoch().count() + before.offset.count());
    }
    std::int64_t from_min = local_minutes_ceil(from_local);
    std::int64_t until_min = local_minutes_ceil(until_local);
    if (auto m = next_local_minute(from_min, until_min)) {
      // The offset is local time minus UTC, so subtracting it gives the UTC second.
      std::int64_t instant = *m * 60 - offset;
      if (instant * 1000 > now_ms) return instant * 1000;
    }
    // The zone's last piece has no following change to examine.
    if (end >= horizon || info.end == sys_seconds::max()) break;
    if (fixed_time_) {
      // Local times the next piece skips run at the moment of the change.
      date::sys_info after = z->get_info(info.end);
      if (after.offset > info.offset) {
        // The gap starts at the minute where this piece's search stopped, so no local minute is
        // missed or tested twice. For New York's spring change it is 02:00 to 03:00, and "30 2 * *
        // *" runs at 07:00 UTC, once however many skipped minutes match.
        std::int64_t gap_from = local_minutes_ceil(until_local);
        std::int64_t gap_until =
            local_minutes_ceil(info.end.time_since_epoch().count() + after.offset.count());
        if (next_local_minute(gap_from, gap_until)) return ms_of(info.end);
      }
    }
    start = info.end;
  }
  return std::nullopt;
}

}  // namespace corvane::cron
