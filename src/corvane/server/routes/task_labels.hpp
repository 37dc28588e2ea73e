// How the task center shows schedules, and the date-times it accepts for one-off jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/cron/types.hpp"

namespace corvane::server::routes {

// "每 2 小时", "工作日 09:00 (Asia/Shanghai)", "每周日 08:30", "cron: 0 9 1 * *",
// "单次: 2026-05-01T08:30:00+00:00", or the kind itself when the schedule lacks its value.
std::string schedule_label(const cron::CronSchedule& schedule);

// An ISO 8601 date-time in epoch milliseconds; without an offset it is local time.
std::optional<std::int64_t> parse_local_iso(std::string_view text);

}  // namespace corvane::server::routes
