// Timestamps in the formats stored in our files.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::util {

// Local wall-clock time as YYYY-MM-DDTHH:MM:SS.ffffff, the fraction left out when zero.
std::string local_timestamp(std::chrono::system_clock::time_point when);
inline std::string local_timestamp() { return local_timestamp(std::chrono::system_clock::now()); }

// UTC as YYYY-MM-DDTHH:MM:SS.ffffff+00:00, the fraction left out when zero. Text comparison of
// these orders them in time.
std::string utc_timestamp(std::chrono::system_clock::time_point when);

// Reads an ISO 8601 date ("2026-05-01", midnight) or date-time ("2026-05-01T08:30",
// "2026-05-01 08:30:12.5", with "Z" or a "+HH:MM"/"-HH:MM" offset; none means UTC).
// Nothing when the text is not one of these or names an impossible date or time.
std::optional<std::chrono::system_clock::time_point> parse_iso_instant(std::string_view text);

}  // namespace corvane::util
