// The memory center, the storage center and the token statistics on a real socket, with a real
// memory store, attachment store, sessions and usage database.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "corvane/agent/memory.hpp"
#include "corvane/agent/session_manager.hpp"
#include "corvane/config/store.hpp"
#include "corvane/records/usage.hpp"
#include "corvane/security/paths.hpp"
#include "corvane/server/app.hpp"
#include "corvane/server/connection_manager.hpp"
#include "corvane/server/web_channel.hpp"
#include "corvane/server/workspace_pages.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/time.hpp"
#include "support/raw_http.hpp"
#include "support/scripted_provider.hpp"
#include "support/temp_home.hpp"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::RawClient;
using testing::RawResponse;

// Discards the string that comes with the signal: only the moment it arrives matters. The
// consolidation test uses this to hold back a scripted model answer until the test lets it go.
async::Awaitable<void> wait_for(async::OneShot<std::string> signal) {
  std::string ignored = co_await signal.wait();
  (void)ignored;
}

// Runs the app and its HTTP server on io_, the same context the test client uses, so one thread
// drives both ends of each request. There is no SetUp: a test calls start() itself, because one of
// them wants the app without a memory store. The stores stay reachable from the test, which seeds
// them directly and then checks what the routes answer. The app gets plain pointers to memory_ and
// usage_, so both must outlive it.
class WorkspaceRoutes : public ::testing::Test {
 public:
  void start(bool with_memory = true) {
    store_ = std::make_shared<config::ConfigStore>(home_.config_path());
    sessions_ = std::make_shared<agent::SessionManager>(home_.workspace());
    if (with_memory) memory_ = std::make_unique<agent::MemoryStore>(home_.workspace());
    usage_ = std::make_unique<records::UsageRecorder>(home_.workspace() / "usage.sqlite3");
    AppOptions options;
    options.find_ui = false;
    options.extra.config_store = store_;
    options.extra.memory_store = memory_.get();
    // The flag withholds the usage recorder as well, although usage_ is created either way. That
    // lets one start(false) cover the 503 answers of both the memory and the usage routes.
    if (with_memory) options.extra.usage_recorder = usage_.get();
    app_ = create_app(bus_, sessions_, home_.workspace(), connections_, web_, options);
    // The router is moved out of the app, so this can be done only once per app. Port 0 asks the
    // system for a free port, which keeps parallel test runs from colliding.
    server_ = std::make_unique<net::HttpServer>(io_.get_executor(), std::move(app_->router()),
                                                app_->server_options(0));
    server_->start();
    // The real port exists only once the server has started, so the app learns it last.
    app_->set_port(server_->port());
  }
  void TearDown() override {
    // stop() is a coroutine and needs io_ to run, so it is driven to its end here, while the app
    // and the stores still exist. The check covers a test that ends before start() made a server.
    if (server_) async::run_until_complete(io_, server_->stop());
  }

  // Takes its strings by value because they must live in the coroutine frame across the
  // suspensions. Each call opens its own connection.
  static async::Awaitable<RawResponse> send(uint16_t port, std::string method, std::string target,
                                            std::string body) {
    RawClient client = co_await RawClient::connect(port);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    RawResponse res = co_await client.request(method, target, body, headers);
    co_return res;
  }
  // Blocks the test until the answer is in. Running io_ here also runs the server side, so nothing
  // else has to pump it.
  RawResponse call(std::string method, std::string target, std::string body = "") {
    return async::run_until_complete(
        io_, send(server_->port(), std::move(method), std::move(target), std::move(body)));
  }
  // A wrong status is reported but does not stop the test. A body that is not a JSON object comes
  // back as an empty object.
  json::Object ok(std::string method, std::string target, std::string body = "") {
    RawResponse res = call(method, target, body);
    EXPECT_EQ(res.status, 200) << method << " " << target << ": " << res.body;
    auto parsed = json::try_parse(res.body);
    return parsed && parsed->is_object() ? parsed->as_object() : json::Object();
  }
  // Checks the status and returns the error text. The result is "" when "detail" holds no plain
  // string, which is what the 422 check on the long-term memory relies on.
  std::string detail(std::string method, std::string target, std::string body, int status) {
    RawResponse res = call(method, target, body);
    EXPECT_EQ(res.status, status) << method << " " << target << " " << body << ": " << res.body;
    return json::get_string(json::parse(res.body), "detail");
  }
  fs::path uploads() { return app_->chat_service().uploads_root(); }
  // A file under the uploads root, `days` old.
  fs::path put_file(const std::string& rel, const std::string& content, int days = 0) {
    fs::path p = uploads() / rel;
    fs::create_directories(p.parent_path());
    util::write_file_atomic(p, content);
    // Has to follow the write, which would set the time to now again. With days = 40 the file
    // looks 960 hours old, past the 30 days of retention the storage view reports.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
    // Canonical, so that it can be compared with the path the storage routes report even when the
    // temporary directory is reached through a symlink.
    return security::canonical_path(p);
  }
  // Makes a conversation refer to the file by its path, inside the attachments of a user message.
  // The message text matters too: the storage listing shows "see file" as the title of the
  // referring conversation.
  void refer(const std::string& session_key, const fs::path& file) {
    auto s = sessions_->get_or_create(session_key);
    json::Array refs{json::Object{{"id", "att_0000000000000000"}, {"path", file.string()}}};
    s->add_message("user", json::Value("see file"), {{"attachments", refs}});
    sessions_->save(s);
  }

  // Declared first and so destroyed last: the directory outlives the stores that keep files in it.
  testing::TempHome home_{"workspace-routes"};
  asio::io_context io_;
  bus::MessageBus bus_;
  WebChannel web_{bus_};
  ConnectionManager connections_;
  std::shared_ptr<config::ConfigStore> store_;
  std::shared_ptr<agent::SessionManager> sessions_;
  std::unique_ptr<agent::MemoryStore> memory_;
  std::unique_ptr<records::UsageRecorder> usage_;
  std::unique_ptr<App> app_;
  // Declared last and so destroyed first, before the app and the context it runs on.
  std::unique_ptr<net::HttpServer> server_;
};

// Blank lines separate the archive's blocks, and the block appended last comes first in the
// result. A block without a leading "[date time]" is kept with a null timestamp.
TEST(ArchiveItems, NewestFirstWithStableIdsAndTimestamps) {
  std::string history =
      "[2026-05-01 10:00] Planned the Oslo trip.\n\n[2026-05-02 09:00] Booked hotels.\n\n"
      "Untimed note about TEA\n\n";
  json::Array all = archive_items(history, "");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].at("id"), "archive-0");
  EXPECT_EQ(all[0].at("content"), "Untimed note about TEA");
  EXPECT_TRUE(all[0].at("timestamp").is_null());
  EXPECT_EQ(all[2].at("timestamp"), "2026-05-01 10:00");

  // The query is trimmed and compared without regard to case, so "  oslo " finds "Oslo". The match
  // is the oldest of three blocks and keeps the number 2 it has in the unfiltered list.
  json::Array oslo = archive_items(history, "  oslo ");
  ASSERT_EQ(oslo.size(), 1u);
  EXPECT_EQ(oslo[0].at("id"), "archive-2") << "ids do not change with the filter";
  EXPECT_EQ(archive_items(history, "tea").size(), 1u);
  EXPECT_TRUE(archive_items("", "x").empty());
}

// Seeds the archive and a partly consolidated session, edits the long-term memory over HTTP, then
// reads everything back through the combined view.
TEST_F(WorkspaceRoutes, MemoryOverviewAndEditing) {
  start();
  memory_->append_history("[2026-05-01 10:00] First.");
  memory_->append_history("[2026-05-02 10:00] Second, about oslo.");
  auto s = sessions_->get_or_create("web:abc");
  s->add_message("user", json::Value("old question"));
  s->add_message("assistant", json::Value("old answer"));
  s->add_message("user", json::Value("new question"), {{"timestamp", "2026-05-03T10:00:00"}});
  // An empty tool message lies in the unconsolidated part, to show that the context view leaves it
  // out.
  s->add_message("tool", json::Value(""));
  s->add_message("assistant", json::Value("new answer"));
  // Marks the first two messages as already consolidated. Of the three that remain the tool
  // message is dropped, which gives the two context items expected below.
  s->last_consolidated = 2;
  sessions_->save(s);

  // Whitespace at the end is cut before saving: "# Facts" (7), a newline (1) and "- tea" (5) make
  // the 13 characters counted below.
  json::Object saved =
      ok("PUT", "/api/memory/long-term", R"({"content": "# Facts\n- tea\n\n \n"})");
  EXPECT_EQ(saved.at("content"), "# Facts\n- tea");
  EXPECT_EQ(saved.at("character_count"), 13);
  EXPECT_FALSE(saved.at("updated_at").is_null());
  EXPECT_EQ(memory_->read_long_term(), "# Facts\n- tea");

  json::Object view = ok("GET", "/api/memory?session_id=web:abc&archive_query=OSLO");
  EXPECT_EQ(view.at("long_term").at("content"), "# Facts\n- tea");
  const json::Object& context = view.at("current_context").as_object();
  // The label still comes from the first user message, although that one is consolidated and no
  // longer among the items.
  EXPECT_EQ(context.at("session_label"), "old question");
  ASSERT_EQ(context.at("items").as_array().size(), 2u) << json::dump(context);
  EXPECT_EQ(context.at("items").at(0).at("content"), "new question");
  EXPECT_EQ(context.at("items").at(0).at("timestamp"), "2026-05-03T10:00:00");
  EXPECT_EQ(context.at("items").at(1).at("content"), "new answer");
  EXPECT_EQ(view.at("archive").at("query"), "OSLO");
  // The total counts the matches, not the whole archive of two blocks. The match was appended
  // last, hence archive-0.
  EXPECT_EQ(view.at("archive").at("total"), 1);
  EXPECT_EQ(view.at("archive").at("items").at(0).at("id"), "archive-0");
  EXPECT_EQ(view.at("settings").at("auto_consolidation"), true);
  EXPECT_EQ(view.at("settings").at("template_enabled"), false);

  json::Object none = ok("GET", "/api/memory");
  EXPECT_TRUE(none.at("current_context").at("session_id").is_null());
  EXPECT_EQ(detail("PUT", "/api/memory/long-term", R"({"content": 5})", 422), "");
  // The refused edit above is not what is looked for here: the successful PUT has to leave its
  // event in the audit log.
  std::string audit = util::read_file(home_.workspace() / "logs" / "audit.jsonl");
  EXPECT_NE(audit.find("memory.long_term.updated"), std::string::npos);
}

// Reading still works without a store and shows empty content, while writing answers 503. The
// usage route is refused too, as start(false) passes no recorder.
TEST_F(WorkspaceRoutes, WithoutAMemoryStoreEditingIsUnavailable) {
  start(/*with_memory=*/false);
  EXPECT_EQ(detail("PUT", "/api/memory/long-term", R"({"content": "x"})", 503),
            "Memory store is not available");
  json::Object view = ok("GET", "/api/memory");
  EXPECT_EQ(view.at("settings").at("auto_consolidation"), false);
  EXPECT_EQ(view.at("long_term").at("content"), "");
  EXPECT_EQ(detail("GET", "/api/usage/aggregate", "", 503), "Usage recorder not initialized");
}

// An edit made while a consolidation is running waits for it: the archived block and the
// user's text both survive, and the consolidation's stale rewrite does not undo the edit.
TEST_F(WorkspaceRoutes, MemoryEditDuringAConsolidationKeepsBothChanges) {
  start();
  async::run_until_complete(io_, memory_->write_long_term("old facts"));
  auto provider = std::make_shared<testing::ScriptedProvider>();
  async::OneShot<std::string> release;
  // Parks the provider before it answers, so the consolidation stays in the middle of its model
  // call for as long as the test needs.
  provider->before_answer = [release] { return wait_for(release); };
  providers::LLMResponse save;
  save.finish_reason = "tool_calls";
  // The answer the consolidation will apply: history_entry goes to the archive and memory_update
  // replaces the long-term text. The latter was written from "old facts" and knows nothing of the
  // edit.
  save.tool_calls.push_back(
      {.id = "c1",
       .name = "save_memory",
       .arguments = json::Object{{"history_entry", "[2026-05-01 10:00] Talked about tea."},
                                 {"memory_update", "old facts\n- tea"}}});
  provider->push(save);
  json::Array chunk{json::Object{{"role", "user"}, {"content", "I like tea"}},
                    json::Object{{"role", "assistant"}, {"content", "Noted"}}};
  auto ex = io_.get_executor();
  auto consolidation =
      async::Task<bool>::spawn(ex, memory_->consolidate(chunk, provider, "mem-model"));
  while (provider->calls.empty()) io_.run_one();
  // Once the provider has seen the call, the consolidation must hold the memory lock. Without that
  // the edit would have nothing to wait for and the checks below would prove nothing.
  ASSERT_TRUE(memory_->memory_locked());

  auto edit = async::Task<json::Object>::spawn(
      ex, update_long_term_memory(&app_->chat_service(), memory_.get(), "edited by hand\n"));
  // Runs whatever is ready and returns without blocking, which takes the edit as far as the lock.
  // Waiting for the edit here would never end, since the signal is only given below.
  io_.poll();
  EXPECT_FALSE(edit.done()) << "the edit waits for the running consolidation";
  EXPECT_EQ(memory_->read_long_term(), "old facts");

  release.set_value("go");
  // The consolidation finishes first and writes "old facts\n- tea". The edit then gets its turn
  // and replaces that text, so the final content is the user's, while the archive keeps the new
  // block.
  EXPECT_TRUE(async::run_until_complete(io_, consolidation.wait()));
  json::Object answer = async::run_until_complete(io_, edit.wait());
  EXPECT_EQ(answer.at("content"), "edited by hand");
  EXPECT_EQ(memory_->read_long_term(), "edited by hand");
  EXPECT_EQ(memory_->read_archive(), "[2026-05-01 10:00] Talked about tea.\n\n");
}

// Two uploads, one of them referenced, are set beside an assistant file that must not show up.
TEST_F(WorkspaceRoutes, StorageListsUploadsWithTheirReferences) {
  start();
  // The stored name carries a prefix of twelve hex digits and an underscore. The listing strips it
  // for "name" and keeps it in "stored_name".
  fs::path report = put_file("web_s1/user/uploads/att_1/0123456789ab_report.pdf", "pdf!");
  fs::path stale = put_file("web_s1/stray.txt", "old", 40);
  json::Object generated = app_->chat_service().attachments().create_generated(
      "web:s1", std::string("made.txt"), "by the assistant");
  refer("web:s1", report);

  json::Object overview = ok("GET", "/api/storage");
  const json::Array& files = overview.at("files").as_array();
  ASSERT_EQ(files.size(), 2u) << "the index and assistant files are not listed";
  const json::Value& first = files[0];
  EXPECT_EQ(first.at("name"), "report.pdf");
  EXPECT_EQ(first.at("stored_name"), "0123456789ab_report.pdf");
  EXPECT_EQ(first.at("path").as_string(), report.string());
  EXPECT_EQ(first.at("category"), "pdf");
  EXPECT_EQ(first.at("referenced"), true);
  // Follows from the reference: a file that a conversation still uses is not offered for deletion.
  EXPECT_EQ(first.at("can_delete"), false);
  EXPECT_EQ(first.at("referenced_by").at(0).at("session_id"), "web:s1");
  EXPECT_EQ(first.at("referenced_by").at(0).at("title"), "see file");
  EXPECT_EQ(files[1].at("name"), "stray.txt");
  const json::Object& summary = overview.at("summary").as_object();
  // "pdf!" has 4 bytes and "old" has 3. The assistant's file does not count towards the 7.
  EXPECT_EQ(summary.at("used_bytes"), 7);
  EXPECT_EQ(summary.at("file_count"), 2);
  EXPECT_EQ(summary.at("referenced_file_count"), 1);
  // Only stray.txt qualifies: it is 40 days old, past the 30 days of retention, and no
  // conversation refers to it.
  EXPECT_EQ(summary.at("stale_unreferenced_file_count"), 1);
  EXPECT_EQ(summary.at("retention_days"), 30);
  (void)stale;
}

// Each refusal has its own status: 400 for a path that is empty or leaves the uploads, 404 for one
// that is no upload, 409 for one still in use.
TEST_F(WorkspaceRoutes, DeletingRefusesReferencedAndForeignFiles) {
  start();
  fs::path report = put_file("web_s1/user/uploads/att_1/report.pdf", "pdf!");
  refer("web:s1", report);
  fs::path outside = home_.root() / "secret.txt";
  util::write_file_atomic(outside, "keep");
  std::string index = app_->chat_service().attachments().index_path().string();
  // Registers an attachment, so that the index file is there both for the delete attempt and for
  // the check that it survived.
  app_->chat_service().attachments().create_generated("web:s1", std::string("m.txt"), "m");

  struct Case {
    std::string path;
    int status;
    std::string detail;
  };
  // The third path begins with the uploads root and climbs out of it through "..", so comparing
  // the start of the string would not be enough to refuse it. The index lies inside the uploads
  // but is answered as if it did not exist.
  const std::vector<Case> cases = {
      {"  ", 400, "File path cannot be empty"},
      {outside.string(), 400, "Only files inside the upload workspace can be deleted"},
      {(uploads() / ".." / ".." / ".." / "secret.txt").string(), 400,
       "Only files inside the upload workspace can be deleted"},
      {(uploads() / "web_s1" / "nothing.txt").string(), 404, "Upload file not found"},
      {index, 404, "Upload file not found"},
      {report.string(), 409, "This file is still referenced by at least one conversation"},
  };
  for (const auto& c : cases) {
    json::Object body{{"path", c.path}};
    EXPECT_EQ(detail("POST", "/api/storage/delete", json::dump(body), c.status), c.detail)
        << c.path;
  }
  EXPECT_TRUE(fs::exists(report));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(index));

  // Once the conversation is gone the file can go, with the directories it emptied.
  sessions_->remove("web:s1");
  json::Object body{{"path", report.string()}};
  json::Object done = ok("POST", "/api/storage/delete", json::dump(body));
  EXPECT_EQ(done.at("deleted_bytes"), 4);
  EXPECT_EQ(done.at("path").as_string(), report.string());
  EXPECT_FALSE(fs::exists(report));
  // Deleting the report empties att_1, then uploads, then user, and each goes in turn.
  EXPECT_FALSE(fs::exists(uploads() / "web_s1" / "user"));
  EXPECT_TRUE(fs::exists(uploads())) << "never the uploads root itself";
}

// The forced cleanup removes stale stray files, but never one a conversation refers to or an
// upload the attachment index still lists as live.
TEST_F(WorkspaceRoutes, CleanupKeepsReferencedAndIndexedFiles) {
  start();
  records::UploadPolicy policy;
  records::StoredUpload upload = app_->chat_service().attachments().create_user_upload(
      "web:s1", "notes.txt", "mine", "", policy);
  // Backdated past the retention, so that age alone would condemn it and only its index entry can
  // save it.
  fs::last_write_time(upload.path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
  // Just as old and written without the attachment store: only the conversation's reference
  // protects it.
  fs::path referenced = put_file("web_s2/old-but-used.txt", "used", 40);
  refer("web:s2", referenced);
  // Old, unreferenced and not in the index: the one file of the four that may go.
  fs::path stray = put_file("web_s3/sub/forgotten.txt", "x", 40);
  // Spared by its age. It also keeps web_s3 from being empty, so the cleanup may remove sub but
  // not the directory above it.
  fs::path fresh = put_file("web_s3/new.txt", "y", 0);

  json::Object result = ok("POST", "/api/storage/cleanup");
  EXPECT_EQ(result.at("success"), true);
  EXPECT_EQ(result.at("deleted_files"), 1);
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_FALSE(fs::exists(stray.parent_path()));
  EXPECT_TRUE(fs::exists(upload.path)) << "the index lists it until its expiry";
  EXPECT_TRUE(fs::exists(referenced));
  EXPECT_TRUE(fs::exists(fresh));
}

// Three calls over two days, two sessions and two providers, so that each grouping gives different
// sums.
TEST_F(WorkspaceRoutes, TokenStatisticsGroupTheRecordedCalls) {
  start();
  // Writes straight into the recorder the routes read from, with a chosen time in place of the
  // current one.
  auto record = [&](std::string session, std::string provider, std::string model, long long in,
                    long long out, std::string when) {
    records::UsageRecord r;
    r.session_id = std::move(session);
    r.provider = std::move(provider);
    r.model = std::move(model);
    r.input_tokens = in;
    r.output_tokens = out;
    r.ts = util::parse_iso_instant(when);
    usage_->record(r);
  };
  // This call and the next are one hour apart but on either side of midnight UTC, so they fall
  // into different day buckets.
  record("web:a", "openai", "gpt", 100, 50, "2026-05-01T23:30:00Z");
  record("web:a", "openai", "gpt", 200, 100, "2026-05-02T00:30:00Z");
  record("web:b", "anthropic", "claude", 500, 400, "2026-05-02T10:00:00Z");

  json::Object day = ok("GET", "/api/usage/aggregate");
  EXPECT_EQ(day.at("groupBy"), "day");
  ASSERT_EQ(day.at("items").as_array().size(), 2u);
  EXPECT_EQ(day.at("items").at(0).at("bucket"), "2026-05-02");
  // 200 + 100 from the second call and 500 + 400 from the third. The newer day comes first.
  EXPECT_EQ(day.at("items").at(0).at("totalTokens"), 1200);
  EXPECT_EQ(day.at("summary").at("callCount"), 3);

  json::Object model = ok("GET", "/api/usage/aggregate?groupBy=model&limit=1");
  ASSERT_EQ(model.at("items").as_array().size(), 1u);
  // With a limit of 1 the larger group stays: claude has 900 tokens, gpt 150 + 300 = 450.
  EXPECT_EQ(model.at("items").at(0).at("bucket"), "claude");
  EXPECT_EQ(model.at("summary").at("totalTokens"), 1350) << "the summary ignores the limit";

  json::Object session =
      ok("GET", "/api/usage/aggregate?groupBy=session&start=2026-05-02&end=2026-05-03");
  ASSERT_EQ(session.at("items").as_array().size(), 2u);
  EXPECT_EQ(session.at("items").at(1).at("bucket"), "web:a");
  EXPECT_EQ(session.at("items").at(1).at("inputTokens"), 200);

  json::Object provider = ok("GET", "/api/usage/aggregate?groupBy=provider&provider=openai");
  ASSERT_EQ(provider.at("items").as_array().size(), 1u);
  EXPECT_EQ(provider.at("items").at(0).at("callCount"), 2);

  // Bad parameters are refused with 422, not replaced by a default or clamped into range.
  for (const char* bad : {"groupBy=week", "limit=0", "limit=1001", "start=yesterday"})
    EXPECT_EQ(call("GET", std::string("/api/usage/aggregate?") + bad).status, 422) << bad;
}

}  // namespace
}  // namespace corvane::server
