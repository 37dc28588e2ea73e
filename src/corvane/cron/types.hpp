// Scheduled jobs as kept in the job store: schedule, payload, run state. All times are
// milliseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/json/json.hpp"

namespace corvane::cron {

struct CronSchedule {
  std::string kind;  // "at", "every" or "cron"
  std::optional<std::int64_t> at_ms;
  std::optional<std::int64_t> every_ms;
  std::optional<std::string> expr;
  std::optional<std::string> tz;  // IANA zone name, "cron" only; absent: the machine's zone

  static CronSchedule at(std::int64_t at_ms) { return {"at", at_ms, {}, {}, {}}; }
  static CronSchedule every(std::int64_t every_ms) { return {"every", {}, every_ms, {}, {}}; }
  static CronSchedule cron(std::string expr, std::optional<std::string> tz = std::nullopt) {
    return {"cron", {}, {}, std::move(expr), std::move(tz)};
  }

  bool operator==(const CronSchedule&) const = default;
};

struct CronPayload {
  std::string kind = "agent_turn";  // or "system_event"
  std::string message;              // the instruction
  bool deliver = false;             // send the result to a chat
  std::optional<std::string> channel;
  std::optional<std::string> to;  // chat id or session id

  bool operator==(const CronPayload&) const = default;
};

struct CronJobState {
  std::optional<std::int64_t> next_run_at_ms;
  std::optional<std::int64_t> last_run_at_ms;
  std::optional<std::string> last_status;  // "ok", "error" or "skipped"
  std::optional<std::string> last_error;

  bool operator==(const CronJobState&) const = default;
};

struct CronJob {
  std::string id;
  std::string name;
  bool enabled = true;
  CronSchedule schedule;
  CronPayload payload;
  CronJobState state;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  bool delete_after_run = false;

  bool operator==(const CronJob&) const = default;
};

// The stored form (camelCase keys, absent values as null, fixed key order).
json::Object job_to_json(const CronJob& job);
// Reads a stored job; `id`, `name` and `schedule.kind` are required, everything else takes its
// default. Throws std::invalid_argument naming what is wrong.
CronJob job_from_json(const json::Value& value);

// The whole store file: {"version": 1, "jobs": [...]}.
std::string store_to_text(const std::vector<CronJob>& jobs);

// store_to_text that keeps the text of each job it wrote and writes again only the jobs that
// changed since: a timer pass over a large store re-serialises the one job that ran.
class StoreWriter {
 public:
  std::string text(const std::vector<CronJob>& jobs);

 private:
  struct Entry {
    CronJob job;
    std::string text;  // the job as it appears inside the store's "jobs" list
    std::uint64_t pass = 0;
  };
  std::unordered_map<std::string, Entry> cache_;
  std::uint64_t pass_ = 0;
};
// Throws json::ParseError or std::invalid_argument.
std::vector<CronJob> store_from_text(std::string_view text);

}  // namespace corvane::cron
