// /api/cron: the task center over the cron service. Every endpoint answers 503 when the run has
// no cron service.
#include <ctime>

#include "corvane/config/loader.hpp"
#include "corvane/config/store.hpp"
#include "corvane/cron/service.hpp"
#include "corvane/records/audit.hpp"
#include "corvane/server/chat_service.hpp"
#include "corvane/server/routes/params.hpp"
#include "corvane/server/routes/routes.hpp"
#include "corvane/server/routes/task_labels.hpp"
#include "corvane/util/strings.hpp"
#include "corvane/util/time.hpp"

namespace corvane::server::routes {

namespace {

// Session that receives the results of jobs created with delivery on but no session_id. create()
// also compares the target with this value to decide whether the session needs its title.
constexpr const char* kTaskResultsSession = "web:task-results";
constexpr const char* kTaskResultsTitle = "任务结果";

// An absent value becomes JSON null, so the key stays in the reply and a client reads null instead
// of finding the field gone.
json::Value opt(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}
json::Value opt(const std::optional<std::int64_t>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// The one shape in which list, create and toggle return a job, so a key added or renamed here
// changes all three replies. The schedule carries its raw fields next to the label, which lets a
// client edit the values without parsing the display text.
json::Object job_view(const cron::CronJob& job) {
  json::Object o;
  o["id"] = job.id;
  o["name"] = job.name;
  o["enabled"] = job.enabled;
  o["message"] = job.payload.message;
  o["deliver"] = job.payload.deliver;
  o["channel"] = opt(job.payload.channel);
  o["to"] = opt(job.payload.to);
  json::Object schedule;
  schedule["kind"] = job.schedule.kind;
  schedule["every_ms"] = opt(job.schedule.every_ms);
  schedule["expr"] = opt(job.schedule.expr);
  schedule["tz"] = opt(job.schedule.tz);
  schedule["at_ms"] = opt(job.schedule.at_ms);
  schedule["label"] = schedule_label(job.schedule);
  o["schedule"] = std::move(schedule);
  json::Object state;
  state["next_run_at_ms"] = opt(job.state.next_run_at_ms);
  state["last_run_at_ms"] = opt(job.state.last_run_at_ms);
  state["last_status"] = opt(job.state.last_status);
  state["last_error"] = opt(job.state.last_error);
  o["state"] = std::move(state);
  o["created_at_ms"] = job.created_at_ms;
  o["updated_at_ms"] = job.updated_at_ms;
  o["delete_after_run"] = job.delete_after_run;
  return o;
}

// Each handler calls this before it reads anything else, so a run without the service answers 503
// even when the request itself is malformed.
cron::CronService& service(const Dependencies& deps) {
  if (!deps.cron_service) throw ServiceFailure("Cron service is not available", 503);
  return *deps.cron_service;
}

// Each event gets a fresh logger on the configured workspace.
void audit(const Dependencies& deps, std::string_view action, const json::Object& details) {
  std::filesystem::path workspace;
  // The chat service's workspace wins over the configured one. With neither at hand there is no
  // place to write to, so the event goes unrecorded and the request still succeeds.
  if (deps.chat_service) {
    workspace = deps.chat_service->workspace();
  } else if (deps.config_store) {
    workspace = config::get_workspace_path(deps.config_store->current()->agents.defaults.workspace);
  } else {
    return;
  }
  records::AuditLogger logger(workspace, deps.config_store);
  // The outcome can be fixed at success because handlers call this after the change has gone
  // through; their failures leave by an exception before they get here.
  logger.record(action, "success", "", "web", "", "web_user", details);
}

// Being noreturn, it lets callers use the job right after their check, as toggle does when it
// dereferences the optional.
[[noreturn]] void job_not_found(const std::string& id) {
  throw NotFound("Job '" + id + "' not found");
}

// The handlers take their dependencies and request by value because a coroutine can outlive the
// lambda call that started it; the copies live in the coroutine frame.
async::Awaitable<net::HttpResponse> status(Dependencies deps, net::HttpRequest) {
  co_return net::HttpResponse::json(service(deps).status().to_json());
}

async::Awaitable<net::HttpResponse> list(Dependencies deps, net::HttpRequest req) {
  cron::CronService& cron = service(deps);
  bool include_disabled = query_bool(req, "include_disabled").value_or(true);
  json::Array out;
  for (const auto& job : cron.list_jobs(include_disabled)) out.push_back(job_view(job));
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> create(Dependencies deps, net::HttpRequest req) {
  cron::CronService& cron = service(deps);
  json::Object body = json_body(req);
  std::string name = util::trim_unicode(required_text(body, "name"));
  std::string message = util::trim_unicode(required_text(body, "message"));
  std::string kind = required_text(body, "schedule_kind");
  // Reports a bad kind in the same loc, msg and type form as the body helpers, so a client needs
  // one way of reading field errors.
  if (kind != "every" && kind != "cron" && kind != "at") {
    json::Array detail;
    json::Object p;
    p["loc"] = json::Array{"body", "schedule_kind"};
    p["msg"] = "Input should be 'every', 'cron' or 'at'";
    p["type"] = "literal_error";
    detail.push_back(std::move(p));
    throw RequestInvalid(std::move(detail));
  }
  // The optional fields are read whatever the kind is, so a tz of the wrong JSON type is refused
  // even for an "every" job. Whether a value is needed is decided per kind further down.
  std::optional<long long> every_seconds = optional_int(body, "every_seconds");
  std::optional<std::string> cron_expr = optional_text(body, "cron_expr");
  std::optional<std::string> tz = optional_text(body, "tz");
  std::optional<std::string> at = optional_text(body, "at");
  bool deliver = optional_bool(body, "deliver").value_or(true);
  std::optional<std::string> session_id = optional_text(body, "session_id");

  // required_text accepts an empty string, so emptiness is tested after the trimming: a name of
  // two spaces has become "" and is refused here.
  if (name.empty()) throw InvalidInput("name is required");
  if (message.empty()) throw InvalidInput("message is required");
  cron::CronSchedule schedule;
  if (kind == "every") {
    if (!every_seconds || *every_seconds <= 0)
      throw InvalidInput("every_seconds must be greater than 0");
    // Seconds turn into the milliseconds the schedule keeps: 90 gives 90000.
    schedule = cron::CronSchedule::every(*every_seconds * 1000);
  } else if (kind == "cron") {
    if (!cron_expr || cron_expr->empty()) throw InvalidInput("cron_expr is required");
    std::optional<std::string> zone;
    // A blank zone counts as no zone, so an empty form field does not reach the schedule as a zone
    // name.
    if (tz && !util::trim(*tz).empty()) zone = util::trim(*tz);
    schedule = cron::CronSchedule::cron(*cron_expr, zone);
  } else {
    if (!at || at->empty()) throw InvalidInput("at is required");
    auto instant = parse_local_iso(*at);
    if (!instant) throw InvalidInput("Invalid datetime format. Expected YYYY-MM-DDTHH:MM:SS");
    schedule = cron::CronSchedule::at(*instant);
  }

  std::string target = session_id ? util::trim(*session_id) : "";
  // With deliver on and a session_id of "  ", the trimmed target is empty and becomes
  // web:task-results. With deliver off, a given session_id stays in target but is not used:
  // channel and to remain unset and the audit entry shows a null target.
  if (deliver && target.empty()) target = kTaskResultsSession;
  bool delivers = deliver && !target.empty();
  std::optional<std::string> channel, to;
  if (delivers) {
    channel = "web";
    to = target;
  }
  cron::CronJob job = cron.add_job(name, schedule, message, delivers, channel, to, false);
  if (delivers && target == kTaskResultsSession && deps.chat_service) {
    auto& sessions = deps.chat_service->sessions();
    auto existing = sessions.get_or_create(target);
    // The title is passed on only while the session has none, so a later job does not replace one
    // that is already there.
    if (!existing->title()) deps.chat_service->ensure_session(target, kTaskResultsTitle);
  }
  json::Object details;
  details["job_id"] = job.id;
  details["name"] = job.name;
  details["schedule_kind"] = kind;
  details["deliver"] = delivers;
  details["target_session"] = delivers ? json::Value(target) : json::Value(nullptr);
  audit(deps, "cron.job.created", details);
  co_return net::HttpResponse::json(job_view(job));
}

async::Awaitable<net::HttpResponse> toggle(Dependencies deps, net::HttpRequest req) {
  cron::CronService& cron = service(deps);
  std::string id = req.param("job_id");
  json::Object body = json_body(req);
  bool enabled = required_bool(body, "enabled");
  auto job = cron.enable_job(id, enabled);
  // Must come before the audit call and the dereference below, since an id without a job leaves
  // the optional empty.
  if (!job) job_not_found(id);
  json::Object details;
  details["job_id"] = id;
  details["enabled"] = enabled;
  audit(deps, "cron.job.toggled", details);
  co_return net::HttpResponse::json(job_view(*job));
}

async::Awaitable<net::HttpResponse> run(Dependencies deps, net::HttpRequest req) {
  cron::CronService& cron = service(deps);
  std::string id = req.param("job_id");
  // Turns away an unknown id before the wait, so that the checks after it deal only with a job
  // that existed when the request came in.
  if (!cron.get_job(id)) job_not_found(id);
  // Answers once the job's turn has finished.
  bool ran = co_await cron.run_job(id, true);
  // The job may have been removed while this coroutine was suspended, so it is looked up again:
  // gone means 404, still there means 409 because another run holds it. Without the second lookup
  // a deleted job would be reported as running.
  if (!ran && !cron.get_job(id)) job_not_found(id);
  if (!ran) throw Conflict("Job '" + id + "' is already running");
  json::Object details;
  details["job_id"] = id;
  details["forced"] = true;
  audit(deps, "cron.job.run", details);
  json::Object out;
  out["success"] = true;
  out["job_id"] = id;
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> remove(Dependencies deps, net::HttpRequest req) {
  cron::CronService& cron = service(deps);
  std::string id = req.param("job_id");
  // A false result ends the request with 404, so no deletion is audited for an id that removed
  // nothing.
  if (!cron.remove_job(id)) job_not_found(id);
  json::Object details;
  details["job_id"] = id;
  audit(deps, "cron.job.deleted", details);
  json::Object out;
  out["success"] = true;
  out["job_id"] = id;
  co_return net::HttpResponse::json(out);
}

}  // namespace

void register_task_routes(const AddRoute& add, const Dependencies& deps) {
  // The lambdas capture this copy, not the parameter, so the caller's Dependencies object may go
  // away after registration. What its pointers refer to must still outlive the routes.
  Dependencies d = deps;
  add("GET", "/api/cron/status", [d](net::HttpRequest r) { return status(d, std::move(r)); });
  add("GET", "/api/cron/jobs", [d](net::HttpRequest r) { return list(d, std::move(r)); });
  add("POST", "/api/cron/jobs", [d](net::HttpRequest r) { return create(d, std::move(r)); });
  add("POST", "/api/cron/jobs/{job_id}/toggle",
      [d](net::HttpRequest r) { return toggle(d, std::move(r)); });
  add("POST", "/api/cron/jobs/{job_id}/run",
      [d](net::HttpRequest r) { return run(d, std::move(r)); });
  add("DELETE", "/api/cron/jobs/{job_id}",
      [d](net::HttpRequest r) { return remove(d, std::move(r)); });
}

}  // namespace corvane::server::routes
