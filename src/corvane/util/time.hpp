// Timestamps in the formats stored in our files.
#pragma once

#include <chrono>
#include <string>

namespace corvane::util {

// Local wall-clock time as YYYY-MM-DDTHH:MM:SS.ffffff, the fraction left out when zero.
std::string local_timestamp(std::chrono::system_clock::time_point when);
inline std::string local_timestamp() { return local_timestamp(std::chrono::system_clock::now()); }

}  // namespace corvane::util
