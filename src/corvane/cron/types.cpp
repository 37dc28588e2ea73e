/*
 * Converts jobs to and from the JSON of the store file. Reading goes through small typed helpers
 * that treat an absent or null member alike and throw std::invalid_argument on a wrong type, so a
 * single bad job rejects the whole text. Writing has two routes: store_to_text() renders
 * everything, while StoreWriter keeps each job's rendered text between saves and renders again
 * just the jobs that changed. Both routes take a job's members from job_to_json(), so a new field
 * belongs there and in job_from_json().
 */
#include "corvane/cron/types.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace corvane::cron {

namespace {

// An absent value is written as null, so the key is present in the file either way.
json::Value opt(const std::optional<std::int64_t>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}
json::Value opt(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// The member under its stored (camelCase) name, else its snake_case spelling.
const json::Value* member(const json::Object& obj, std::string_view camel, std::string_view snake) {
  // When both spellings are present, the camelCase one wins.
  if (auto* v = json::find(obj, camel)) return v;
  if (!snake.empty()) return json::find(obj, snake);
  return nullptr;
}

// Being [[noreturn]], it can end read_int() without a return value and lets callers use a checked
// optional straight afterwards.
[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

// Accepts any JSON number that fits. A fraction is cut toward zero, so 1500.7 reads as 1500.
std::optional<std::int64_t> read_int(const json::Object& obj, std::string_view camel,
                                     std::string_view snake) {
  const json::Value* v = member(obj, camel, snake);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    if (v->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      bad(std::string(camel) + " is out of range");
    return static_cast<std::int64_t>(v->get_uint64());
  }
  if (v->is_double()) {
    double d = v->get_double();
    // The limit lies below 2^63, about 9.22e18, because casting a double outside the range of
    // int64 is undefined.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) bad(std::string(camel) + " is out of range");
    return static_cast<std::int64_t>(d);
  }
  bad(std::string(camel) + " must be a number");
}

std::optional<std::string> read_string(const json::Object& obj, std::string_view camel,
                                       std::string_view snake) {
  const json::Value* v = member(obj, camel, snake);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) bad(std::string(camel) + " must be a string");
  return std::string(v->get_string());
}

// Null counts as absent and gives the fallback, but a number or string such as "true" is an error.
bool read_bool(const json::Object& obj, std::string_view camel, std::string_view snake,
               bool fallback) {
  const json::Value* v = member(obj, camel, snake);
  if (!v || v->is_null()) return fallback;
  if (!v->is_bool()) bad(std::string(camel) + " must be true or false");
  return v->get_bool();
}

// The result points into obj and is valid only while obj lives unchanged.
const json::Object* read_object(const json::Object& obj, std::string_view key) {
  const json::Value* v = json::find(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) bad(std::string(key) + " must be an object");
  return &v->get_object();
}

}  // namespace

json::Object job_to_json(const CronJob& job) {
  json::Object schedule;
  schedule["kind"] = job.schedule.kind;
  schedule["atMs"] = opt(job.schedule.at_ms);
  schedule["everyMs"] = opt(job.schedule.every_ms);
  schedule["expr"] = opt(job.schedule.expr);
  schedule["tz"] = opt(job.schedule.tz);
  json::Object payload;
  payload["kind"] = job.payload.kind;
  payload["message"] = job.payload.message;
  payload["deliver"] = job.payload.deliver;
  payload["channel"] = opt(job.payload.channel);
  payload["to"] = opt(job.payload.to);
  json::Object state;
  state["nextRunAtMs"] = opt(job.state.next_run_at_ms);
  state["lastRunAtMs"] = opt(job.state.last_run_at_ms);
  state["lastStatus"] = opt(job.state.last_status);
  state["lastError"] = opt(job.state.last_error);
  json::Object out;
  out["id"] = job.id;
  out["name"] = job.name;
  out["enabled"] = job.enabled;
  out["schedule"] = std::move(schedule);
  out["payload"] = std::move(payload);
  out["state"] = std::move(state);
  out["createdAtMs"] = job.created_at_ms;
  out["updatedAtMs"] = job.updated_at_ms;
  out["deleteAfterRun"] = job.delete_after_run;
  return out;
}

// Id, name, schedule and schedule kind are required; the rest may be absent. The kind's value and
// the schedule's sense are not checked here, so a job with an unknown kind loads and simply gets
// no next run.
CronJob job_from_json(const json::Value& value) {
  if (!value.is_object()) bad("a job must be an object");
  const json::Object& obj = value.get_object();
  CronJob job;
  auto id = read_string(obj, "id", "");
  auto name = read_string(obj, "name", "");
  // Checked first, since the later messages name the job by its id.
  if (!id) bad("a job has no id");
  if (!name) bad("job " + *id + " has no name");
  job.id = *id;
  job.name = *name;
  job.enabled = read_bool(obj, "enabled", "", true);
  const json::Object* schedule = read_object(obj, "schedule");
  if (!schedule) bad("job " + job.id + " has no schedule");
  auto kind = read_string(*schedule, "kind", "");
  if (!kind) bad("job " + job.id + " has no schedule kind");
  job.schedule.kind = *kind;
  job.schedule.at_ms = read_int(*schedule, "atMs", "at_ms");
  job.schedule.every_ms = read_int(*schedule, "everyMs", "every_ms");
  job.schedule.expr = read_string(*schedule, "expr", "");
  job.schedule.tz = read_string(*schedule, "tz", "");
  // Without a payload object the job keeps the defaults of its type; the fallbacks below apply to
  // single members absent from a payload.
  if (const json::Object* payload = read_object(obj, "payload")) {
    job.payload.kind = read_string(*payload, "kind", "").value_or("agent_turn");
    job.payload.message = read_string(*payload, "message", "").value_or("");
    job.payload.deliver = read_bool(*payload, "deliver", "", false);
    job.payload.channel = read_string(*payload, "channel", "");
    job.payload.to = read_string(*payload, "to", "");
  }
  if (const json::Object* state = read_object(obj, "state")) {
    job.state.next_run_at_ms = read_int(*state, "nextRunAtMs", "next_run_at_ms");
    job.state.last_run_at_ms = read_int(*state, "lastRunAtMs", "last_run_at_ms");
    job.state.last_status = read_string(*state, "lastStatus", "last_status");
    job.state.last_error = read_string(*state, "lastError", "last_error");
  }
  // A job without timestamps gets 0, the epoch.
  job.created_at_ms = read_int(obj, "createdAtMs", "created_at_ms").value_or(0);
  job.updated_at_ms = read_int(obj, "updatedAtMs", "updated_at_ms").value_or(0);
  job.delete_after_run = read_bool(obj, "deleteAfterRun", "delete_after_run", false);
  return job;
}

std::string store_to_text(const std::vector<CronJob>& jobs) {
  json::Array list;
  list.reserve(jobs.size());
  for (const auto& job : jobs) list.push_back(job_to_json(job));
  json::Object store;
  store["version"] = 1;
  store["jobs"] = std::move(list);
  return json::dump_pretty(store);
}

namespace {

// A job's text at the depth of the store's "jobs" list (four spaces in). JSON strings never hold
// a raw line break, so indenting after each one cannot touch a value.
std::string job_text_in_store(const CronJob& job) {
  std::string flat = json::dump_pretty(job_to_json(job));
  std::string out = "    ";
  out.reserve(flat.size() + flat.size() / 8 + 8);
  for (char c : flat) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
  return out;
}

}  // namespace

// Joins the cached text of each job inside a hand-written frame. The cache is keyed by job id, so
// ids are expected to be unique within the list. A caller that changes one job out of 200 causes
// one rendering and 199 comparisons.
std::string StoreWriter::text(const std::vector<CronJob>& jobs) {
  // The frame below assumes at least one job, so an empty list is rendered in full; the cache is
  // left as it is.
  if (jobs.empty()) return store_to_text(jobs);
  ++pass_;
  std::string out = "{\n  \"version\": 1,\n  \"jobs\": [\n";
  size_t total = 0;
  // The extra 2 is for the ",\n" between jobs. The total is an estimate from the previous texts
  // that saves reallocations, not a limit.
  for (const auto& [id, entry] : cache_) total += entry.text.size() + 2;
  out.reserve(total + 64);
  bool first = true;
  for (const auto& job : jobs) {
    Entry& entry = cache_[job.id];
    // A pass of 0 means the entry has not been rendered yet. Otherwise the stored copy is compared
    // in full, so any changed field, including run state, renews the text.
    if (entry.pass == 0 || !(entry.job == job)) {
      entry.job = job;
      entry.text = job_text_in_store(job);
    }
    // Marks the entry as used in this pass, which the clean-up below relies on.
    entry.pass = pass_;
    if (!first) out.append(",\n");
    first = false;
    out.append(entry.text);
  }
  out.append("\n  ]\n}");
  // More entries than jobs means some jobs are gone. If A, B and C were cached in pass 7 and C was
  // removed, pass 8 marks A and B, and C, still at 7, is erased.
  if (cache_.size() > jobs.size())
    std::erase_if(cache_, [&](const auto& kv) { return kv.second.pass != pass_; });
  return out;
}

// A missing or null "jobs" is an empty store, while any other non-list throws. The "version"
// member is not looked at.
std::vector<CronJob> store_from_text(std::string_view text) {
  json::Value doc = json::parse(text);
  if (!doc.is_object()) bad("the store is not a JSON object");
  std::vector<CronJob> jobs;
  const json::Value* list = json::find(doc, "jobs");
  if (!list || list->is_null()) return jobs;
  if (!list->is_array()) bad("jobs must be a list");
  jobs.reserve(list->get_array().size());
  // An exception from one job leaves the loop and discards the jobs read so far, so the caller
  // gets no partial list.
  for (const auto& item : list->get_array()) jobs.push_back(job_from_json(item));
  return jobs;
}

}  // namespace corvane::cron
