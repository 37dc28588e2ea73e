// The message and cron tools: targets, held-back replies, media under the workspace
// restriction, and the cron tool's add/list/remove texts.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <vector>

#include "corvane/cron/service.hpp"
#include "corvane/tools/cron.hpp"
#include "corvane/tools/message.hpp"
#include "corvane/util/fs.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_home.hpp"

namespace corvane::tools {
namespace {

namespace asio = boost::asio;

// The text must hold a JSON object at its top level, because the result is handed to a tool as its
// named parameters.
json::Object args(std::string_view text) { return json::parse(text).as_object(); }

// Builds the context of one incoming turn. The message id is fixed at "m1", so a test can look for
// that value in what gets published. The last argument switches on the capability under which a
// message to the current chat counts as the reply.
ToolContext turn(std::string channel, std::string chat, bool message_is_reply = false) {
  ToolContext ctx;
  ctx.channel = std::move(channel);
  ctx.chat_id = std::move(chat);
  ctx.message_id = "m1";
  ctx.capabilities.message_tool_is_reply = message_is_reply;
  return ctx;
}

class MessageToolTest : public ::testing::Test {
 protected:
  // Drives the coroutine on the fixture's loop until it has a result. The context is passed by
  // value, yet the tests read the caller's `records` afterwards: copies of a context share one set
  // of records, and the checks on `tg`, `other` and `web` rely on that.
  std::string call(MessageTool& tool, json::Object params, ToolContext ctx) {
    return async::run_until_complete(io_, tool.execute(std::move(params), std::move(ctx)));
  }
  // The tool publishes through a callback that appends to `sent_`, so an empty `sent_` means that
  // nothing left the tool. The callback holds `this`, so a tool must not outlive the fixture.
  // Leaving `allowed` unset lifts the restriction on media paths, while the workspace is passed in
  // both cases.
  MessageTool tool(bool restricted) {
    std::optional<std::filesystem::path> allowed;
    if (restricted) allowed = home_.workspace();
    return MessageTool([this](bus::OutboundMessage m) { sent_.push_back(std::move(m)); },
                       home_.workspace(), allowed);
  }
  testing::TempHome home_{"msgtool"};
  asio::io_context io_;
  std::vector<bus::OutboundMessage> sent_;
};

TEST_F(MessageToolTest, TargetsAndWhatTheTurnRecords) {
  MessageTool t = tool(false);
  // To the current chat of a chat platform: published and recorded as the turn's answer.
  ToolContext tg = turn("telegram", "42");
  // The parameters name neither channel nor chat, so both are taken from the turn.
  EXPECT_EQ(call(t, args(R"({"content":"hello"})"), tg), "Message sent to telegram:42");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].chat_id, "42");
  EXPECT_EQ(sent_[0].metadata.at("message_id").as_string(), "m1");
  EXPECT_TRUE(tg.records->message_sent);
  EXPECT_EQ(tg.records->sent_content, "hello");
  // To another chat: published, not the turn's answer.
  ToolContext other = turn("telegram", "42");
  // An explicit target wins over the turn's own. The send is still listed in `sent_messages`, but
  // `message_sent` stays false, so the turn does not count as answered.
  EXPECT_EQ(call(t, args(R"({"content":"psst","channel":"email","chat_id":"a@b"})"), other),
            "Message sent to email:a@b");
  EXPECT_FALSE(other.records->message_sent);
  EXPECT_EQ(other.records->sent_messages.size(), 1u);
  // A chat view that shows the message as the reply: held back for the turn ("web" = this chat).
  sent_.clear();
  // The turn's chat id "web:abc" and the parameter "web" differ as text and must still be taken
  // for the same chat.
  ToolContext web = turn("web", "web:abc", true);
  EXPECT_EQ(call(t, args(R"({"content":"shown","channel":"web","chat_id":"web"})"), web),
            "Message prepared for current web chat");
  EXPECT_TRUE(sent_.empty());
  // The held-back message counts as the turn's answer although the callback never saw it.
  EXPECT_TRUE(web.records->message_sent);
  // No target at all.
  EXPECT_EQ(call(t, args(R"({"content":"x"})"), turn("", "")),
            "Error: No target channel/chat specified");
}

TEST_F(MessageToolTest, MediaPathsFollowTheWorkspaceRestriction) {
  util::write_file_atomic(home_.workspace() / "a.png", "png");
  util::write_file_atomic(home_.workspace() / "b.txt", "txt");
  util::write_file_atomic(home_.root() / "secret.txt", "secret");
  // The link itself lies inside the workspace and only its target is outside, so a check on the
  // path's text alone would let it through.
  std::filesystem::create_symlink(home_.root() / "secret.txt", home_.workspace() / "link.txt");
  MessageTool restricted = tool(true);
  EXPECT_EQ(call(restricted, args(R"({"content":"two","media":["a.png","b.txt"]})"),
                 turn("telegram", "42")),
            "Message sent to telegram:42 with 2 attachments");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].media.size(), 2u);
  // A relative media name is joined to the workspace, and the full path is what goes out with the
  // message.
  EXPECT_EQ(sent_[0].media[0], (home_.workspace() / "a.png").string());
  sent_.clear();
  const std::string outside = (home_.root() / "secret.txt").string();
  // Three ways to name the same kind of outside file: an absolute path, a climb with "..", and a
  // symlink that has to be followed before the check.
  for (const std::string& path : {outside, std::string("../secret.txt"), std::string("link.txt")}) {
    SCOPED_TRACE(path);
    json::Object params = args(R"({"content":"x"})");
    json::Array media;
    media.push_back(json::Value(path));
    params["media"] = media;
    std::string result = call(restricted, params, turn("telegram", "42"));
    EXPECT_TRUE(result.starts_with("Error: Path")) << result;
    EXPECT_NE(result.find("outside allowed directory"), std::string::npos) << result;
  }
  // The refusal covers the whole message: the text "x" is not sent without its attachment either.
  EXPECT_TRUE(sent_.empty());
  // A missing file inside the workspace gets an error of its own, which repeats the name as the
  // caller wrote it and not the joined path.
  EXPECT_EQ(
      call(restricted, args(R"({"content":"x","media":["missing.png"]})"), turn("telegram", "42")),
      "Error: File not found: missing.png");
  // Without the restriction the same outside file may be sent.
  MessageTool open = tool(false);
  json::Object params = args(R"({"content":"x"})");
  json::Array media;
  media.push_back(json::Value(outside));
  params["media"] = media;
  EXPECT_EQ(call(open, params, turn("telegram", "42")),
            "Message sent to telegram:42 with 1 attachments");
}

class CronToolTest : public ::testing::Test {
 protected:
  // The job file lies in the temporary home, so each test starts without jobs. The service reads
  // the manual clock, which makes every "Next run" below a fixed text.
  void SetUp() override {
    service_ = std::make_shared<cron::CronService>(io_.get_executor(),
                                                   home_.root() / "cron" / "jobs.json", &clock_);
    tool_ = std::make_unique<CronTool>(service_);
  }
  std::string call(std::string_view params, ToolContext ctx = turn("telegram", "42")) {
    return async::run_until_complete(io_, tool_->execute(args(params), std::move(ctx)));
  }
  // The order of these members matters: the service holds the loop's executor and a pointer to
  // `clock_`, so both are declared before it and destroyed after it.
  testing::TempHome home_{"crontool"};
  asio::io_context io_;
  testing::ManualClock clock_;  // 2026-01-01T00:00:00Z
  std::shared_ptr<cron::CronService> service_;
  std::unique_ptr<CronTool> tool_;
};

TEST_F(CronToolTest, AddListRemove) {
  std::string created = call(R"({"action":"add","message":"drink water","every_seconds":5400})");
  ASSERT_TRUE(created.starts_with("Created job 'drink water' (id: ")) << created;
  // This copy is taken while "drink water" is the only job, so `jobs[0].id` still names that job
  // after others have been added and the service's own order has changed.
  auto jobs = service_->list_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].payload.deliver);
  EXPECT_EQ(jobs[0].payload.channel, "telegram");
  EXPECT_EQ(jobs[0].payload.to, "42");
  // every_seconds wins over cron_expr; at gives a self-deleting one-time job.
  call(R"({"action":"add","message":"both","every_seconds":90,"cron_expr":"0 9 * * *"})");
  call(R"({"action":"add","message":"once","at":"2026-02-12T10:30:00Z"})");
  // The name is cut to 30 characters in the list, which ends it at "mornin".
  call(R"({"action":"add","message":"weekdays at nine in the morning, long name",)"
       R"("cron_expr":"0 9 * * 1-5","tz":"America/Vancouver"})");
  // Jobs are listed by their next run, not in the order they were added. Whole minutes are
  // shortened, so 5400 seconds reads "90m", while 90 seconds stays "90s". Nine o'clock in
  // Vancouver is 17:00 UTC in January, and 2026-01-01 is a Thursday, so the weekday job is due
  // that same day.
  EXPECT_EQ(call(R"({"action":"list"})"),
            "Scheduled jobs:\n"
            "- both (id: " +
                service_->list_jobs()[0].id +
                ", every 90s)\n"
                "  Next run: 2026-01-01T00:01:30+00:00\n"
                "- drink water (id: " +
                jobs[0].id +
                ", every 90m)\n"
                "  Next run: 2026-01-01T01:30:00+00:00\n"
                "- weekdays at nine in the mornin (id: " +
                service_->list_jobs()[2].id +
                ", cron: 0 9 * * 1-5 (America/Vancouver))\n"
                "  Next run: 2026-01-01T17:00:00+00:00\n"
                "- once (id: " +
                service_->list_jobs()[3].id +
                ", at 2026-02-12T10:30:00+00:00)\n"
                "  Next run: 2026-02-12T10:30:00+00:00");
  EXPECT_TRUE(service_->list_jobs()[3].delete_after_run);
  EXPECT_EQ(call(R"({"action":"remove","job_id":")" + jobs[0].id + "\"}"),
            "Removed job " + jobs[0].id);
  EXPECT_EQ(call(R"({"action":"remove","job_id":"nope"})"), "Job nope not found");
  EXPECT_EQ(call(R"({"action":"remove"})"), "Error: job_id is required for remove");
}

TEST_F(CronToolTest, RefusedAdds) {
  // Each case breaks one rule and expects the full text. The clock stands at 2026-01-01T00:00:00Z,
  // so 23:00 on the day before is one hour in the past. "0 0 30 2 *" is well formed field by field
  // and fails only because February has no 30th.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"action":"add","every_seconds":60})", "Error: message is required for add"},
      {R"({"action":"add","message":"m","every_seconds":60,"tz":"UTC"})",
       "Error: tz can only be used with cron_expr"},
      {R"({"action":"add","message":"m","cron_expr":"0 9 * * *","tz":"Mars/Base"})",
       "Error: unknown timezone 'Mars/Base'"},
      {R"({"action":"add","message":"m","at":"next tuesday"})",
       "Error: invalid ISO datetime format 'next tuesday'. Expected format: YYYY-MM-DDTHH:MM:SS"},
      {R"({"action":"add","message":"m"})",
       "Error: either every_seconds, cron_expr, or at is required"},
      {R"({"action":"add","message":"m","every_seconds":-5})",
       "Error: every_seconds must be a positive number of seconds"},
      {R"({"action":"add","message":"m","at":"2025-12-31T23:00:00Z"})",
       "Error: the time 2025-12-31T23:00:00+00:00 is in the past; the job would never run"},
      {R"({"action":"add","message":"m","cron_expr":"0 25 * * *"})",
       "Error: invalid cron expression '0 25 * * *': hour field '25': value 25 outside 0-23"},
      {R"({"action":"add","message":"m","cron_expr":"0 0 30 2 *"})",
       "Error: cron expression '0 0 30 2 *' never matches a date"},
  };
  for (const auto& [params, expected] : cases) EXPECT_EQ(call(params), expected) << params;
  // The parameters are valid here; the add fails because a job needs a chat to deliver to.
  EXPECT_EQ(call(R"({"action":"add","message":"m","every_seconds":60})", turn("", "")),
            "Error: no session context (channel/chat_id)");
  // A scheduled job's own turn may not add jobs; another turn at the same time may.
  ToolContext job_turn = turn("telegram", "42");
  // The mark travels in the turn's own metadata, not in the tool, so the next call through the
  // same tool with an ordinary context succeeds.
  job_turn.metadata = scheduled_job_metadata("ab12cd34");
  EXPECT_EQ(call(R"({"action":"add","message":"m","every_seconds":60})", job_turn),
            "Error: cannot schedule new jobs from within a cron job execution");
  EXPECT_TRUE(call(R"({"action":"add","message":"m","every_seconds":60})").starts_with("Created"));
  // Only the one accepted add has left a job; none of the refused ones stored anything.
  EXPECT_EQ(service_->list_jobs(true).size(), 1u);
}

}  // namespace
}  // namespace corvane::tools
