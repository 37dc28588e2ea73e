// Cron expressions on arbitrary text: parsing either succeeds or throws CronExprError; an
// accepted expression's next run lies strictly after the start, matches the expression in local
// time (or is the moment a daylight-saving change skipped a fixed time), and asking again from
// one millisecond before it gives the same instant.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/cron/cron_expr.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::cron::CronExpr expr;
  try {
    expr = corvane::cron::CronExpr::parse(text);
  } catch (const corvane::cron::CronExprError&) {
    return 0;
  }
  static const auto berlin = corvane::cron::TimeZone::find("Europe/Berlin");
  static const auto utc = corvane::cron::TimeZone::utc();
  const std::int64_t start = 1774735200000;  // 2026-03-28T22:00:00Z, before a change
  for (const auto* zone : {&utc, &*berlin}) {
    auto next = expr.next_after(start, *zone);
    if (!next) continue;
    if (*next <= start) fail("next run not after the start", text);
    std::int64_t local_secs = *next / 1000 + zone->offset_seconds_at(*next);
    std::int64_t day = local_secs / 86400;
    // Civil date of the local day (days since 1970-01-01).
    std::int64_t z = day + 719468;
    std::int64_t era = z / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    int y = static_cast<int>(yoe + era * 400 + (m <= 2));
    unsigned secs = static_cast<unsigned>(local_secs % 86400);
    bool at_change = zone->offset_seconds_at(*next - 1000) != zone->offset_seconds_at(*next);
    if (!expr.matches(y, m, d, secs / 3600, secs % 3600 / 60) && !(at_change && expr.fixed_time()))
      fail("next run does not match the expression", text);
    auto again = expr.next_after(*next - 1, *zone);
    if (!again || *again != *next) fail("next run is not stable", text);
  }
  return 0;
}
