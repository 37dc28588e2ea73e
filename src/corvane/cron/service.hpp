// The scheduled-job service: keeps the jobs in one JSON file, sleeps on the event loop until the
// earliest job is due and hands each due job to the runtime's callback.
//
// Use (all on the event loop thread):
//   auto cron = std::make_shared<cron::CronService>(executor, config::get_cron_dir() /
//   "jobs.json");
//   cron->on_job = [...](cron::CronJob job) -> async::Awaitable<std::optional<std::string>> {...};
//   cron->start();   // loads the store, computes next runs, arms the timer
//   ...
//   cron->stop();    // at shutdown: cancels the timer (and a job turn still running)
//
// The callback runs the job's instruction (through the agent) and delivers the result; a thrown
// exception marks the job "error". Jobs of one tick run one after another. A job still running
// is never started a second time (a manual run_job or a tick that finds it due logs and skips).
//
// The file is rewritten atomically after every change; edits made to it by hand are picked up at
// the next operation or tick. A file that cannot be parsed is moved aside
// ("jobs.json.corrupt-<time>") and the service goes on with an empty list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/cron/types.hpp"
#include "corvane/util/errors.hpp"

namespace corvane::cron {

namespace fs = std::filesystem;

// A schedule that can never run (or is malformed); what() is the text shown to the user.
class ScheduleError : public InvalidInput {
 public:
  using InvalidInput::InvalidInput;
};

struct CronStatus {
  bool enabled = false;  // the service is running
  size_t jobs = 0;
  std::optional<std::int64_t> next_wake_at_ms;
  json::Object to_json() const;  // {"enabled", "jobs", "next_wake_at_ms"}
};

// The next run of `schedule` after `now_ms`; nullopt when it never runs again.
std::optional<std::int64_t> compute_next_run(const CronSchedule& schedule, std::int64_t now_ms);
// Throws ScheduleError unless the schedule is well-formed and runs at least once after `now_ms`.
void validate_schedule(const CronSchedule& schedule, std::int64_t now_ms);

class CronService {
 public:
  // The runtime's job runner: the job's answer, or nothing. Throwing marks the job "error".
  using JobCallback = std::function<async::Awaitable<std::optional<std::string>>(CronJob)>;

  // `clock` (not owned) gives the wall clock for schedules and the timer's waits.
  CronService(async::Executor executor, fs::path store_path,
              async::TimeSource* clock = &async::real_time());
  ~CronService();
  CronService(const CronService&) = delete;
  CronService& operator=(const CronService&) = delete;

  JobCallback on_job;

  // Loads the store, recomputes the next run of every enabled job from now (missed runs are not
  // caught up), saves, and arms the timer. Logs "Cron service started with {} jobs".
  void start();
  // Stops the timer; a job that is running is cancelled.
  void stop();
  bool running() const { return running_; }

  // Enabled jobs (all with `include_disabled`), by next run, jobs without one last.
  std::vector<CronJob> list_jobs(bool include_disabled = false);
  std::optional<CronJob> get_job(const std::string& id);
  // Throws ScheduleError for a schedule that can never run, with the reason.
  CronJob add_job(std::string name, CronSchedule schedule, std::string message,
                  bool deliver = false, std::optional<std::string> channel = std::nullopt,
                  std::optional<std::string> to = std::nullopt, bool delete_after_run = false);
  bool remove_job(const std::string& id);
  std::optional<CronJob> enable_job(const std::string& id, bool enabled = true);
  // Runs the job now when it is enabled or `force` is set; false for an unknown id, a disabled
  // job without `force`, and a job that is running already.
  async::Awaitable<bool> run_job(std::string id, bool force = false);
  CronStatus status();

  const fs::path& store_path() const { return store_path_; }
  // Ids of the jobs running right now.
  const std::set<std::string>& running_jobs() const { return running_jobs_; }

  // One pass of the timer: runs the due jobs, saves, re-arms. Exposed for benchmarks.
  async::Awaitable<void> tick();
  // The earliest next run of the enabled jobs that are not running.
  std::optional<std::int64_t> next_wake_ms() const;

 private:
  std::int64_t now_ms() const;
  void load_if_changed();
  void save();
  void arm();
  CronJob* find(const std::string& id);
  async::Awaitable<void> timer_loop();
  async::Awaitable<void> execute(std::string id);

  struct Stamp {
    long long mtime_ns = -1;
    long long size = -1;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> stamp_now() const;

  async::Executor executor_;
  fs::path store_path_;
  async::TimeSource* clock_;
  std::vector<CronJob> jobs_;
  bool loaded_ = false;
  std::optional<Stamp> stamp_;  // of the file as last read or written
  StoreWriter writer_;
  bool unreadable_ = false;  // the file exists but could not be read: never overwrite it
  bool running_ = false;
  async::Task<void> timer_;
  async::Alarm* waiting_ = nullptr;  // the timer's current wait, when it is waiting
  std::set<std::string> running_jobs_;
};

}  // namespace corvane::cron
