// Texts and keys the runtimes use around a job run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/cron/types.hpp"

namespace corvane::cron {

// The shared session that collects job results for the browser, and its title.
inline constexpr const char* kTaskResultsSessionId = "web:task-results";
inline constexpr const char* kTaskResultsTitle = "任务结果";

// "[定时任务] {name}\n\n触发时间：{MM-DD HH:MM local}\n任务说明：{instruction}"
std::string build_task_trigger_message(std::string_view job_name, std::string_view instruction,
                                       std::chrono::system_clock::time_point triggered_at);

// The session a job's turn runs in: the target itself when the job delivers to a browser
// session ("web:..." with no channel or channel "web"), else "cron:{id}".
std::string execution_session_key(const CronJob& job);

// ISO-8601 date-time as the model writes it ("2026-02-12T10:30:00", with optional fraction, "Z"
// or "+HH:MM" offset; a date alone is midnight). Without an offset it is local time. nullopt
// when the text does not parse.
std::optional<std::int64_t> parse_iso_datetime_ms(std::string_view text);
// "2026-02-12T10:30:00+00:00" (with ".ffffff" when the milliseconds are not zero).
std::string format_utc_iso(std::int64_t ms);

}  // namespace corvane::cron
