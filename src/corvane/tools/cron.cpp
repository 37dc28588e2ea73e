/*
 * Carries out the add, list and remove actions on scheduled jobs by turning loosely typed
 * arguments into calls on a shared cron service. For an add, execute checks the arguments and the
 * turn's context, builds one schedule from the interval, cron expression or date, and hands it
 * over with the channel and chat of the turn. Metadata made by scheduled_job_metadata marks a turn
 * as started by a job, and execute refuses to add jobs from such a turn. Exceptions derived from
 * std::exception become result text.
 */
#include "corvane/tools/cron.hpp"

#include <limits>

#include "corvane/cron/cron_expr.hpp"
#include "corvane/cron/delivery.hpp"
#include "corvane/cron/service.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::tools {

namespace {

// A missing key, a value of another type and an empty string all give "", so callers need a single
// emptiness test.
std::string string_param(const json::Object& params, std::string_view key) {
  const json::Value* v = json::find(params, key);
  if (!v || !v->is_string()) return "";
  return std::string(v->get_string());
}

std::optional<std::int64_t> int_param(const json::Object& params, std::string_view key) {
  const json::Value* v = json::find(params, key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // Values above the signed maximum are clamped instead of wrapping to a negative number. A
  // clamped every_seconds then exceeds the limit in execute and is refused.
  if (v->is_uint64())
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(v->get_uint64(), std::numeric_limits<std::int64_t>::max()));
  if (v->is_double()) return static_cast<std::int64_t>(v->get_double());
  return std::nullopt;
}

// Describes a schedule for the job list. A kind without its matching value falls through to the
// bare kind name.
std::string timing_of(const cron::CronSchedule& s) {
  if (s.kind == "cron") {
    std::string out = "cron: " + s.expr.value_or("");
    if (s.tz && !s.tz->empty()) out += " (" + *s.tz + ")";
    return out;
  }
  if (s.kind == "every" && s.every_ms) {
    std::int64_t ms = *s.every_ms;
    // Tries the largest unit first and uses it only when it divides exactly, so nothing is
    // rounded: 7200000 gives "2h", 5400000 gives "90m" and 1500 gives "1500ms". In the reverse
    // order, two hours would print as "7200s".
    if (ms % 3600000 == 0) return "every " + std::to_string(ms / 3600000) + "h";
    if (ms % 60000 == 0) return "every " + std::to_string(ms / 60000) + "m";
    if (ms % 1000 == 0) return "every " + std::to_string(ms / 1000) + "s";
    return "every " + std::to_string(ms) + "ms";
  }
  if (s.kind == "at" && s.at_ms) return "at " + cron::format_utc_iso(*s.at_ms);
  return s.kind;
}

}  // namespace

// Builds the marker that execute looks for. It tests only that the key is present, so the job id
// does not affect the refusal.
json::Object scheduled_job_metadata(const std::string& job_id) {
  json::Object meta;
  meta[kScheduledJobKey] = job_id;
  return meta;
}

CronTool::CronTool(std::shared_ptr<cron::CronService> service) : service_(std::move(service)) {}

std::string CronTool::description() const {
  return "Schedule reminders and recurring tasks. Actions: add, list, remove.";
}

const json::Object& CronTool::parameters() const {
  // Parsed once, on the first call, and kept for the life of the program, which keeps the returned
  // reference valid. Only "action" is required because the other arguments depend on the action,
  // so execute checks those itself.
  static const json::Object schema = json::parse(R"json({
    "type": "object",
    "properties": {
      "action": {"type": "string", "enum": ["add", "list", "remove"],
                 "description": "Action to perform"},
      "message": {"type": "string", "description": "Reminder message (for add)"},
      "every_seconds": {"type": "integer",
                        "description": "Interval in seconds (for recurring tasks)"},
      "cron_expr": {"type": "string",
                    "description": "Cron expression like '0 9 * * *' (for scheduled tasks)"},
      "tz": {"type": "string",
             "description": "IANA timezone for cron expressions (e.g. 'America/Vancouver')"},
      "at": {"type": "string",
             "description": "ISO datetime for one-time execution (e.g. '2026-02-12T10:30:00')"},
      "job_id": {"type": "string", "description": "Job ID (for remove)"}
    },
    "required": ["action"]
  })json")
                                         .as_object();
  return schema;
}

std::string CronTool::list_text() {
  auto jobs = service_->list_jobs();
  if (jobs.empty()) return "No scheduled jobs.";
  std::string out = "Scheduled jobs:";
  for (const auto& job : jobs) {
    out += "\n- " + job.name + " (id: " + job.id + ", " + timing_of(job.schedule) + ")";
    // Run details appear only once they exist: a job that has not run yet has no "Last run" line,
    // and one with no next run set has no "Next run" line.
    if (job.state.last_run_at_ms) {
      out += "\n  Last run: " + cron::format_utc_iso(*job.state.last_run_at_ms) + " — " +
             job.state.last_status.value_or("unknown");
      if (job.state.last_error && !job.state.last_error->empty())
        out += " (" + *job.state.last_error + ")";
    }
    if (job.state.next_run_at_ms)
      out += "\n  Next run: " + cron::format_utc_iso(*job.state.next_run_at_ms);
  }
  return out;
}

// Takes its arguments by value so that the coroutine owns them for as long as it lives.
async::Awaitable<std::string> CronTool::execute(json::Object params, ToolContext ctx) {
  std::string action = string_param(params, "action");
  try {
    if (action == "list") co_return list_text();
    if (action == "remove") {
      std::string id = string_param(params, "job_id");
      if (id.empty()) co_return "Error: job_id is required for remove";
      if (service_->remove_job(id)) co_return "Removed job " + id;
      co_return "Job " + id + " not found";
    }
    if (action != "add") co_return "Unknown action: " + action;

    // Comes after list and remove, so a turn started by a job can still use those two but cannot
    // multiply jobs by adding more.
    if (ctx.metadata.contains(kScheduledJobKey))
      co_return "Error: cannot schedule new jobs from within a cron job execution";
    std::string message = string_param(params, "message");
    if (message.empty()) co_return "Error: message is required for add";
    // Both values are passed to add_job with the message, so an add needs a turn that belongs to a
    // chat.
    if (ctx.channel.empty() || ctx.chat_id.empty())
      co_return "Error: no session context (channel/chat_id)";
    std::string expr = string_param(params, "cron_expr");
    std::string tz = string_param(params, "tz");
    std::string at = string_param(params, "at");
    std::optional<std::int64_t> every = int_param(params, "every_seconds");
    // Checked before a schedule is chosen, so a time zone sent with only an interval or a date is
    // refused instead of being silently ignored.
    if (!tz.empty() && expr.empty()) co_return "Error: tz can only be used with cron_expr";
    if (!tz.empty() && !cron::is_known_time_zone(tz))
      co_return "Error: unknown timezone '" + tz + "'";

    cron::CronSchedule schedule;
    bool delete_after_run = false;
    // The first usable timing wins, in the order interval, cron expression, date. Zero counts as
    // not given: every_seconds 0 with a cron_expr uses the expression, and 0 alone ends in the "is
    // required" error.
    if (every && *every != 0) {
      // The upper limit keeps the conversion to milliseconds below from overflowing:
      // 9223372036854775 seconds still fits in 64 bits, one more would not.
      if (*every < 0 || *every > std::numeric_limits<std::int64_t>::max() / 1000)
        co_return "Error: every_seconds must be a positive number of seconds";
      schedule = cron::CronSchedule::every(*every * 1000);
    } else if (!expr.empty()) {
      // Stays nullopt when no zone was given, so the schedule can tell "none" from a named zone.
      std::optional<std::string> zone;
      if (!tz.empty()) zone = tz;
      schedule = cron::CronSchedule::cron(expr, zone);
    } else if (!at.empty()) {
      auto when = cron::parse_iso_datetime_ms(at);
      if (!when)
        co_return "Error: invalid ISO datetime format '" + at +
            "'. Expected format: YYYY-MM-DDTHH:MM:SS";
      schedule = cron::CronSchedule::at(*when);
      // A date names a single moment, so the job is flagged for removal after it has run; the two
      // recurring kinds leave the flag false.
      delete_after_run = true;
    } else {
      co_return "Error: either every_seconds, cron_expr, or at is required";
    }
    // The name is only a short label cut from the start of the message. The full message is passed
    // separately and loses nothing.
    std::string name(util::utf8_prefix(message, 30));
    cron::CronJob job = service_->add_job(name, schedule, message, true, ctx.channel, ctx.chat_id,
                                          delete_after_run);
    co_return "Created job '" + job.name + "' (id: " + job.id + ")";
  } catch (const cron::ScheduleError& e) {
    co_return "Error: " + std::string(e.what());
  } catch (const std::exception& e) {
    co_return "Error: " + std::string(e.what());
  }
}

}  // namespace corvane::tools
