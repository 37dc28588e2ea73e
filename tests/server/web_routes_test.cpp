// The task center, skill settings and suggestions, asset library and update feed routes of the
// application, on a real socket with a real cron service, attachment store and skill files.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "corvane/agent/session_manager.hpp"
#include "corvane/agent/skill_suggestions.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/config/store.hpp"
#include "corvane/cron/service.hpp"
#include "corvane/records/attachment_store.hpp"
#include "corvane/security/network_guard.hpp"
#include "corvane/server/app.hpp"
#include "corvane/server/connection_manager.hpp"
#include "corvane/server/routes/task_labels.hpp"
#include "corvane/server/web_channel.hpp"
#include "corvane/util/fs.hpp"
#include "support/manual_clock.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::RawClient;
using testing::RawResponse;

// Body is the parsed JSON when the response parses, and otherwise a JSON string holding the raw
// text, so a test can still print or compare a reply that is not JSON.
struct Reply {
  int status = 0;
  json::Value body;
};

class RoutesTest : public ::testing::Test {
 public:
  // Builds the whole application and leaves it listening. Tests that need other options must
  // change options_ before calling this, because create_app receives them here.
  void start(bool with_cron = true) {
    if (with_cron) {
      cron_ = std::make_shared<cron::CronService>(io_.get_executor(), home_.root() / "cron.json");
      // Stands in for the agent run: it records the id in ran_ and reports "done", so a test can
      // tell exactly which jobs ran and how often.
      cron_->on_job = [this](cron::CronJob job) -> async::Awaitable<std::optional<std::string>> {
        ran_.push_back(job.id);
        co_return std::optional<std::string>("done");
      };
      cron_->start();
      // Only a raw pointer is handed over; cron_ keeps the ownership. Without cron the pointer
      // stays as it was, and the routes have no service to use.
      options_.extra.cron_service = cron_.get();
    }
    config::Config cfg;
    cfg.agents.defaults.workspace = home_.workspace().string();
    // The config goes to disk first because the store is opened on that path, and tests later
    // reload the same file to see what a route has written.
    config::save_config(cfg, home_.config_path());
    config_ = std::make_shared<config::ConfigStore>(home_.config_path());
    options_.extra.config_store = config_;
    options_.find_ui = false;
    sessions_ = std::make_shared<agent::SessionManager>(home_.workspace());
    app_ = create_app(bus_, sessions_, home_.workspace(), connections_, web_, options_);
    // The server takes the router out of the application, so app_->router() must not be used after
    // this. Port 0 lets the system choose a free port, and the application learns the real one
    // only after start().
    server_ = std::make_unique<net::HttpServer>(io_.get_executor(), std::move(app_->router()),
                                                app_->server_options(0));
    server_->start();
    app_->set_port(server_->port());
  }
  void TearDown() override {
    // The order matters: the server stops first, so no request can reach the cron service while
    // that is being stopped. Both checks allow for a test that never got as far as creating them.
    if (server_) async::run_until_complete(io_, server_->stop());
    if (cron_) cron_->stop();
    // The stopped timer unwinds while the service still exists.
    io_.restart();
    // poll() runs the handlers that are ready without waiting and returns how many ran, so the
    // loop ends once nothing more is ready. The restart before it is needed because a stopped
    // io_context runs no handlers.
    while (io_.poll() > 0) {
    }
  }

  // Sends one request over a new connection and blocks until the response is in. Client and server
  // share io_, so driving the client coroutine to its end also runs the server's side of the
  // exchange on this thread.
  Reply call(std::string method, std::string target, std::string body = "") {
    // The coroutine takes its arguments by value, so they live in its own frame across each
    // suspension instead of referring to strings of the caller.
    auto go = [](uint16_t port, std::string method, std::string target,
                 std::string body) -> async::Awaitable<RawResponse> {
      RawClient client = co_await RawClient::connect(port);
      std::vector<std::pair<std::string, std::string>> headers;
      // A request without a body carries no content type, which is how the run and approve routes
      // are called when they get no options.
      if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
      RawResponse res = co_await client.request(std::move(method), std::move(target),
                                                std::move(body), std::move(headers));
      co_return res;
    };
    RawResponse res = async::run_until_complete(
        io_, go(server_->port(), std::move(method), std::move(target), std::move(body)));
    Reply r;
    r.status = res.status;
    r.body = json::try_parse(res.body).value_or(json::Value(res.body));
    return r;
  }
  static std::string detail(const Reply& r) { return json::get_string(r.body, "detail"); }

  // Members are destroyed in reverse order, so the server and the application go before the cron
  // service, the options and the io_context they were built on. Keep that order when adding
  // members.
  testing::TempHome home_{"routes"};
  asio::io_context io_;
  bus::MessageBus bus_;
  WebChannel web_{bus_};
  ConnectionManager connections_;
  AppOptions options_;
  std::shared_ptr<cron::CronService> cron_;
  std::shared_ptr<config::ConfigStore> config_;
  std::shared_ptr<agent::SessionManager> sessions_;
  std::unique_ptr<App> app_;
  std::unique_ptr<net::HttpServer> server_;
  std::vector<std::string> ran_;
};

// --- task center ---

TEST(TaskLabels, DescribeSchedules) {
  using cron::CronSchedule;
  // An interval is shown in the largest unit that divides it evenly: 7200 s gives 2 hours, 90 s is
  // no whole number of minutes and stays in seconds, and 1500 ms is no whole number of seconds.
  // Cron expressions with a fixed time and a simple weekday pattern are put in words, with 7 as
  // Sunday; others are shown raw. The last case has a kind but no interval and falls back to the
  // bare kind.
  struct Case {
    CronSchedule schedule;
    std::string label;
  } cases[] = {
      {CronSchedule::every(7200 * 1000), "每 2 小时"},
      {CronSchedule::every(90 * 1000), "每 90 秒"},
      {CronSchedule::every(300 * 1000), "每 5 分钟"},
      {CronSchedule::every(1500), "每 1500 毫秒"},
      {CronSchedule::cron("0 9 * * 1-5", "Asia/Shanghai"), "工作日 09:00 (Asia/Shanghai)"},
      {CronSchedule::cron("30 8 * * 7"), "每周日 08:30"},
      {CronSchedule::cron("5 18 * * *"), "每天 18:05"},
      {CronSchedule::cron("0 9 * * 3"), "每周三 09:00"},
      {CronSchedule::cron("0 9 1 * *"), "cron: 0 9 1 * *"},
      {CronSchedule::cron("*/5 * * * *", "UTC"), "cron: */5 * * * * (UTC)"},
      {CronSchedule::at(1777624200000), "单次: 2026-05-01T08:30:00+00:00"},
      {CronSchedule{"every", {}, {}, {}, {}}, "every"},
  };
  for (const auto& c : cases) EXPECT_EQ(routes::schedule_label(c.schedule), c.label) << c.label;
}

// The time zone belongs to the whole process, so tzset() is needed after each change of TZ for the
// C library to notice it. The zone is eight hours ahead of UTC, hence 08:30 local is 00:30 UTC.
TEST(TaskLabels, OneOffTimesWithoutOffsetAreLocal) {
  ASSERT_EQ(setenv("TZ", "Asia/Shanghai", 1), 0);
  tzset();
  EXPECT_EQ(routes::parse_local_iso("2026-05-01T08:30:00"), 1777595400000);  // 00:30 UTC
  EXPECT_EQ(routes::parse_local_iso("2026-05-01T08:30:00Z"), 1777624200000);
  // An explicit offset wins over the local zone: 08:30 at +02:00 is 06:30 UTC, six hours after the
  // first value.
  EXPECT_EQ(routes::parse_local_iso("2026-05-01T08:30:00+02:00"), 1777617000000);
  // Fractions of a second are kept, here as 250 ms on top of the first value.
  EXPECT_EQ(routes::parse_local_iso("2026-05-01T08:30:00.250"), 1777595400250);
  EXPECT_FALSE(routes::parse_local_iso("tomorrow").has_value());
  // The checks above are EXPECTs, which do not leave the test when they fail, so later tests do
  // not inherit this zone.
  unsetenv("TZ");
  tzset();
}

TEST_F(RoutesTest, TaskCenterCreatesTogglesRunsAndDeletesJobs) {
  start();
  // The blanks around name and message are there to be trimmed, and "deliver" is left out so that
  // its default shows: results go to the shared web session.
  Reply created = call("POST", "/api/cron/jobs",
                       R"({"name": " Report ", "message": " sum up ", "schedule_kind": "every",
                           "every_seconds": 7200})");
  ASSERT_EQ(created.status, 200) << json::dump_compact(created.body);
  const json::Object& job = created.body.as_object();
  std::string id(job.at("id").as_string());
  EXPECT_EQ(job.at("name"), "Report");
  EXPECT_EQ(job.at("message"), "sum up");
  EXPECT_EQ(job.at("deliver"), true);
  EXPECT_EQ(job.at("channel"), "web");
  EXPECT_EQ(job.at("to"), "web:task-results");
  EXPECT_EQ(job.at("schedule").at("label"), "每 2 小时");
  // The request gives seconds and the job stores milliseconds, so 7200 becomes 7200000.
  EXPECT_EQ(job.at("schedule").at("every_ms"), 7200000);
  EXPECT_EQ(job.at("delete_after_run"), false);
  EXPECT_TRUE(job.at("state").at("next_run_at_ms").is_int64());
  // The results session exists with its title.
  sessions_->invalidate("web:task-results");
  // get_or_create would hand back a session in either case, so it is the title that shows the
  // route had set it up.
  EXPECT_EQ(sessions_->get_or_create("web:task-results")->title(), "任务结果");

  // With delivery off there is no target, so channel and to are null. The date is far enough ahead
  // to be in the future in whatever zone the test runs.
  Reply quiet = call("POST", "/api/cron/jobs",
                     R"({"name": "q", "message": "m", "schedule_kind": "at",
                         "at": "2099-01-01T00:00:00", "deliver": false})");
  ASSERT_EQ(quiet.status, 200);
  EXPECT_TRUE(quiet.body.at("channel").is_null());
  EXPECT_TRUE(quiet.body.at("to").is_null());
  EXPECT_EQ(quiet.body.at("delete_after_run"), false);

  Reply jobs = call("GET", "/api/cron/jobs");
  ASSERT_EQ(jobs.body.as_array().size(), 2u);
  EXPECT_EQ(jobs.body.as_array()[0].at("id").as_string(), id);  // runs sooner

  Reply off = call("POST", "/api/cron/jobs/" + id + "/toggle", R"({"enabled": false})");
  EXPECT_EQ(off.body.at("enabled"), false);
  // The disabled job drops out of the filtered list, while the status count still includes it.
  EXPECT_EQ(call("GET", "/api/cron/jobs?include_disabled=false").body.as_array().size(), 1u);
  EXPECT_EQ(call("GET", "/api/cron/status").body.at("jobs"), 2);

  // A disabled job still runs when asked to; the answer comes after the run.
  Reply run = call("POST", "/api/cron/jobs/" + id + "/run");
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(run.body, (json::Object{{"success", true}, {"job_id", id}}));
  // The comparison is with the whole list, so a second run of the job, or a run of the other one,
  // would fail here too.
  EXPECT_EQ(ran_, std::vector<std::string>{id});
  // The job that was first is now at index 1: being disabled, it is listed behind the one planned
  // for 2099.
  EXPECT_EQ(call("GET", "/api/cron/jobs").body.as_array()[1].at("state").at("last_status"), "ok");

  Reply removed = call("DELETE", "/api/cron/jobs/" + id);
  EXPECT_EQ(removed.body, (json::Object{{"success", true}, {"job_id", id}}));
  EXPECT_EQ(call("GET", "/api/cron/jobs").body.as_array().size(), 1u);
  // The id was valid a moment ago, so this covers a client that acts on an outdated list. Both
  // routes answer with the same text.
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"DELETE", ""}, {"POST", "/run"}}) {
    Reply missing = call(method, "/api/cron/jobs/" + id + path);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(detail(missing), "Job '" + id + "' not found");
  }
  EXPECT_EQ(call("POST", "/api/cron/jobs/nope/toggle", R"({"enabled": true})").status, 404);

  // One line is expected for each kind of change made above. The log is searched as text, so the
  // check of the target session depends on the space after the colon in the written JSON.
  std::string log = util::read_file(home_.workspace() / "logs" / "audit.jsonl");
  for (const char* action :
       {"cron.job.created", "cron.job.toggled", "cron.job.run", "cron.job.deleted"})
    EXPECT_NE(log.find(action), std::string::npos) << action;
  EXPECT_NE(log.find("\"target_session\": \"web:task-results\""), std::string::npos) << log;
}

// A body with a missing name, a wrong type or an unknown kind gets 422, while one that is well
// formed but has an unusable value gets 400. Fields needed by only one kind, such as cron_expr,
// also give 400 when absent.
TEST_F(RoutesTest, TaskCenterRefusesIncompleteJobs) {
  start();
  struct Case {
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {R"({"name": " ", "message": "m", "schedule_kind": "every", "every_seconds": 5})", 400,
       "name is required"},
      {R"({"name": "n", "message": "", "schedule_kind": "every", "every_seconds": 5})", 400,
       "message is required"},
      {R"({"name": "n", "message": "m", "schedule_kind": "every", "every_seconds": 0})", 400,
       "every_seconds must be greater than 0"},
      {R"({"name": "n", "message": "m", "schedule_kind": "every"})", 400,
       "every_seconds must be greater than 0"},
      {R"({"name": "n", "message": "m", "schedule_kind": "cron"})", 400, "cron_expr is required"},
      {R"({"name": "n", "message": "m", "schedule_kind": "at"})", 400, "at is required"},
      {R"({"name": "n", "message": "m", "schedule_kind": "at", "at": "soon"})", 400,
       "Invalid datetime format. Expected YYYY-MM-DDTHH:MM:SS"},
      {R"({"name": "n", "message": "m", "schedule_kind": "hourly"})", 422, ""},
      {R"({"message": "m", "schedule_kind": "every", "every_seconds": 5})", 422, ""},
      {R"({"name": "n", "message": "m", "schedule_kind": "every", "every_seconds": "x"})", 422, ""},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", "/api/cron/jobs", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // An empty detail in the table means that only the status is checked.
    if (!c.detail.empty()) EXPECT_EQ(detail(r), c.detail) << c.body;
  }
  // The service's own check of the schedule.
  Reply past = call("POST", "/api/cron/jobs",
                    R"({"name": "n", "message": "m", "schedule_kind": "at",
                        "at": "2001-01-01T00:00:00Z"})");
  // The time parses well, so it passes the format check that "soon" fails and is refused only for
  // lying in the past.
  EXPECT_EQ(past.status, 400);
  EXPECT_FALSE(detail(past).empty());
  // Minutes run from 0 to 59, so 61 makes the expression invalid although it has the right five
  // fields.
  Reply bad_cron = call("POST", "/api/cron/jobs",
                        R"({"name": "n", "message": "m", "schedule_kind": "cron",
                            "cron_expr": "61 * * * *"})");
  EXPECT_EQ(bad_cron.status, 400);
  // None of the refused requests may leave a job behind, including the two that got as far as the
  // service.
  EXPECT_TRUE(call("GET", "/api/cron/jobs").body.as_array().empty());
}

TEST_F(RoutesTest, TaskCenterWithoutCronService) {
  start(/*with_cron=*/false);
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/cron/status"},
                                                        {"GET", "/api/cron/jobs"},
                                                        {"DELETE", "/api/cron/jobs/x"}}) {
    // Deleting the unknown job x gives 503 and not 404, so the missing service is reported ahead
    // of the missing job.
    Reply r = call(method, path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(detail(r), "Cron service is not available");
  }
}

// --- skills ---

TEST_F(RoutesTest, SkillListAndEnabling) {
  start();
  // The files are written after start(), so the list has to pick up skills that appear while the
  // server is running.
  auto skill = [&](const std::string& name, const std::string& text) {
    util::write_file_atomic(home_.workspace() / "skills" / name / "SKILL.md", text);
  };
  skill("zeta", "---\ndescription: last\nmetadata: {\"corvane\": {\"emoji\": \"🌤\"}}\n---\nz");
  // This skill has no description, so its name is shown instead, and it requires a program that
  // cannot be found, which makes it unavailable.
  skill("alpha",
        "---\nalways: true\nmetadata: {\"corvane\": {\"requires\": {\"bins\": "
        "[\"not-installed-anywhere\"]}}}\n---\na");

  Reply list = call("GET", "/api/skills/list");
  ASSERT_EQ(list.status, 200);
  const json::Array& items = list.body.at("items").as_array();
  // Only a lower bound, because built-in skills may follow. Workspace skills come first, sorted by
  // name: zeta was written before alpha but is listed after it.
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[0].at("name"), "alpha");
  EXPECT_EQ(items[0].at("description"), "alpha");
  EXPECT_EQ(items[0].at("available"), false);
  EXPECT_EQ(items[0].at("missing_requirements"), "CLI: not-installed-anywhere");
  EXPECT_EQ(items[0].at("always"), true);
  EXPECT_EQ(items[0].at("source"), "workspace");
  EXPECT_EQ(items[1].at("name"), "zeta");
  EXPECT_EQ(items[1].at("description"), "last");
  EXPECT_EQ(items[1].at("emoji"), "🌤");
  EXPECT_TRUE(items[1].at("missing_requirements").is_null());
  EXPECT_EQ(items[1].at("enabled"), true);
  for (size_t i = 2; i < items.size(); ++i) EXPECT_EQ(items[i].at("source"), "builtin");

  // Disabling twice stores the name once; enabling removes it.
  for (int i = 0; i < 2; ++i) {
    Reply off = call("PUT", "/api/skills/zeta/enabled", R"({"enabled": false})");
    ASSERT_EQ(off.status, 200) << json::dump_compact(off.body);
    EXPECT_EQ(off.body.at("enabled"), false);
  }
  // Read back from the file instead of from config_, which shows that the change was saved and not
  // just held in memory.
  EXPECT_EQ(config::load_config(home_.config_path()).skills.disabled,
            std::vector<std::string>{"zeta"});
  // The file keeps what it had besides.
  EXPECT_EQ(config::load_config(home_.config_path()).agents.defaults.workspace,
            home_.workspace().string());
  EXPECT_EQ(call("PUT", "/api/skills/zeta/enabled", R"({"enabled": true})").body.at("enabled"),
            true);
  EXPECT_TRUE(config::load_config(home_.config_path()).skills.disabled.empty());

  // The encoded slash does not split the path into more segments. It is decoded inside the name,
  // and the lookup finds no skill called "../zeta".
  Reply unknown = call("PUT", "/api/skills/..%2Fzeta/enabled", R"({"enabled": false})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(detail(unknown), "Skill '../zeta' not found");
  // A blank name is refused with 400 before any question of whether it exists, and a body without
  // "enabled" with 422, so there is no default for the switch.
  EXPECT_EQ(call("PUT", "/api/skills/%20/enabled", R"({"enabled": false})").status, 400);
  EXPECT_EQ(call("PUT", "/api/skills/zeta/enabled", R"({})").status, 422);
}

TEST_F(RoutesTest, SkillSuggestionsAreApprovedAndRejected) {
  start();
  // A second store on the same workspace: the test and the routes share suggestions only through
  // what is stored there.
  agent::SkillSuggestionStore store(home_.workspace());
  auto keep = store.create("Log Rotation", "Rotate logs", "1. check\n2. rotate", {"big logs"});
  auto drop = store.create("other", "d", "some body here", {});
  // A skill of this name is already installed, so approving the suggestion of the same name would
  // replace it.
  util::write_file_atomic(home_.workspace() / "skills/existing/SKILL.md", "mine\n");
  auto clash = store.create("existing", "d", "proposed body", {});

  Reply list = call("GET", "/api/skills/suggestions");
  ASSERT_EQ(list.status, 200);
  const json::Array& items = list.body.at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  // The suggestion created first is listed first. Its name was turned from "Log Rotation" into a
  // form that can serve as a directory name.
  EXPECT_EQ(items[0].at("preview_markdown").as_string(), store.render_preview(keep));
  EXPECT_EQ(items[0].at("diff_markdown"), "");
  EXPECT_EQ(items[0].at("name"), "log-rotation");

  Reply approved = call("POST", "/api/skills/suggestions/" + keep.id + "/approve");
  ASSERT_EQ(approved.status, 200) << json::dump_compact(approved.body);
  EXPECT_EQ(approved.body.at("path").as_string(),
            (home_.workspace() / "skills/log-rotation/SKILL.md").string());
  // The installed file equals the preview, so the user gets exactly the text that was shown before
  // approval.
  EXPECT_EQ(util::read_file(home_.workspace() / "skills/log-rotation/SKILL.md"),
            store.render_preview(keep));

  // The refusal must keep the suggestion, since the forced approval that follows uses the same id.
  Reply exists = call("POST", "/api/skills/suggestions/" + clash.id + "/approve", R"({})");
  EXPECT_EQ(exists.status, 409);
  EXPECT_EQ(detail(exists), "Skill already exists");
  Reply forced =
      call("POST", "/api/skills/suggestions/" + clash.id + "/approve", R"({"overwrite": true})");
  EXPECT_EQ(forced.status, 200);
  // Approval uses the suggestion up, so a second attempt no longer finds it.
  EXPECT_EQ(call("POST", "/api/skills/suggestions/" + keep.id + "/approve").status, 404);

  EXPECT_EQ(call("DELETE", "/api/skills/suggestions/" + drop.id).body,
            (json::Object{{"deleted", true}}));
  // Rejecting twice is no error; the answer merely says that there was nothing left to delete.
  EXPECT_EQ(call("DELETE", "/api/skills/suggestions/" + drop.id).body,
            (json::Object{{"deleted", false}}));
  EXPECT_TRUE(call("GET", "/api/skills/suggestions").body.at("items").as_array().empty());
  // Rejecting a suggestion must not leave a skill directory behind.
  EXPECT_FALSE(fs::exists(home_.workspace() / "skills/other"));
}

// --- assets ---

class AssetsTest : public RoutesTest {
 protected:
  // Adds a generated file directly to the application's own attachment store, without a request,
  // and returns the record id. Each file has the same content, so a category cannot come from the
  // bytes.
  std::string generated(const std::string& session, const std::string& name) {
    json::Object ref = app_->chat_service().attachments().create_generated(session, name, "data");
    return std::string(ref.at("id").as_string());
  }
  std::string upload(const std::string& session, const std::string& name) {
    records::UploadPolicy policy;
    auto stored =
        app_->chat_service().attachments().create_user_upload(session, name, "data", "", policy);
    return stored.record.id;
  }
  // Sorted, so that the category tests do not depend on the order in which the route lists the
  // records.
  std::vector<std::string> names(const std::string& query) {
    Reply r = call("GET", "/api/assets" + query);
    EXPECT_EQ(r.status, 200) << query;
    std::vector<std::string> out;
    for (const auto& item : r.body.at("items").as_array())
      out.emplace_back(item.at("name").as_string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(AssetsTest, CategoriesSelectTheirRecords) {
  start();
  generated("creative:music", "song.mp3");
  generated("creative:tts", "speech.mp3");
  generated("creative:voice_clone", "clone.mp3");
  generated("creative:voice_design", "design.wav");
  generated("web:a", "picture.png");
  upload("web:a", "memo.mp3");
  upload("web:a", "notes.txt");
  upload("web:b", "clip.mp4");
  std::string gone = generated("web:a", "old.png");
  // The expired picture would otherwise match the image category, so its absence from the expected
  // lists is part of the test.
  app_->chat_service().attachments().mark_expired(gone);

  using V = std::vector<std::string>;
  // For the creative sessions the session name selects the category: song.mp3 and speech.mp3 have
  // the same extension but different categories. Audio takes in all of these and the uploaded
  // memo.mp3, which has no narrower category. With no category the result is the same as for
  // images.
  struct Case {
    std::string query;
    V expected;
  } cases[] = {
      {"", V{"picture.png"}},
      {"?category=image", V{"picture.png"}},
      {"?category=video", V{"clip.mp4"}},
      {"?category=music", V{"song.mp3"}},
      {"?category=tts", V{"speech.mp3"}},
      {"?category=voice_clone", V{"clone.mp3"}},
      {"?category=voice_design", V{"design.wav"}},
      {"?category=audio", V{"clone.mp3", "design.wav", "memo.mp3", "song.mp3", "speech.mp3"}},
      {"?category=file", V{"notes.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.query), c.expected) << c.query;
  EXPECT_EQ(call("GET", "/api/assets?category=everything").status, 422);
  // A limit that is no number is an error, unlike a number out of range, which is brought into
  // range.
  EXPECT_EQ(call("GET", "/api/assets?limit=many").status, 422);
}

TEST_F(AssetsTest, PagesFavouritesAndProjects) {
  start();
  // Five more than the largest page of 200, so that even a request for 500 leaves a rest and has
  // to return a cursor.
  for (int i = 0; i < 205; ++i) generated("web:p", "img" + std::to_string(i) + ".png");
  Reply capped = call("GET", "/api/assets?limit=500");
  EXPECT_EQ(capped.body.at("items").as_array().size(), 200u);
  EXPECT_EQ(capped.body.at("total"), 205);
  EXPECT_EQ(capped.body.at("next_cursor"), 200);

  Reply first = call("GET", "/api/assets?limit=60");
  EXPECT_EQ(first.body.at("items").as_array().size(), 60u);
  EXPECT_EQ(first.body.at("next_cursor"), 60);
  // The cursor is an offset into the list: from 180 there are 205 - 180 = 25 records left, fewer
  // than the 60 asked for, so there is no next page.
  Reply last = call("GET", "/api/assets?cursor=180&limit=60");
  EXPECT_EQ(last.body.at("items").as_array().size(), 25u);
  EXPECT_TRUE(last.body.at("next_cursor").is_null());
  // A negative cursor still gives a result, and a limit of 0 is raised to 1.
  EXPECT_EQ(call("GET", "/api/assets?cursor=-5&limit=0").body.at("items").as_array().size(), 1u);

  // Newest first.
  const json::Array& page = first.body.at("items").as_array();
  // Timestamps are compared as text. Equal neighbours are allowed, because records made in quick
  // succession can carry the same time.
  for (size_t i = 1; i < page.size(); ++i)
    EXPECT_GE(page[i - 1].at("created_at").as_string(), page[i].at("created_at").as_string());

  std::string id(page[0].at("id").as_string());
  Reply fav = call("PATCH", "/api/assets/" + id, R"({"favorite": true})");
  ASSERT_EQ(fav.status, 200);
  EXPECT_EQ(fav.body.at("favorite"), true);
  EXPECT_EQ(call("GET", "/api/assets?favorite=true").body.at("total"), 1);
  // Records that were never marked count as not favourite: 205 - 1 = 204.
  EXPECT_EQ(call("GET", "/api/assets?favorite=false").body.at("total"), 204);
  EXPECT_EQ(call("PATCH", "/api/assets/att_missing", R"({"favorite": true})").status, 404);

  // The project of the asset's session.
  auto session = sessions_->get_or_create("web:p");
  // The project is set after the files were made, so the route has to look it up through the
  // session when listing instead of relying on what was stored with the record.
  session->set_project_id("proj_1");
  sessions_->save(session);
  EXPECT_EQ(call("GET", "/api/assets?limit=1").body.at("items").at(0).at("project_id"), "proj_1");
}

TEST_F(AssetsTest, DeletingAnUploadStillInAConversationIsRefused) {
  start();
  std::string used = upload("web:chat", "report.pdf");
  std::string unused = upload("web:chat", "draft.pdf");
  std::string picture = generated("web:chat", "picture.png");
  auto session = sessions_->get_or_create("web:chat");
  json::Object ref;
  ref["id"] = used;
  json::Object extras;
  // The message refers to the upload by its id, and this reference in the saved session is what
  // blocks the deletion.
  extras["attachments"] = json::Array{ref};
  session->add_message("user", "see the report", extras);
  sessions_->save(session);
  // The path is taken before the request, because it can be read from the record only while that
  // exists.
  fs::path used_file = app_->chat_service().attachments().get_record(used)->storage_path;

  Reply refused = call("DELETE", "/api/assets/" + used);
  EXPECT_EQ(refused.status, 409);
  // The refusal names the conversation, so the user can tell where the file is still in use.
  EXPECT_NE(detail(refused).find("web:chat"), std::string::npos);
  EXPECT_TRUE(fs::exists(used_file));
  EXPECT_TRUE(app_->chat_service().attachments().get_record(used).has_value());

  // Neither of these is mentioned in a message, though both belong to the same session as the
  // refused file: the reference counts, not the session.
  for (const std::string& id : {unused, picture}) {
    fs::path file = app_->chat_service().attachments().get_record(id)->storage_path;
    Reply ok = call("DELETE", "/api/assets/" + id);
    EXPECT_EQ(ok.body, (json::Object{{"success", true}, {"id", id}}));
    EXPECT_FALSE(fs::exists(file));
  }
  // Deleting an asset a second time is a 404, unlike rejecting a suggestion twice.
  EXPECT_EQ(call("DELETE", "/api/assets/" + unused).status, 404);
}

// --- update feed ---

class UpdatesTest : public RoutesTest {
 protected:
  // Starts a second server on the same io_ to play the upstream. It must be running before the
  // options are filled in, as its port goes into both the feed address and the guard's exemption,
  // and start() has to come last.
  void start_feed() {
    net::Router router;
    router.get("/feed/versions.json",
               [this](net::HttpRequest req) { return answer(this, std::move(req)); });
    upstream_ = std::make_unique<net::HttpServer>(io_.get_executor(), std::move(router));
    upstream_->start();
    auto loopback = asio::ip::make_address("127.0.0.1");
    // The resolver answers loopback for every host name, and the exemption covers just this one
    // address and port. Without it the guard would refuse the feed, as the last test shows.
    options_.extra.network_guard = std::make_shared<const security::NetworkGuard>(
        [loopback](const std::string&) { return std::vector<security::IpAddress>{loopback}; },
        std::vector<security::NetworkGuard::Exemption>{{loopback, upstream_->port()}});
    options_.extra.updates_url =
        "http://127.0.0.1:" + std::to_string(upstream_->port()) + "/feed/versions.json";
    // With the clock under the test's control, cached documents can age without any waiting.
    options_.extra.clock = &clock_;
    start();
  }
  // Reads status_ and body_ when the request arrives, so a test can change the upstream's
  // behaviour between two calls. The fixture comes in as a parameter, which is kept in the
  // coroutine's frame.
  static async::Awaitable<net::HttpResponse> answer(UpdatesTest* t, net::HttpRequest req) {
    ++t->hits_;
    t->accept_ = req.headers.get("Accept").value_or("");
    co_return net::HttpResponse::text(t->body_, t->status_, "application/json");
  }
  // The application stops first and the upstream it fetches from afterwards. The pointer is null
  // when a test failed before start_feed() created the server.
  void TearDown() override {
    RoutesTest::TearDown();
    if (upstream_) async::run_until_complete(io_, upstream_->stop());
  }

  std::unique_ptr<net::HttpServer> upstream_;
  corvane::testing::ManualClock clock_;
  int hits_ = 0;
  int status_ = 200;
  std::string body_ = R"({"latest": "1.2.0", "notes": ["x"]})";
  std::string accept_;
};

TEST_F(UpdatesTest, TheFeedIsCachedForAMinuteAndServedStaleWhenTheUpstreamFails) {
  start_feed();
  Reply first = call("GET", "/api/updates/versions");
  ASSERT_EQ(first.status, 200) << json::dump_compact(first.body);
  EXPECT_EQ(first.body, json::parse(body_));
  EXPECT_EQ(accept_, "application/json");
  call("GET", "/api/updates/versions");
  // The second call was answered from the cache, so the upstream has still seen one request.
  EXPECT_EQ(hits_, 1);

  // One second past the minute, just enough for the cached document to count as old.
  clock_.advance(std::chrono::seconds(61));
  body_ = R"({"latest": "1.3.0"})";
  EXPECT_EQ(call("GET", "/api/updates/versions").body.at("latest"), "1.3.0");
  EXPECT_EQ(hits_, 2);
  // The document was fetched a moment ago, so only the force flag explains the third hit.
  EXPECT_EQ(call("GET", "/api/updates/versions?force=true").status, 200);
  EXPECT_EQ(hits_, 3);

  // Failures answer the last good document, however old.
  status_ = 500;
  body_ = "oops";
  clock_.advance(std::chrono::hours(5));
  Reply stale = call("GET", "/api/updates/versions");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body.at("latest"), "1.3.0");
  status_ = 200;
  body_ = "not json";
  // A reply of 200 that is no JSON counts as a failure and must not replace the cached document.
  // The flag is accepted as 1 as well as true.
  EXPECT_EQ(call("GET", "/api/updates/versions?force=1").body.at("latest"), "1.3.0");
  // Both failing calls did reach the upstream, one because of the age and one because of the flag,
  // so the old document was served only after a real attempt.
  EXPECT_EQ(hits_, 5);
}

TEST_F(UpdatesTest, FailuresWithoutACachedDocumentAnswer502) {
  start_feed();
  struct Case {
    int status;
    std::string body;
    std::string detail;
  } cases[] = {
      {404, "missing", "upstream returned 404"},
      {200, "{broken", "upstream returned invalid JSON"},
  };
  // Both cases use the same running application, so the first failure must not be cached: the
  // second call has to ask again to get its own message.
  for (const auto& c : cases) {
    status_ = c.status;
    body_ = c.body;
    Reply r = call("GET", "/api/updates/versions");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(detail(r), c.detail);
  }
}

TEST_F(RoutesTest, TheUpdateFeedGoesThroughTheNetworkGuard) {
  // A feed address on loopback without an exemption is refused before anything is sent.
  options_.extra.updates_url = "http://127.0.0.1:9/versions.json";
  start();
  Reply r = call("GET", "/api/updates/versions");
  EXPECT_EQ(r.status, 502);
  // The answer gives only a general text, not the "upstream returned" wording used when a reply
  // did come back.
  EXPECT_EQ(detail(r), "upstream unavailable");
}

}  // namespace
}  // namespace corvane::server
