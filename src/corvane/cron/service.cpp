/*
 * Runs scheduled jobs from a list held in memory and mirrored in a JSON file. Each public
 * operation first reloads the file if its stamp changed, then works on the list, and those that
 * change it save and wake the timer. The timer loop sleeps until the earliest next run, and tick()
 * passes each due job to execute(), which awaits the callback and records the outcome. Since the
 * list can be reloaded or changed during any co_await, code looks jobs up again by id afterwards
 * instead of keeping pointers. The set of running ids stops a job from overlapping itself.
 */
#include "corvane/cron/service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <random>
#include <system_error>

#include "corvane/cron/cron_expr.hpp"
#include "corvane/cron/delivery.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/fs.hpp"

namespace corvane::cron {

namespace {

// The longest single wait of the timer: the wall clock can jump (suspend, clock changes) while
// the timer waits on the steady clock, so it looks again at least this often.
constexpr std::int64_t kMaxWaitMs = 60'000;

// Turns the low 32 bits of one random number into eight hex digits. Uniqueness is not checked
// here; add_job() draws again on a clash.
std::string new_job_id() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string id(8, '0');
  std::uint64_t bits = rng();
  for (auto& c : id) {
    c = digits[bits & 0xF];
    bits >>= 4;
  }
  return id;
}

}  // namespace

json::Object CronStatus::to_json() const {
  json::Object out;
  out["enabled"] = enabled;
  out["jobs"] = static_cast<std::int64_t>(jobs);
  out["next_wake_at_ms"] = next_wake_at_ms ? json::Value(*next_wake_at_ms) : json::Value(nullptr);
  return out;
}

// Depends only on its arguments and the zone data, and reports an unusable schedule as nullopt
// instead of throwing. That matters for jobs loaded from the file, which have not passed
// validate_schedule().
std::optional<std::int64_t> compute_next_run(const CronSchedule& schedule, std::int64_t now_ms) {
  if (schedule.kind == "at") {
    if (schedule.at_ms && *schedule.at_ms > now_ms) return schedule.at_ms;
    return std::nullopt;
  }
  if (schedule.kind == "every") {
    if (!schedule.every_ms || *schedule.every_ms <= 0) return std::nullopt;
    // Compared by subtraction, because the sum itself could overflow.
    if (*schedule.every_ms > std::numeric_limits<std::int64_t>::max() - now_ms) return std::nullopt;
    return now_ms + *schedule.every_ms;
  }
  if (schedule.kind == "cron") {
    if (!schedule.expr) return std::nullopt;
    try {
      CronExpr expr = CronExpr::parse(*schedule.expr);
      // A missing tz becomes "", which stands for the machine's zone.
      auto zone = TimeZone::find(schedule.tz.value_or(""));
      if (!zone) return std::nullopt;
      return expr.next_after(now_ms, *zone);
    } catch (const CronExprError&) {
      // A bad expression in the file leaves that one job without a next run, and the other jobs
      // carry on.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Checks run from the specific to the general, so the user gets the most precise message
// available.
void validate_schedule(const CronSchedule& schedule, std::int64_t now_ms) {
  const std::string& kind = schedule.kind;
  if (kind != "at" && kind != "every" && kind != "cron")
    throw ScheduleError("unknown schedule kind '" + kind + "' (expected at, every or cron)");
  if (schedule.tz && kind != "cron") throw ScheduleError("tz can only be used with cron schedules");
  if (kind == "every") {
    if (!schedule.every_ms || *schedule.every_ms <= 0)
      throw ScheduleError("the interval must be a positive number of milliseconds");
  } else if (kind == "at") {
    if (!schedule.at_ms) throw ScheduleError("a one-time job needs its time");
    if (*schedule.at_ms <= now_ms)
      throw ScheduleError("the time " + format_utc_iso(*schedule.at_ms) +
                          " is in the past; the job would never run");
  } else {
    if (!schedule.expr || schedule.expr->empty())
      throw ScheduleError("a cron schedule needs an expression");
    std::optional<CronExpr> expr;
    try {
      expr = CronExpr::parse(*schedule.expr);
    } catch (const CronExprError& e) {
      throw ScheduleError("invalid cron expression '" + *schedule.expr + "': " + e.what());
    }
    std::optional<TimeZone> zone = TimeZone::local();
    if (schedule.tz) {
      zone = TimeZone::find(*schedule.tz);
      // An empty name is refused explicitly, because find("") would succeed with the machine's
      // zone.
      if (schedule.tz->empty() || !zone)
        throw ScheduleError("unknown timezone '" + *schedule.tz + "'");
    }
    if (!expr->next_after(now_ms, *zone))
      throw ScheduleError("cron expression '" + *schedule.expr + "' never matches a date");
  }
  // Catches what the checks above let through, such as an interval so long that adding it to
  // now_ms would overflow.
  if (!compute_next_run(schedule, now_ms)) throw ScheduleError("the schedule never runs");
}

CronService::CronService(async::Executor executor, fs::path store_path, async::TimeSource* clock)
    : executor_(std::move(executor)), store_path_(std::move(store_path)), clock_(clock) {}

CronService::~CronService() {
  running_ = false;
  timer_.cancel();
}

std::int64_t CronService::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             clock_->system_now().time_since_epoch())
      .count();
}

// Modification time in nanoseconds plus size identifies a state of the file. A failed stat, as for
// a file that does not exist, gives nullopt.
std::optional<CronService::Stamp> CronService::stamp_now() const {
  struct stat st {};
  if (::stat(store_path_.c_str(), &st) != 0) return std::nullopt;
  return Stamp{static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
               static_cast<long long>(st.st_size)};
}

void CronService::load_if_changed() {
  // The stamp is taken before the read. If the file is written in between, the stored stamp is the
  // older one, and the next call sees a difference and reloads.
  std::optional<Stamp> stamp = stamp_now();
  // While unreadable_ is set, every call tries again even if the stamp is unchanged, so a repaired
  // file is picked up.
  if (loaded_ && stamp == stamp_ && !unreadable_) return;
  if (loaded_) log::info("Cron: jobs.json modified externally, reloading");
  loaded_ = true;
  if (!stamp) {
    // With no file the list is empty, and clearing unreadable_ lets the next save() create one.
    jobs_.clear();
    stamp_ = std::nullopt;
    unreadable_ = false;
    return;
  }
  std::string text;
  try {
    text = util::read_file(store_path_);
  } catch (const std::exception& e) {
    // Cannot even be read (permissions, a directory): keep it and refuse to write over it.
    log::error("Failed to load cron store: {}", e.what());
    jobs_.clear();
    // Makes save() throw, so the empty list in memory cannot replace the file's contents.
    unreadable_ = true;
    return;
  }
  unreadable_ = false;
  try {
    // One malformed job makes this throw before the assignment, so a store is taken whole or not
    // at all.
    jobs_ = store_from_text(text);
    stamp_ = stamp;
  } catch (const std::exception& e) {
    log::error("Failed to load cron store: {}", e.what());
    jobs_.clear();
    try {
      fs::path aside = util::move_aside_corrupt(store_path_);
      log::warning("Cron: the unreadable job store was kept as {}", aside.string());
      // The path is now vacant, and an empty stamp matches that, so the next call does not reload.
      stamp_ = std::nullopt;
    } catch (const std::exception& move_error) {
      log::error("Cron: could not move the broken job store aside: {}", move_error.what());
      unreadable_ = true;
    }
  }
}

void CronService::save() {
  if (unreadable_)
    throw ServiceFailure("the job store " + store_path_.string() +
                         " could not be read; not writing over it");
  util::write_file_atomic(store_path_, writer_.text(jobs_));
  // Records the service's own write, which would otherwise look like an external edit at the next
  // load.
  stamp_ = stamp_now();
}

// The pointer refers into jobs_ and goes stale once the list is reloaded, grown or erased from. Do
// not hold it across a co_await or load_if_changed().
CronJob* CronService::find(const std::string& id) {
  for (auto& job : jobs_)
    if (job.id == id) return &job;
  return nullptr;
}

std::optional<std::int64_t> CronService::next_wake_ms() const {
  std::optional<std::int64_t> best;
  for (const auto& job : jobs_) {
    if (!job.enabled || !job.state.next_run_at_ms) continue;
    // A running job still carries its old, past due time. Counting it would make the wait zero and
    // keep the timer spinning until the job ended.
    if (!running_jobs_.empty() && running_jobs_.count(job.id)) continue;
    if (!best || *job.state.next_run_at_ms < *best) best = job.state.next_run_at_ms;
  }
  return best;
}

void CronService::start() {
  if (running_) return;
  // Set before the loop is spawned, since the loop ends as soon as it finds this false.
  running_ = true;
  load_if_changed();
  std::int64_t now = now_ms();
  for (auto& job : jobs_)
    if (job.enabled) job.state.next_run_at_ms = compute_next_run(job.schedule, now);
  // A failed save is logged and the timer still starts, so jobs run from the list in memory.
  try {
    save();
  } catch (const std::exception& e) {
    log::error("Cron: could not save the job store: {}", e.what());
  }
  timer_ = async::Task<void>::spawn(executor_, timer_loop());
  log::info("Cron service started with {} jobs", jobs_.size());
}

void CronService::stop() {
  running_ = false;
  timer_.cancel();
}

void CronService::arm() {
  // A waiting timer recomputes its deadline; a tick in progress re-arms when it ends.
  if (waiting_) waiting_->wake();
}

// Each round reloads the store, sleeps until the next run and ticks. A wake from arm() ends the
// sleep early and goes round again without a tick.
async::Awaitable<void> CronService::timer_loop() {
  auto executor = co_await async::asio::this_coro::executor;
  while (running_) {
    load_if_changed();
    // With no job to wait for, the deadline stays at the maximum and the loop sleeps until it is
    // woken or cancelled.
    async::Clock::time_point deadline = async::Clock::time_point::max();
    if (auto wake = next_wake_ms()) {
      // An overdue job gives 0. A job five minutes away gives 60000 ms; the tick after that finds
      // nothing due and the loop waits again.
      std::int64_t delay = std::clamp<std::int64_t>(*wake - now_ms(), 0, kMaxWaitMs);
      deadline = clock_->now() + std::chrono::milliseconds(delay);
    }
    bool expired = false;
    {
      async::Alarm alarm(executor, *clock_, deadline);
      // Resets waiting_ on every way out, including an exception from the wait. Declared after the
      // alarm, it is destroyed first, so arm() cannot reach a dead alarm.
      struct Clear {
        async::Alarm** slot;
        ~Clear() { *slot = nullptr; }
      } clear{&waiting_};
      waiting_ = &alarm;
      expired = co_await alarm.wait();
    }
    if (!running_) break;
    if (!expired) continue;  // re-armed: compute the deadline again
    co_await tick();
  }
}

async::Awaitable<void> CronService::tick() {
  load_if_changed();
  std::int64_t now = now_ms();
  // Ids are collected first, because running a job suspends and may change jobs_, which would
  // break a loop over it.
  std::vector<std::string> due;
  for (const auto& job : jobs_) {
    if (!job.enabled || !job.state.next_run_at_ms || *job.state.next_run_at_ms > now) continue;
    if (running_jobs_.count(job.id)) {
      log::warning("Cron: job '{}' ({}) is still running; not starting it again", job.name, job.id);
      continue;
    }
    due.push_back(job.id);
  }
  for (const auto& id : due) {
    // An earlier job's turn may have removed, disabled or rescheduled this one.
    const CronJob* job = find(id);
    if (!job || !job->enabled || !job->state.next_run_at_ms || *job->state.next_run_at_ms > now)
      continue;
    co_await execute(id);
  }
  if (!due.empty()) {
    try {
      save();
    } catch (const std::exception& e) {
      log::error("Cron: could not save the job store: {}", e.what());
    }
  }
}

// The id is taken by value so that it lives in the coroutine frame across suspensions. This
// changes the list in memory only; saving is left to the callers.
async::Awaitable<void> CronService::execute(std::string id) {
  CronJob* job = find(id);
  if (!job) co_return;
  if (running_jobs_.count(id)) {
    log::warning("Cron: job '{}' ({}) is still running; not starting it again", job->name, id);
    co_return;
  }
  // Nothing suspends between the check above and this insert, so two callers on the event loop
  // cannot both get through.
  running_jobs_.insert(id);
  struct Done {
    CronService* self;
    std::string id;
    // Runs on success, failure and cancellation alike. The id is erased before arm(), so the job
    // counts again when the timer picks its next deadline.
    ~Done() {
      self->running_jobs_.erase(id);
      self->arm();
    }
  } done{this, id};

  std::int64_t started = now_ms();
  // The callback gets a copy, as the job pointer may be stale once the callback suspends.
  CronJob snapshot = *job;
  log::info("Cron: executing job '{}' ({})", snapshot.name, id);
  std::optional<std::string> error;
  try {
    if (on_job) {
      // A local copy keeps the callable alive during the await even if on_job is replaced
      // meanwhile.
      JobCallback callback = on_job;
      std::optional<std::string> answer = co_await callback(snapshot);
      (void)answer;
    }
    log::info("Cron: job '{}' completed", snapshot.name);
  } catch (const std::exception& e) {
    // Cancellation is not a job failure: it passes on and no status is recorded.
    if (async::is_cancelled(e)) throw;
    error = e.what();
    log::error("Cron: job '{}' failed: {}", snapshot.name, e.what());
  }

  // The store may have been reloaded or changed while the job ran: look the job up again.
  load_if_changed();
  job = find(id);
  // The job was removed while it ran, so there is nowhere to record its result.
  if (!job) co_return;
  std::int64_t now = now_ms();
  job->state.last_status = error ? "error" : "ok";
  job->state.last_error = error;
  job->state.last_run_at_ms = started;
  job->updated_at_ms = now;
  if (job->schedule.kind == "at") {
    if (job->delete_after_run) {
      jobs_.erase(
          std::remove_if(jobs_.begin(), jobs_.end(), [&](const CronJob& j) { return j.id == id; }),
          jobs_.end());
    } else {
      job->enabled = false;
      job->state.next_run_at_ms = std::nullopt;
    }
  } else {
    // Counted from the end of the run. With an interval of 60000 ms, a job started at 0 that takes
    // 5000 ms runs next at 65000.
    job->state.next_run_at_ms = compute_next_run(job->schedule, now);
  }
}

std::vector<CronJob> CronService::list_jobs(bool include_disabled) {
  load_if_changed();
  std::vector<CronJob> out;
  for (const auto& job : jobs_)
    if (include_disabled || job.enabled) out.push_back(job);
  // Jobs without a next run get the largest key and go last; the stable sort keeps equal keys in
  // store order.
  std::stable_sort(out.begin(), out.end(), [](const CronJob& a, const CronJob& b) {
    auto key = [](const CronJob& j) {
      return j.state.next_run_at_ms.value_or(std::numeric_limits<std::int64_t>::max());
    };
    return key(a) < key(b);
  });
  return out;
}

std::optional<CronJob> CronService::get_job(const std::string& id) {
  load_if_changed();
  if (const CronJob* job = find(id)) return *job;
  return std::nullopt;
}

CronJob CronService::add_job(std::string name, CronSchedule schedule, std::string message,
                             bool deliver, std::optional<std::string> channel,
                             std::optional<std::string> to, bool delete_after_run) {
  load_if_changed();
  // One reading of the clock serves both validation and the next run, so a one-time job cannot
  // pass the check and then count as past.
  std::int64_t now = now_ms();
  validate_schedule(schedule, now);
  CronJob job;
  do {
    job.id = new_job_id();
  } while (find(job.id));
  job.name = std::move(name);
  job.schedule = std::move(schedule);
  job.payload.message = std::move(message);
  job.payload.deliver = deliver;
  job.payload.channel = std::move(channel);
  job.payload.to = std::move(to);
  job.state.next_run_at_ms = compute_next_run(job.schedule, now);
  job.created_at_ms = now;
  job.updated_at_ms = now;
  job.delete_after_run = delete_after_run;
  jobs_.push_back(job);
  try {
    save();
  } catch (...) {
    // Takes the job out again, so that memory does not hold a job the file lacks and the caller
    // was told failed.
    jobs_.pop_back();
    throw;
  }
  arm();
  log::info("Cron: added job '{}' ({})", job.name, job.id);
  return job;
}

bool CronService::remove_job(const std::string& id) {
  load_if_changed();
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const CronJob& j) { return j.id == id; });
  if (it == jobs_.end()) return false;
  CronJob removed = *it;
  // Kept as an index because erase() invalidates the iterator. If saving fails, the job returns to
  // its old place.
  auto index = it - jobs_.begin();
  jobs_.erase(it);
  try {
    save();
  } catch (...) {
    jobs_.insert(jobs_.begin() + index, std::move(removed));
    throw;
  }
  arm();
  log::info("Cron: removed job {}", id);
  return true;
}

std::optional<CronJob> CronService::enable_job(const std::string& id, bool enabled) {
  load_if_changed();
  CronJob* job = find(id);
  if (!job) return std::nullopt;
  std::int64_t now = now_ms();
  job->enabled = enabled;
  job->updated_at_ms = now;
  // Enabling counts from now, so runs missed while disabled are not made up. A one-time job whose
  // time has passed is enabled but gets no next run.
  job->state.next_run_at_ms = enabled ? compute_next_run(job->schedule, now) : std::nullopt;
  CronJob result = *job;
  save();
  arm();
  return result;
}

async::Awaitable<bool> CronService::run_job(std::string id, bool force) {
  load_if_changed();
  const CronJob* job = find(id);
  if (!job) co_return false;
  if (!job->enabled && !force) co_return false;
  if (running_jobs_.count(id)) {
    log::warning("Cron: job '{}' ({}) is still running; not starting it again", job->name, id);
    co_return false;
  }
  // Read before the await, after which the job pointer may be stale.
  bool was_enabled = job->enabled;
  co_await execute(id);
  // A forced run of a disabled job leaves it disabled.
  if (CronJob* after = find(id); after && !was_enabled) {
    // execute() may have computed a next run for a repeating job; it is cleared here along with
    // the flag.
    after->enabled = false;
    after->state.next_run_at_ms = std::nullopt;
  }
  save();
  arm();
  co_return true;
}

// Unlike next_wake_ms(), the earliest time reported here includes jobs that are running now.
CronStatus CronService::status() {
  load_if_changed();
  CronStatus s;
  s.enabled = running_;
  s.jobs = jobs_.size();
  std::optional<std::int64_t> best;
  for (const auto& job : jobs_)
    if (job.enabled && job.state.next_run_at_ms && (!best || *job.state.next_run_at_ms < *best))
      best = job.state.next_run_at_ms;
  s.next_wake_at_ms = best;
  return s;
}

}  // namespace corvane::cron
