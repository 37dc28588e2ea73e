// The built `corvane web` against corvane-fake-llm: the task center, skill suggestions drafted by
// reflection and reviewed over REST, and the asset library.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "corvane/agent/skill_suggestions.hpp"
#include "corvane/json/json.hpp"
#include "corvane/records/attachment_store.hpp"
#include "corvane/util/fs.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"
#include "support/test_config.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::testing::build_dir;
using corvane::testing::RawResponse;

// Drives the web process over REST and follows each change across several routes: what one request
// creates must show in a later listing, in a chat history or on disk. The fixture starts the
// scripted model server, writes a config with its port and then launches the binary, so a test has
// to call start before it sends a request. Answers are reduced to a status and a JSON value. Two
// tests also write to the workspace stores from the test process itself, and the server has to
// pick up those entries.
struct Reply {
  int status = 0;
  json::Value body;
};

class WebLibrary : public ::testing::Test {
 public:
  // Both process pointers are null until this has run, and call dereferences web_. The script is
  // the JSON text of the model's replies.
  void start(const std::string& script) {
    fake_ = std::make_unique<corvane::testing::FakeLlmProcess>(build_dir(), temp_.root(), script);
    corvane::testing::write_config(temp_.home(),
                                   corvane::testing::fake_model_config(fake_->port(), workspace()));
    web_ = std::make_unique<corvane::testing::WebProcess>(CORVANE_BINARY, temp_.home());
    ASSERT_NE(web_->port(), 0) << web_->output();
  }

  // The config names this same folder, so stores that a test opens here share their files with the
  // server.
  fs::path workspace() const { return temp_.root() / "ws"; }

  Reply call(std::string method, std::string target, std::string body = "") {
    RawResponse res = corvane::testing::http_call(web_->port(), std::move(method),
                                                  std::move(target), std::move(body));
    // A body that is not JSON becomes a JSON string, so an error page can still be dumped in a
    // failure message.
    return {res.status, json::try_parse(res.body).value_or(json::Value(res.body))};
  }

  // Asks again until `done` holds for the answer (at most 60 s); the last answer.
  Reply call_until(const std::string& target, const std::function<bool(const Reply&)>& done) {
    Reply r;
    corvane::testing::wait_until(
        [&] {
          r = call("GET", target);
          return done(r);
        },
        std::chrono::seconds(60));
    // The outcome of the wait is not passed on: after a timeout this is the last answer that did
    // not satisfy done, so callers check it again.
    return r;
  }

  corvane::testing::TempHome temp_{"web-library"};
  std::unique_ptr<corvane::testing::FakeLlmProcess> fake_;
  std::unique_ptr<corvane::testing::WebProcess> web_;
};

// Returns a copy, because callers pass a temporary reply. With no match the object is empty, and
// the checks on its fields then fail.
json::Object find_job(const Reply& list, const std::string& id) {
  for (const auto& job : list.body.as_array())
    if (job.at("id").as_string() == id) return job.as_object();
  return {};
}

TEST_F(WebLibrary, TaskCenterCreatesPausesRunsAndDeletesAJob) {
  start(R"([{"text": "Here is the daily summary."}])");
  Reply created = call("POST", "/api/cron/jobs",
                       R"({"name": "Daily summary", "message": "Summarise the day",
                           "schedule_kind": "cron", "cron_expr": "0 9 * * 1-5"})");
  ASSERT_EQ(created.status, 200) << json::dump(created.body) << web_->output();
  std::string id(created.body.at("id").as_string());
  // The label is derived from the expression: "0 9" gives 09:00 and "1-5" gives Monday to Friday,
  // shown as working days.
  EXPECT_EQ(created.body.at("schedule").at("label"), "工作日 09:00");

  json::Object listed = find_job(call("GET", "/api/cron/jobs"), id);
  EXPECT_EQ(listed["enabled"], true);
  // The request named no target, so this is the default one; the history of the same session is
  // read after the run.
  EXPECT_EQ(listed["to"], "web:task-results");

  ASSERT_EQ(call("POST", "/api/cron/jobs/" + id + "/toggle", R"({"enabled": false})").status, 200);
  listed = find_job(call("GET", "/api/cron/jobs"), id);
  EXPECT_EQ(listed["enabled"], false);
  // A disabled job stays in the plain list but has no next run, and the filtered list below leaves
  // it out.
  EXPECT_TRUE(listed["state"].at("next_run_at_ms").is_null());
  EXPECT_TRUE(call("GET", "/api/cron/jobs?include_disabled=false").body.as_array().empty());

  // Run now: answered after the job's turn, whose result lands in the results session.
  Reply run = call("POST", "/api/cron/jobs/" + id + "/run");
  // The job is still disabled from the toggle above, so a manual run does not depend on the
  // enabled flag.
  ASSERT_EQ(run.status, 200) << json::dump(run.body);
  listed = find_job(call("GET", "/api/cron/jobs"), id);
  EXPECT_EQ(listed["state"].at("last_status"), "ok");
  EXPECT_TRUE(listed["state"].at("last_run_at_ms").is_int64());
  Reply history = call("GET", "/api/chat/history/web:task-results");
  EXPECT_NE(json::dump(history.body).find("Here is the daily summary."), std::string::npos)
      << json::dump(history.body);
  Reply sessions = call("GET", "/api/sessions");
  EXPECT_NE(json::dump(sessions.body).find("任务结果"), std::string::npos)
      << json::dump(sessions.body);

  ASSERT_EQ(call("DELETE", "/api/cron/jobs/" + id).status, 200);
  EXPECT_TRUE(call("GET", "/api/cron/jobs").body.as_array().empty());
  // A second delete of the same id is reported as not found and does not pass as a success.
  EXPECT_EQ(call("DELETE", "/api/cron/jobs/" + id).status, 404);
  EXPECT_EQ(web_->terminate(), 0) << web_->output();
}

TEST_F(WebLibrary, ReflectionDraftsASkillThatIsApprovedOrRejectedOverRest) {
  // Fifteen answers, then the reflection's proposal.
  json::Array script;
  for (int i = 0; i < 15; ++i)
    script.push_back(json::Object{{"text", "noted " + std::to_string(i)}});
  json::Object proposal{{"action", "create"},
                        {"name", "Release Notes"},
                        {"description", "Write release notes from merged changes"},
                        {"triggers", json::Array{"release day"}},
                        {"body", "1. List merged changes\n2. Group them\n3. Write the notes"}};
  // The proposal comes inside a fenced json block, so the reflection has to unwrap it before
  // parsing.
  script.push_back(json::Object{{"text", "```json\n" + json::dump(proposal) + "\n```"}});
  start(json::dump(script));

  // This count must match the plain replies in the script. The proposal is the sixteenth entry:
  // with more messages a chat turn would take it, with fewer the reflection would get a "noted"
  // text.
  for (int i = 0; i < 15; ++i) {
    json::Object msg{{"message", "release step " + std::to_string(i)},
                     {"session_id", "web:release00000"}};
    Reply sent = call("POST", "/api/chat/send", json::dump(msg));
    ASSERT_EQ(sent.status, 200) << json::dump(sent.body);
  }
  // The status is tested first, because an error body may have no items to look up.
  Reply pending = call_until("/api/skills/suggestions", [](const Reply& r) {
    return r.status == 200 && !r.body.at("items").as_array().empty();
  });
  ASSERT_EQ(pending.body.at("items").as_array().size(), 1u) << web_->output();
  const json::Value& draft = pending.body.at("items").at(0);
  // The proposed name "Release Notes" is turned into "release-notes", which is also the folder
  // name of the installed skill.
  EXPECT_EQ(draft.at("name"), "release-notes");
  EXPECT_EQ(draft.at("source_session_id"), "web:release00000");
  std::string preview(draft.at("preview_markdown").as_string());
  EXPECT_NE(preview.find("- release day"), std::string::npos);

  std::string id(draft.at("id").as_string());
  Reply approved = call("POST", "/api/skills/suggestions/" + id + "/approve");
  ASSERT_EQ(approved.status, 200) << json::dump(approved.body);
  // The installed file must equal the preview exactly, so that what was shown is what gets
  // approved.
  EXPECT_EQ(corvane::util::read_file(workspace() / "skills/release-notes/SKILL.md"), preview);
  Reply skills = call("GET", "/api/skills/list");
  EXPECT_NE(json::dump(skills.body).find("Write release notes from merged changes"),
            std::string::npos);

  // A second draft is rejected: it goes away and installs nothing.
  corvane::agent::SkillSuggestionStore store(workspace());
  auto other = store.create("scratch", "d", "a body long enough", {});
  Reply listed = call("GET", "/api/skills/suggestions");
  // Exactly one item: the approved draft has left the list, and the one written by the test
  // process has entered it.
  ASSERT_EQ(listed.body.at("items").as_array().size(), 1u);
  Reply rejected = call("DELETE", "/api/skills/suggestions/" + other.id);
  EXPECT_EQ(rejected.body, (json::Object{{"deleted", true}}));
  EXPECT_TRUE(call("GET", "/api/skills/suggestions").body.at("items").as_array().empty());
  EXPECT_FALSE(fs::exists(workspace() / "skills/scratch"));
  EXPECT_EQ(web_->terminate(), 0) << web_->output();
}

TEST_F(WebLibrary, AssetLibraryListsGeneratedAndUploadedFilesByCategory) {
  start("[]");
  corvane::records::AttachmentStore attachments(workspace());
  attachments.create_generated("creative:music", "theme.mp3", "ID3");
  attachments.create_generated("creative:tts", "greeting.mp3", "ID3");
  attachments.create_generated("web:gallery0000", "sunset.png", "\x89PNG");
  corvane::records::UploadPolicy policy;
  attachments.create_user_upload("web:gallery0000", "voice-memo.mp3", "ID3", "", policy);
  attachments.create_user_upload("web:gallery0000", "plan.md", "# plan", "", policy);

  // The names are sorted, so the order in which the server lists assets is not part of the check.
  auto names = [&](const std::string& category) {
    Reply r = call("GET", "/api/assets?category=" + category);
    EXPECT_EQ(r.status, 200) << json::dump(r.body);
    std::vector<std::string> out;
    for (const auto& item : r.body.at("items").as_array())
      out.emplace_back(item.at("name").as_string());
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names("image"), V{"sunset.png"});
  EXPECT_EQ(names("music"), V{"theme.mp3"});
  EXPECT_EQ(names("tts"), V{"greeting.mp3"});
  // Categories overlap: this one holds the generated music, the generated speech and the uploaded
  // recording. The outer parentheses keep the macro from splitting the list at its commas.
  EXPECT_EQ(names("audio"), (V{"greeting.mp3", "theme.mp3", "voice-memo.mp3"}));
  EXPECT_EQ(names("file"), V{"plan.md"});
  EXPECT_EQ(web_->terminate(), 0) << web_->output();
}

}  // namespace
