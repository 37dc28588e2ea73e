// The job service on a manual clock: schedules, the store file, refused schedules, a broken
// store, and a job that is still running.
#include "corvane/cron/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "corvane/cron/delivery.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/fs.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_home.hpp"

namespace corvane::cron {
namespace {

namespace asio = boost::asio;
using corvane::testing::ManualClock;
using corvane::testing::yield_until;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks CronService on a clock that moves only when a test advances it, so due times are exact
// offsets from the constant below. The fixture's on_job callback stands in for the agent: it
// records the job id, then may wait or throw as a test's flags say. Tests start the service, add
// jobs, advance the clock inside a coroutine and wait for the run to begin or finish, then compare
// the service's view with the store file. Further tests cover message and date helpers and compare
// the incremental store writer with a full write.
constexpr std::int64_t kStart = 1767225600000;  // the manual clock's 2026-01-01T00:00:00Z

// Member order matters: io_, clock_ and the temporary home are declared before service_, so they
// outlive the service that was given references to them.
class CronServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = home_.root() / "cron" / "jobs.json";
    service_ = std::make_unique<CronService>(io_.get_executor(), path_, &clock_);
    service_->on_job = [this](CronJob job) -> async::Awaitable<std::optional<std::string>> {
      // Recorded before any waiting or failure, so the size of runs_ tells how many runs have
      // begun, not how many have ended.
      runs_.push_back(job.id);
      // Both flags are read while a job runs, so a test can set them after adding the job. A held
      // run stays in running_jobs() until release_ is set.
      if (hold_) {
        bool released = co_await release_.wait();
        (void)released;
      }
      if (fail_) throw std::runtime_error("model unreachable");
      co_return std::optional<std::string>("answer");
    };
  }
  // After stop(), restart() lets the io_context run again and poll() gives pending coroutines a
  // chance to finish while the service still exists; only then is it destroyed.
  void TearDown() override {
    service_->stop();
    io_.restart();
    io_.poll();
    service_.reset();
  }

  void run(async::Awaitable<void> body) { async::run_until_complete(io_, std::move(body)); }

  json::Value stored() { return json::parse(util::read_file(path_)); }
  // Reads the file afresh on each call and returns a pointer into stored_doc_. The next call
  // replaces that document, so an earlier result must not be used after it. Null means the id
  // isn't in the file.
  const json::Value* stored_job(const std::string& id) {
    stored_doc_ = stored();
    for (const auto& j : stored_doc_.at("jobs").as_array())
      if (j.at("id").as_string() == id) return &j;
    return nullptr;
  }

  testing::TempHome home_{"cron"};
  asio::io_context io_;
  ManualClock clock_;
  std::filesystem::path path_;
  std::unique_ptr<CronService> service_;
  std::vector<std::string> runs_;
  bool hold_ = false;
  bool fail_ = false;
  async::OneShot<bool> release_;
  // Keeps the parsed document alive for the pointer that stored_job() returns.
  json::Value stored_doc_;
};

TEST_F(CronServiceTest, EveryJobRunsAndCountsItsIntervalFromTheEndOfTheRun) {
  service_->start();
  CronJob job = service_->add_job("ping", CronSchedule::every(60000), "say hi");
  EXPECT_EQ(job.state.next_run_at_ms, kStart + 60000);
  EXPECT_EQ(stored_job(job.id)->at("state").at("nextRunAtMs").as_int64(), kStart + 60000);
  hold_ = true;
  // The run starts at kStart + 60000 and ends at kStart + 90000. The next one is therefore due at
  // kStart + 150000, not at 120000 as it would be if counted from the start, while lastRunAtMs
  // keeps the start.
  run([&]() -> async::Awaitable<void> {
    co_await clock_.until_pending(1);
    EXPECT_EQ(clock_.waited().back(), seconds(60));  // sleeps until the job is due
    clock_.advance(seconds(60));
    // The run must have begun before the clock moves again; otherwise the 30 s would delay its
    // start instead of making it last longer.
    co_await yield_until([&] { return runs_.size() == 1; });
    clock_.advance(seconds(30));  // the run takes 30 s
    release_.set_value(true);
    // Waits for the end of the run, since runs_ was filled at its beginning and the final state is
    // read next.
    co_await yield_until([&] { return service_->running_jobs().empty(); });
  }());
  const json::Value* saved = stored_job(job.id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at("state").at("lastStatus").as_string(), "ok");
  EXPECT_EQ(saved->at("state").at("lastRunAtMs").as_int64(), kStart + 60000);
  EXPECT_EQ(saved->at("state").at("nextRunAtMs").as_int64(), kStart + 90000 + 60000);
}

// Both jobs are due at the same moment and differ in delete_after_run: the first vanishes from the
// store, the second stays, disabled and without a next run. With neither left to wait for, the
// service has no wake time.
TEST_F(CronServiceTest, OneTimeJobsAreRemovedOrDisabledAfterTheirRun) {
  service_->start();
  CronJob once = service_->add_job("once", CronSchedule::at(kStart + 5000), "a", true, "telegram",
                                   "42", /*delete_after_run=*/true);
  CronJob kept = service_->add_job("kept", CronSchedule::at(kStart + 5000), "b");
  run([&]() -> async::Awaitable<void> {
    co_await clock_.until_pending(1);
    clock_.advance(seconds(5));
    co_await yield_until([&] { return runs_.size() == 2; });
    co_await yield_until([&] { return service_->running_jobs().empty(); });
  }());
  EXPECT_EQ(stored_job(once.id), nullptr);
  const json::Value* saved = stored_job(kept.id);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->at("enabled").as_bool());
  EXPECT_TRUE(saved->at("state").at("nextRunAtMs").is_null());
  EXPECT_EQ(service_->status().next_wake_at_ms, std::nullopt);
}

TEST_F(CronServiceTest, CronJobFiresAtNineInItsOwnZone) {
  service_->start();
  CronJob job = service_->add_job("morning", CronSchedule::cron("0 9 * * *", "Asia/Shanghai"), "m");
  EXPECT_EQ(job.state.next_run_at_ms, kStart + 3600000);  // 09:00 in Shanghai is 01:00Z
  run([&]() -> async::Awaitable<void> {
    co_await clock_.until_pending(1);
    // Stops 1 ms short of the due time to show that the job doesn't fire early; the single
    // millisecond after it makes the job due.
    clock_.advance(milliseconds(3600000 - 1));
    co_await yield_until([&] { return clock_.pending_timers() == 1; });
    EXPECT_TRUE(runs_.empty());
    clock_.advance(milliseconds(1));
    co_await yield_until([&] { return runs_.size() == 1; });
  }());
  // Exactly 24 hours later, because Shanghai has no clock changes.
  EXPECT_EQ(service_->get_job(job.id)->state.next_run_at_ms, kStart + 3600000 + 86400000);
}

TEST_F(CronServiceTest, SchedulesThatCanNeverRunAreRefusedWithTheReason) {
  service_->start();
  // A one-time job set for exactly now counts as past, so the time must be strictly later. The
  // last two rows fill the schedule's fields directly to form combinations such as an interval
  // with a time zone.
  const std::pair<CronSchedule, const char*> cases[] = {
      {CronSchedule::every(0), "positive"},
      {CronSchedule::every(-5000), "positive"},
      {CronSchedule::at(kStart - 1000), "in the past"},
      {CronSchedule::at(kStart), "in the past"},
      {CronSchedule::cron("61 * * * *"), "invalid cron expression '61 * * * *'"},
      {CronSchedule::cron("0 0 31 2 *"), "never matches"},
      {CronSchedule::cron("0 9 * * *", "Mars/Olympus"), "unknown timezone 'Mars/Olympus'"},
      {{"every", {}, 60000, {}, std::string("UTC")}, "tz can only be used with cron schedules"},
      {{"hourly", {}, {}, {}, {}}, "unknown schedule kind"},
  };
  for (const auto& [schedule, message] : cases) {
    SCOPED_TRACE(message);
    try {
      service_->add_job("bad", schedule, "m");
      ADD_FAILURE() << "accepted";
    } catch (const ScheduleError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  // A refused schedule leaves nothing behind, neither in memory, disabled jobs included, nor in
  // the file.
  EXPECT_TRUE(service_->list_jobs(true).empty());
  EXPECT_TRUE(stored().at("jobs").as_array().empty());
}

TEST_F(CronServiceTest, BrokenStoreIsMovedAsideAndNeverOverwritten) {
  // Cut off inside a job object, so parsing fails although the beginning looks like a normal
  // store.
  const std::string broken = R"({"version": 1, "jobs": [{"id": "abc", "name": )";
  util::write_file_atomic(path_, broken);
  log::Capture logs;
  service_->start();
  EXPECT_TRUE(logs.contains("error", "Failed to load cron store"));
  EXPECT_TRUE(service_->list_jobs(true).empty());
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(path_.parent_path()))
    if (e.path().filename().string().starts_with("jobs.json.corrupt-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(util::read_file(aside[0]), broken);
  // Forces a save after the failed load. The new store holds just this job, and the set-aside copy
  // is compared again to show that the save left it alone.
  service_->add_job("new", CronSchedule::every(1000), "m");
  EXPECT_EQ(stored().at("jobs").as_array().size(), 1u);
  EXPECT_EQ(util::read_file(aside[0]), broken);
}

TEST_F(CronServiceTest, HandEditsArePickedUpAtTheNextOperation) {
  service_->start();
  service_->add_job("first", CronSchedule::every(60000), "m");
  CronJob edited;
  edited.id = "handmade";
  edited.name = "by hand";
  edited.schedule = CronSchedule::every(1000);
  edited.state.next_run_at_ms = kStart + 1000;
  // Replaces the whole file, so "first" is gone from it. The next operation must take the file
  // over the jobs in memory, which leaves only "handmade".
  util::write_file_atomic(path_, store_to_text({edited}));
  log::Capture logs;
  auto jobs = service_->list_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, "handmade");
  EXPECT_TRUE(logs.contains("info", "modified externally"));
}

TEST_F(CronServiceTest, RunningJobIsNeverStartedTwice) {
  service_->start();
  CronJob job = service_->add_job("slow", CronSchedule::every(60000), "m");
  hold_ = true;
  log::Capture logs;
  run([&]() -> async::Awaitable<void> {
    co_await clock_.until_pending(1);
    clock_.advance(seconds(60));
    // Waits until the held run has really begun, so that the manual run below meets a job in
    // progress.
    co_await yield_until([&] { return runs_.size() == 1; });
    // A manual run while it runs is refused.
    bool started = co_await service_->run_job(job.id, true);
    EXPECT_FALSE(started);
    // Re-arming the timer while the job runs (another job added) and time passing well beyond
    // the job's next time does not start it again.
    service_->add_job("other", CronSchedule::every(30000), "o");
    // Five minutes pass in one-minute steps, each reaching the slow job's original interval again
    // while its first run is still held.
    for (int i = 0; i < 5; ++i) {
      clock_.advance(seconds(60));
      int turns = 0;
      // There is no event to wait for when nothing should happen, so the predicate counts its own
      // checks and turns true on the 51st, giving other coroutines time to act.
      co_await yield_until([&] { return ++turns > 50; });
    }
    // Counts by id because the other job may have added its own entries to runs_.
    EXPECT_EQ(std::count(runs_.begin(), runs_.end(), job.id), 1);
    release_.set_value(true);
    co_await yield_until([&] { return service_->running_jobs().empty(); });
  }());
  EXPECT_TRUE(logs.contains("warning", "still running"));
  EXPECT_EQ(service_->get_job(job.id)->state.last_status, "ok");
}

TEST_F(CronServiceTest, FailingJobIsRecordedAndOthersStillRun) {
  service_->start();
  // Makes the callback throw after it has recorded the id, so two entries in runs_ prove that the
  // first failure didn't keep the second job from starting.
  fail_ = true;
  CronJob a = service_->add_job("a", CronSchedule::every(1000), "m");
  CronJob b = service_->add_job("b", CronSchedule::every(1000), "m");
  run([&]() -> async::Awaitable<void> {
    co_await clock_.until_pending(1);
    clock_.advance(seconds(1));
    co_await yield_until([&] { return runs_.size() == 2; });
    co_await yield_until([&] { return service_->running_jobs().empty(); });
  }());
  for (const auto& id : {a.id, b.id}) {
    auto job = service_->get_job(id);
    EXPECT_EQ(job->state.last_status, "error");
    // The stored error is the text of the exception thrown by the callback.
    EXPECT_EQ(job->state.last_error, "model unreachable");
  }
}

TEST_F(CronServiceTest, ManualRunsEnableAndStatus) {
  service_->start();
  CronJob job = service_->add_job("j", CronSchedule::every(3600000), "m");
  EXPECT_EQ(service_->status().to_json().at("jobs").as_int64(), 1);
  ASSERT_TRUE(service_->enable_job(job.id, false));
  // The only job is now disabled, so there is nothing to wake for.
  EXPECT_EQ(service_->status().next_wake_at_ms, std::nullopt);
  EXPECT_TRUE(service_->list_jobs().empty());
  EXPECT_EQ(service_->list_jobs(true).size(), 1u);
  run([&]() -> async::Awaitable<void> {
    // A disabled job is refused unless the second argument forces it, and an unknown id is refused
    // even then. The single entry in runs_ afterwards shows that just the forced call reached the
    // callback.
    bool plain = co_await service_->run_job(job.id);
    EXPECT_FALSE(plain);
    bool forced = co_await service_->run_job(job.id, true);
    EXPECT_TRUE(forced);
    bool unknown = co_await service_->run_job("nope", true);
    EXPECT_FALSE(unknown);
  }());
  EXPECT_EQ(runs_.size(), 1u);
  auto after = service_->get_job(job.id);
  // A forced run records its status but doesn't switch the job back on.
  EXPECT_FALSE(after->enabled);
  EXPECT_EQ(after->state.last_status, "ok");
  EXPECT_TRUE(service_->remove_job(job.id));
  EXPECT_FALSE(service_->remove_job(job.id));
  EXPECT_TRUE(stored().at("jobs").as_array().empty());
}

TEST_F(CronServiceTest, StartDoesNotCatchUpMissedRuns) {
  CronJob every;
  every.id = "every1";
  every.name = "every";
  every.schedule = CronSchedule::every(60000);
  every.state.next_run_at_ms = kStart - 3600000;
  // Copied from the interval job, so it also carries a next run one hour in the past.
  CronJob past = every;
  past.id = "past1";
  past.schedule = CronSchedule::at(kStart - 1000);
  // Written before start(), which loads the store and works out the next runs afresh.
  util::write_file_atomic(path_, store_to_text({every, past}));
  service_->start();
  // Counted from now: the hour of missed intervals is skipped, not run in a burst. The expired
  // one-time job stays enabled but gets no next run, so it never fires here.
  EXPECT_EQ(service_->get_job("every1")->state.next_run_at_ms, kStart + 60000);
  auto stale = service_->get_job("past1");
  EXPECT_TRUE(stale->enabled);
  EXPECT_EQ(stale->state.next_run_at_ms, std::nullopt);
  EXPECT_TRUE(runs_.empty());
}

TEST(CronDelivery, TriggerMessageAndSessionKeys) {
  // The trigger text prints local time, so the zone is fixed for the duration of the call to make
  // the expected string hold on any machine.
  setenv("TZ", "UTC", 1);
  auto when = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(*parse_iso_datetime_ms("2026-03-15T09:30:00Z")));
  EXPECT_EQ(build_task_trigger_message("日报", "总结今天", when),
            "[定时任务] 日报\n\n触发时间：03-15 09:30\n任务说明：总结今天");
  unsetenv("TZ");
  CronJob job;
  job.id = "ab12cd34";
  job.payload.deliver = true;
  job.payload.to = "web:0123456789ab";
  // A delivered job with a web chat as target and no channel runs in that chat's own session. The
  // two later combinations fall back to a session named after the job id.
  EXPECT_EQ(execution_session_key(job), "web:0123456789ab");
  job.payload.channel = "telegram";
  job.payload.to = "web:task-results";
  EXPECT_EQ(execution_session_key(job), "cron:ab12cd34");
  job.payload.channel = std::nullopt;
  job.payload.deliver = false;
  EXPECT_EQ(execution_session_key(job), "cron:ab12cd34");
}

TEST(CronDelivery, IsoDateTimes) {
  // The offset is taken off to get UTC: 10:30 at +02:00 is 08:30. A fraction is printed with six
  // digits, and left out when it is zero.
  EXPECT_EQ(format_utc_iso(*parse_iso_datetime_ms("2026-02-12T10:30:00+02:00")),
            "2026-02-12T08:30:00+00:00");
  EXPECT_EQ(format_utc_iso(*parse_iso_datetime_ms("2026-02-12T10:30:00.250Z")),
            "2026-02-12T10:30:00.250000+00:00");
  // Text without a zone is read in the process's local time; Berlin is one hour ahead in February,
  // so 10:30 becomes 09:30 UTC.
  setenv("TZ", "Europe/Berlin", 1);
  EXPECT_EQ(format_utc_iso(*parse_iso_datetime_ms("2026-02-12T10:30:00")),
            "2026-02-12T09:30:00+00:00");
  unsetenv("TZ");
  // Beyond plain nonsense, the list holds a day that doesn't exist, an hour out of range, trailing
  // characters and a one-digit month. Each gives nullopt, not a nearby valid time.
  for (const char* bad : {"", "tomorrow", "2026-02-30T10:00:00", "2026-02-12T25:00:00",
                          "2026-02-12T10:30:00junk", "2026-2-12"})
    EXPECT_EQ(parse_iso_datetime_ms(bad), std::nullopt) << bad;
}

}  // namespace
// The writer that re-serialises only changed jobs must write exactly what a full write does,
// whatever happened to the jobs between two saves.
TEST(StoreWriter, WritesWhatAFullWriteWrites) {
  auto job = [](std::string id, CronSchedule schedule) {
    CronJob j;
    j.id = id;
    // Quotes and a line break must be escaped in JSON, so a writer that pieces the text together
    // can't pass by copying names raw.
    j.name = "job \"" + id + "\"\nwith a line break";
    j.schedule = std::move(schedule);
    j.payload.message = "do " + id;
    j.state.next_run_at_ms = 1000;
    return j;
  };
  std::vector<CronJob> jobs = {job("a", CronSchedule::every(60000)),
                               job("b", CronSchedule::cron("0 9 * * 1-5", "Europe/Berlin")),
                               job("c", CronSchedule::at(5000))};
  // One writer serves all steps, so whatever it keeps from earlier saves is put to the test; a new
  // one per step would hide stale text.
  StoreWriter writer;
  // The steps build on each other. After the removal the order is a, c; the new b makes it a, c,
  // b; the swap turns that into b, c, a, so the job disabled next is c.
  std::vector<std::function<void()>> steps = {
      [] {},
      [&] { jobs[1].state.last_status = "ok"; },                  // state of one job
      [&] { jobs[0].payload.to = "chat 7"; },                     // payload
      [&] { jobs.erase(jobs.begin() + 1); },                      // removed
      [&] { jobs.push_back(job("b", CronSchedule::every(1))); },  // same id comes back changed
      [&] { std::swap(jobs[0], jobs[2]); },                       // order
      [&] { jobs[1].enabled = false; },
      [&] { jobs.clear(); },
      [&] { jobs.push_back(job("z", CronSchedule::every(5))); },
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i]();
    std::string full = store_to_text(jobs);
    EXPECT_EQ(writer.text(jobs), full) << "after step " << i;
    // Reads the full text back as well, so two writers that dropped the same field would still be
    // caught.
    EXPECT_EQ(store_from_text(full), jobs) << "after step " << i;
  }
}

}  // namespace corvane::cron
