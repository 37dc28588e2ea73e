/*
 * Checks how chat sessions are stored as one JSON-lines file per key under the workspace, and how
 * stored messages become the history given out again. Most tests either write a session file by
 * hand and load it through a SessionManager, or change a Session, save it and read the file back.
 * A manager caches the sessions it has loaded, so tests that must see the disk build a second
 * manager on the same workspace. The history and deletion tests work on a bare Session without
 * files, and the last test runs a coroutine on an io_context to check the lock between processes.
 */
#include "corvane/agent/session_manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>

#include "corvane/agent/context_blocks.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/file_lock.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"
#include "support/temp_home.hpp"

namespace agent = corvane::agent;
namespace json = corvane::json;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture object for each test, so every test gets its own TempHome and no
// session file carries over. SetUp derives ws from that home, and the managers keep their files in
// ws / "sessions".
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.root();
    ws = root / "ws";
  }
  static json::Object msg(const char* role, const char* content, const char* ts = "") {
    json::Object m{{"role", role}, {"content", content}};
    // Tests the first character, so the default "" adds no timestamp key at all. The key matters
    // where messages are found by timestamp, as in delete_message.
    if (*ts) m["timestamp"] = ts;
    return m;
  }
  // Flattens each message to "role:content", for example "user:u1", so one vector comparison
  // checks order, role and text together.
  static std::vector<std::string> roles(const json::Array& history) {
    std::vector<std::string> out;
    for (const auto& m : history)
      out.push_back(std::string(m.at("role").as_string()) + ":" + json::get_string(m, "content"));
    return out;
  }
  corvane::testing::TempHome home{"sessions"};
  fs::path root, ws;
};

// A tool call as the assistant sends it: null content and one entry in tool_calls. Its id pairs it
// with the tool_result built from the same id.
json::Object assistant_call(const char* id) {
  return json::Object{{"role", "assistant"},
                      {"content", nullptr},
                      {"tool_calls", json::Array{json::Object{{"id", id}, {"type", "function"}}}}};
}
json::Object tool_result(const char* id) {
  return json::Object{{"role", "tool"}, {"tool_call_id", id}, {"name", "x"}, {"content", "r"}};
}

}  // namespace

// A key becomes a file name by turning each ":" into "_", which cannot be fully undone. When the
// metadata line holds no key, listing can only approximate it from the name.
TEST_F(SessionTest, FileNamesAndListingKeys) {
  EXPECT_EQ(agent::session_file_name("telegram:42"), "telegram_42");
  EXPECT_EQ(agent::session_file_name("cron:job:1"), "cron_job_1");
  agent::SessionManager mgr(ws);
  // Files whose metadata line has no key give the key back from the name (first "_" only).
  corvane::util::write_file_atomic(ws / "sessions/telegram_42.jsonl",
                                   R"({"_type": "metadata", "updated_at": "2026-01-02T00:00:00"})"
                                   "\n");
  corvane::util::write_file_atomic(ws / "sessions/cron_job_1.jsonl",
                                   R"({"_type": "metadata", "updated_at": "2026-01-03T00:00:00"})"
                                   "\n");
  // Neither this file nor the next may be listed: here the first line is not JSON, and in
  // nometa.jsonl it is valid JSON but not a metadata line. That leaves two of the four files.
  corvane::util::write_file_atomic(ws / "sessions/broken.jsonl", "not json\n");
  corvane::util::write_file_atomic(ws / "sessions/nometa.jsonl", R"({"role": "user"})"
                                                                 "\n");
  auto list = mgr.list_sessions();
  ASSERT_EQ(list.size(), 2u);
  // The name cron_job_1 comes back as "cron:job_1", not as the "cron:job:1" it may have been made
  // from. It leads because its updated_at is January 3, one day after the telegram file.
  EXPECT_EQ(list[0].at("key").as_string(), "cron:job_1");  // newest first
  EXPECT_EQ(list[1].at("key").as_string(), "telegram:42");
  EXPECT_TRUE(list[1].at("title").is_null());
}

// get_history first skips the archived messages, then applies the limit, then drops whatever
// stands before the first user message that is left. With no user message left, nothing is dropped
// in that last step.
TEST_F(SessionTest, HistoryRules) {
  struct Case {
    const char* name;
    json::Array messages;
    // How many messages at the front are already archived. With 3, the first case loses u1, a1 and
    // u2 and starts at u3.
    long long last_consolidated;
    // Upper bound on the messages taken from the end, where 0 means no limit. With 3 of four
    // messages, a1, u2 and a2 remain, and a1 then goes because history must open with a user
    // message.
    size_t max;
    std::vector<std::string> expected;
  };
  // In the orphan case the archive point 2 cuts off the call c1 but leaves its result. A result
  // without its call may not be sent, so history moves past it to u2 and gives up u1 as well.
  std::vector<Case> cases = {
      {"archived prefix skipped",
       {msg("user", "u1"), msg("assistant", "a1"), msg("user", "u2"), msg("user", "u3"),
        msg("assistant", "a3")},
       3,
       0,
       {"user:u3", "assistant:a3"}},
      {"starts at next user message",
       {msg("assistant", "a0"), tool_result("c0"), msg("user", "u1"), msg("assistant", "a1")},
       0,
       0,
       {"user:u1", "assistant:a1"}},
      {"orphan tool result after archive point",
       {msg("user", "u0"), assistant_call("c1"), msg("user", "u1"), tool_result("c1"),
        msg("user", "u2")},
       2,
       0,
       {"user:u2"}},
      {"limit then aligned to a user message",
       {msg("user", "u1"), msg("assistant", "a1"), msg("user", "u2"), msg("assistant", "a2")},
       0,
       3,
       {"user:u2", "assistant:a2"}},
      {"no user message keeps everything",
       {msg("assistant", "a1"), msg("assistant", "a2")},
       0,
       0,
       {"assistant:a1", "assistant:a2"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::Session s;
    s.messages = c.messages;
    s.last_consolidated = c.last_consolidated;
    EXPECT_EQ(roles(s.get_history(c.max)), c.expected);
  }
  // The second half checks which fields survive. History entries are rebuilt rather than copied:
  // timestamp and attachments are left out, while a tool result keeps tool_call_id and name. The
  // exact strings also fix the key order, with content ahead of tool_call_id although tool_result
  // adds it last.
  agent::Session s;
  s.messages = {msg("user", "hi", "t1"), assistant_call("c1"), tool_result("c1")};
  s.messages[0].as_object()["attachments"] = json::Array{};
  auto h = s.get_history(0);
  EXPECT_EQ(json::dump_compact(h[0]), R"({"role":"user","content":"hi"})");
  EXPECT_EQ(json::dump_compact(h[2]),
            R"({"role":"tool","content":"r","tool_call_id":"c1","name":"x"})");
}

// A turn is a user message and everything up to the next user message, and it is named by the
// timestamp of that user message. Deleting "t3" therefore takes u2, a2 and the tool result, which
// has no timestamp of its own, and stops at u3.
TEST_F(SessionTest, DeleteMessageRemovesTheWholeTurnOnly) {
  agent::Session s;
  s.messages = {msg("user", "u1", "t1"), msg("assistant", "a1", "t2"),
                msg("user", "u2", "t3"), msg("assistant", "a2", "t4"),
                tool_result("x"),        msg("user", "u3", "t5")};
  // "t2" exists but belongs to an assistant message, so it is refused just like an unknown
  // timestamp. Both refusals must leave all six messages in place.
  EXPECT_FALSE(s.delete_message("t2"));
  EXPECT_FALSE(s.delete_message("nope"));
  EXPECT_EQ(s.messages.size(), 6u);
  EXPECT_TRUE(s.delete_message("t3"));
  EXPECT_EQ(roles(s.get_history(0)),
            (std::vector<std::string>{"user:u1", "assistant:a1", "user:u3"}));
}

// Pins the exact text of the file as well as the round trip, so a change to key order, spacing or
// line order fails here even if loading still works. The order is metadata, then timeline events,
// then messages.
TEST_F(SessionTest, SaveLoadRoundTripInTheFileFormat) {
  {
    agent::SessionManager mgr(ws);
    auto s = mgr.get_or_create("cli:direct");
    // set_title trims the surrounding spaces; both the file and the reloaded session must show
    // "Trip".
    s->set_title("  Trip  ");
    s->add_message("user", "你好", json::Object{{"timestamp", "2026-01-01T10:00:00"}});
    s->add_message("assistant", "hello", json::Object{{"timestamp", "2026-01-01T10:00:01.500000"}});
    s->timeline_events.push_back(json::Object{{"kind", "tool_start"}});
    s->last_consolidated = 1;
    mgr.save(s);
    EXPECT_EQ(mgr.get_or_create("cli:direct"), s);  // one cached object per key
  }
  std::string text = corvane::util::read_file(ws / "sessions/cli_direct.jsonl");
  auto lines = corvane::util::split(text, "\n");
  ASSERT_EQ(lines.size(), 5u);  // metadata, one event, two messages, trailing newline
  EXPECT_TRUE(
      lines[0].starts_with(R"({"_type": "metadata", "key": "cli:direct", "created_at": ")"));
  // created_at and the fields after it vary between runs, so only the start and the end of the
  // line are compared. The closing brace in the pattern makes last_consolidated the final key,
  // outside the nested metadata object that holds the title.
  EXPECT_NE(lines[0].find(R"("metadata": {"title": "Trip"}, "last_consolidated": 1})"),
            std::string::npos);
  EXPECT_EQ(lines[1], R"({"_type": "timeline_event", "event": {"kind": "tool_start"}})");
  EXPECT_EQ(lines[2], R"({"role": "user", "content": "你好", "timestamp": "2026-01-01T10:00:00"})");

  // A new manager has an empty cache, so these values can only come from the file.
  agent::SessionManager fresh(ws);
  auto loaded = fresh.get_or_create("cli:direct");
  EXPECT_EQ(loaded->title(), "Trip");
  EXPECT_EQ(loaded->messages.size(), 2u);
  EXPECT_EQ(loaded->timeline_events.size(), 1u);
  EXPECT_EQ(loaded->last_consolidated, 1);
}

// Loading a key whose file exists only in the legacy directory moves the file into the workspace,
// strips the metadata block from the user message and saves the cleaned text.
TEST_F(SessionTest, LegacyMigrationAndMetadataCleaning) {
  corvane::log::Capture capture;
  fs::path legacy = corvane::config::get_legacy_sessions_dir();
  // Mimics a user message stored together with its runtime block: the block, a blank line, then
  // the typed text. Only "hi" may remain.
  std::string stored = std::string(agent::kRuntimeStart) + "\nCurrent Time: now\n" +
                       std::string(agent::kRuntimeEnd) + "\n\nhi";
  json::Object meta{{"_type", "metadata"}, {"key", "telegram:42"}};
  json::Object user{{"role", "user"}, {"content", stored}};
  corvane::util::write_file_atomic(legacy / "telegram_42.jsonl",
                                   json::dump_spaced(meta) + "\n" + json::dump_spaced(user) + "\n");
  agent::SessionManager mgr(ws);
  auto s = mgr.get_or_create("telegram:42");
  // The file is moved rather than copied, so a later load cannot pick up the old one again.
  EXPECT_FALSE(fs::exists(legacy / "telegram_42.jsonl"));
  EXPECT_TRUE(capture.contains("info", "Migrated session telegram:42 from legacy path"));
  ASSERT_EQ(s->messages.size(), 1u);
  EXPECT_EQ(s->messages[0].at("content").as_string(), "hi");
  EXPECT_TRUE(
      capture.contains("info", "Sanitized legacy knowledge metadata from session telegram:42"));
  // Cleaned once and written back.
  EXPECT_NE(corvane::util::read_file(ws / "sessions/telegram_42.jsonl").find(R"("content": "hi")"),
            std::string::npos);
}

// A file without a single readable line loads as an empty session with a warning. The danger lies
// in the next save, which would overwrite the old content, so the file must first be kept under
// another name.
TEST_F(SessionTest, UnreadableFileIsNeverLost) {
  corvane::log::Capture capture;
  agent::SessionManager mgr(ws);
  corvane::util::write_file_atomic(ws / "sessions/web_x.jsonl", "{broken\n");
  auto s = mgr.get_or_create("web:x");
  EXPECT_TRUE(s->messages.empty());
  EXPECT_TRUE(capture.contains("warning", "Failed to load session web:x"));
  s->add_message("user", "new");
  mgr.save(s);
  bool kept = false;
  // The part of the name after "corrupt-" is not known to the test, so it scans the directory by
  // prefix.
  for (const auto& e : fs::directory_iterator(ws / "sessions"))
    if (e.path().filename().string().starts_with("web_x.jsonl.corrupt-"))
      kept = corvane::util::read_file(e.path()) == "{broken\n";
  EXPECT_TRUE(kept);
}

TEST_F(SessionTest, ArchivePointsThatAreNotWholeNumbersCountAsNothingArchived) {
  struct Case {
    // Raw JSON text pasted into the line without added quotes, so "\"2\"" arrives as a JSON string
    // and null as a JSON null.
    const char* value;
    long long expected;
  };
  // 3.0 counts as the whole number 3. 1e300 and 18446744073709551615 are whole too but do not fit
  // a signed 64-bit integer, and -4 cannot be a count. All refused values fall back to 0, which
  // keeps every message in the history instead of hiding some.
  const Case cases[] = {{"3", 3},
                        {"3.0", 3},
                        {"5.5", 0},
                        {"1e300", 0},
                        {"-4", 0},
                        {"\"2\"", 0},
                        {"18446744073709551615", 0},
                        {"null", 0}};
  int n = 0;
  for (const auto& c : cases) {
    std::string key = "web:n" + std::to_string(n++);
    // n was already raised on the line above, so n - 1 gives the same number as the key: web:n0
    // goes with web_n0.jsonl.
    std::string file = "web_n" + std::to_string(n - 1) + ".jsonl";
    corvane::util::write_file_atomic(ws / "sessions" / file,
                                     std::string(R"({"_type": "metadata", "key": ")") + key +
                                         R"(", "metadata": {"consolidation_failures": )" + c.value +
                                         R"(}, "last_consolidated": )" + c.value + "}\n" +
                                         R"({"role": "user", "content": "a"})" + "\n" +
                                         R"({"role": "assistant", "content": "b"})" + "\n" +
                                         R"({"role": "user", "content": "c"})" + "\n");
    agent::SessionManager mgr(ws);
    auto s = mgr.get_or_create(key);
    EXPECT_EQ(s->last_consolidated, c.expected) << c.value;
    // An odd value in the metadata line must not cost any messages; the three lines after it still
    // load.
    EXPECT_EQ(s->messages.size(), 3u) << c.value;
  }
}

// Blocks at the front go together with the blank lines after them. A runtime block without its end
// marker is cut up to the next blank line, or to the end of the text if there is none. A knowledge
// block is also removed from the middle, where the spaces on both sides stay, giving "before
// after".
TEST(StripMetadataPrefix, Table) {
  const std::string rt =
      std::string(agent::kRuntimeStart) + "\nChannel: cli\n" + std::string(agent::kRuntimeEnd);
  const std::string at =
      std::string(agent::kAttachmentsStart) + "\n- a.txt\n" + std::string(agent::kAttachmentsEnd);
  const std::string kn =
      std::string(agent::kKnowledgeStart) + "\nchunk\n" + std::string(agent::kKnowledgeEnd);
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {rt + "\n\n" + at + "\n\nhi", "hi"},
      {"hi", "hi"},
      {"  hi", "hi"},
      {std::string(agent::kRuntimeStart) + "\nno end\n\nhi", "hi"},
      {std::string(agent::kRuntimeStart) + "\nno end at all", ""},
      {kn + "\n\n" + std::string(agent::kKnowledgeTrailer) + "\n\nquestion", "question"},
      {"before " + kn + " after", "before  after"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::strip_metadata_prefix(c.in), c.out) << c.in;
}

// Damaged lines (a crash cuts off the last one; an editor or disk fault breaks one in the
// middle) are skipped, the rest is loaded, the user is told which line, and the file as found is
// kept aside when the session is saved again.
TEST_F(SessionTest, DamagedLinesAreSkippedAndTheRestIsLoaded) {
  const std::string meta =
      R"({"_type": "metadata", "key": "cli:direct", "metadata": {"title": "T"}, )"
      R"("last_consolidated": 0})";
  const std::string u1 = R"({"role": "user", "content": "q1"})";
  const std::string a1 = R"({"role": "assistant", "content": "a1"})";
  const std::string u2 = R"({"role": "user", "content": "q2"})";
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> expected;
    std::string lines;  // as told to the user
    // False only where the metadata line itself is damaged, since the title is stored there.
    bool has_title;
  };
  std::vector<Case> cases = {
      {"cut-off last line",
       meta + "\n" + u1 + "\n" + a1 + "\n" + R"({"role": "user", "cont)",
       {"user:q1", "assistant:a1"},
       "line 4 of 4 is damaged",
       true},
      {"invalid line in the middle",
       meta + "\n" + u1 + "\nnot json at all\n" + a1 + "\n",
       {"user:q1", "assistant:a1"},
       "line 3 of 4 is damaged",
       true},
      {"valid JSON that is not an object",
       meta + "\n" + u1 + "\n[1, 2]\n" + a1 + "\n",
       {"user:q1", "assistant:a1"},
       "line 3 of 4 is damaged",
       true},
      {"damaged metadata and last line",
       R"({"_type": "meta)"
       "\n" +
           u1 + "\n\n" + a1 + "\n" + u2 + "\n{\"role\"\n",
       {"user:q1", "assistant:a1", "user:q2"},
       "lines 1, 6 of 6 are damaged",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same key, so the session file and the copy kept aside by the previous case
    // must go first. Otherwise the check for exactly one kept file would fail.
    fs::remove_all(ws);
    corvane::log::Capture capture;
    agent::SessionManager mgr(ws);
    std::vector<std::string> notices;
    // Set before get_or_create, because loading is what sends the notice.
    mgr.set_notice_sink([&](const std::string& text) { notices.push_back(text); });
    corvane::util::write_file_atomic(ws / "sessions/cli_direct.jsonl", c.file);

    auto s = mgr.get_or_create("cli:direct");
    EXPECT_EQ(roles(s->get_history(0)), c.expected);
    EXPECT_EQ(s->title().has_value(), c.has_title);
    // One notice per load, even when several lines are damaged.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(c.lines), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("cli_direct.jsonl"), std::string::npos) << notices[0];
    EXPECT_TRUE(capture.contains("warning", "Failed to load session cli:direct"));

    s->add_message("user", "next");
    mgr.save(s);
    // The file as found is kept aside byte for byte; the new file holds every valid line.
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(ws / "sessions"))
      if (e.path().filename().string().starts_with("cli_direct.jsonl.corrupt-"))
        kept.push_back(corvane::util::read_file(e.path()));
    EXPECT_EQ(kept, std::vector<std::string>{c.file});
    // Read by a new manager, the saved file must give the valid old messages plus the one just
    // added.
    agent::SessionManager fresh(ws);
    std::vector<std::string> reloaded = c.expected;
    reloaded.push_back("user:next");
    EXPECT_EQ(roles(fresh.get_or_create("cli:direct")->get_history(0)), reloaded);
  }
}

// The session lock excludes other holders of the lock file (other processes) until released,
// is shared inside the process, and reloads a cached session that another process changed.
TEST_F(SessionTest, LockWaitsForOtherHoldersAndReloadsWhatTheyChanged) {
  boost::asio::io_context ctx;
  auto mgr = std::make_shared<agent::SessionManager>(ws);
  auto cached = mgr->get_or_create("web:abc");
  cached->add_message("user", "mine", json::Object{{"timestamp", "2026-01-01T10:00:00"}});
  mgr->save(cached);

  // "Another process": its own manager and its own open lock file.
  fs::path lock_file = mgr->session_path("web:abc");
  // Operator += appends to the name without a separator, so the lock file lies beside the session
  // file.
  lock_file += ".lock";
  // Taken through FileLock directly, because guards from mgr are shared inside the process and
  // would not make mgr wait.
  auto other_lock = corvane::util::FileLock::acquire(lock_file);
  {
    agent::SessionManager other(ws);
    auto theirs = other.get_or_create("web:abc");
    theirs->add_message("assistant", "theirs");
    other.save(theirs);
  }

  // Declared outside the coroutine so that the guard, and with it the lock, outlives the coroutine
  // that took it.
  std::optional<agent::SessionManager::FileGuard> first;
  // Captures nothing: parameters are copied into the coroutine frame, so the manager stays alive
  // for as long as the wait lasts.
  auto take =
      [](std::shared_ptr<agent::SessionManager> m,
         std::optional<agent::SessionManager::FileGuard>* out) -> corvane::async::Awaitable<void> {
    auto guard = co_await m->lock("web:abc");
    out->emplace(std::move(guard));
  };
  auto task = corvane::async::Task<void>::spawn(ctx.get_executor(), take(mgr, &first));
  ctx.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(first.has_value());  // waits while the other holder has it
  // The file already holds two messages, but the cached session is reloaded only once the lock is
  // obtained.
  EXPECT_EQ(cached->messages.size(), 1u);

  other_lock.release();
  // An io_context that ran out of work stays stopped, and run_one would then return at once
  // without doing anything, so it is restarted before the next step.
  while (!first) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one();
  }
  // The same cached object now holds what the other process saved.
  EXPECT_EQ(mgr->get_or_create("web:abc"), cached);
  EXPECT_EQ(roles(cached->get_history(0)),
            (std::vector<std::string>{"user:mine", "assistant:theirs"}));

  // Shared within the process; other holders are kept out until the last guard goes.
  std::optional<agent::SessionManager::FileGuard> second;
  // Completes although first still holds the lock; if guards excluded each other within the
  // process, this call would not return.
  corvane::async::run_until_complete(ctx, take(mgr, &second));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(corvane::util::FileLock::try_acquire(lock_file).has_value());
  // Two guards share one file lock, so releasing the first must not open it to others. Only the
  // second release does.
  first->release();
  EXPECT_FALSE(corvane::util::FileLock::try_acquire(lock_file).has_value());
  second->release();
  EXPECT_TRUE(corvane::util::FileLock::try_acquire(lock_file).has_value());
  (void)task;
}
