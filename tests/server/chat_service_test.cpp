// The chat service: REST messages answered through the bus, history, the session list and
// session upkeep.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fstream>

#include "corvane/agent/context_blocks.hpp"
#include "corvane/server/chat_service.hpp"
#include "corvane/util/fs.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_home.hpp"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

class ChatServiceTest : public ::testing::Test {
 public:
  ChatServiceTest()
      : sessions_(std::make_shared<agent::SessionManager>(home_.workspace())),
        chat_(bus_, sessions_, home_.workspace(), ChatServiceOptions{.clock = &clock_}) {}

  std::vector<json::Object> audit_events() {
    std::vector<json::Object> out;
    std::ifstream in(home_.workspace() / "logs" / "audit.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line).as_object());
    return out;
  }

  testing::TempHome home_{"chat"};
  testing::ManualClock clock_;
  asio::io_context io_;
  bus::MessageBus bus_;
  std::shared_ptr<agent::SessionManager> sessions_;
  ChatService chat_;
};

// The engine's side for the test: answers each message with a copy of its metadata, the way
// turns do, in the order given.
bus::OutboundMessage answer(const bus::InboundMessage& in, std::string text) {
  return bus::OutboundMessage{.channel = in.channel,
                              .chat_id = in.chat_id,
                              .content = std::move(text),
                              .metadata = in.metadata};
}

TEST_F(ChatServiceTest, ConcurrentSendsToOneSessionEachGetTheirOwnAnswer) {
  auto body = [](ChatServiceTest* t) -> async::Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = async::Task<json::Object>::spawn(ex, t->chat_.send_message("first", "web:s", {}));
    auto second =
        async::Task<json::Object>::spawn(ex, t->chat_.send_message("second", "web:s", {}));
    bus::InboundMessage a = co_await t->bus_.consume_inbound();
    bus::InboundMessage b = co_await t->bus_.consume_inbound();
    EXPECT_EQ(a.session_key(), "web:s");
    EXPECT_EQ(a.metadata.at("sync_response"), true);
    EXPECT_TRUE(a.capabilities.reply_always);
    EXPECT_EQ(t->chat_.pending_count(), 2u);

    // Progress of a turn carries the same metadata but is not the answer.
    bus::OutboundMessage progress = answer(b, "thinking");
    progress.metadata["_progress"] = true;
    EXPECT_FALSE(t->chat_.deliver_outbound(progress));
    // Answers arrive in the other order; each still reaches its own request.
    bus::OutboundMessage reply_b = answer(b, "answer to " + b.content);
    reply_b.metadata["_tools_used"] = json::Array{json::Value("exec")};
    EXPECT_TRUE(t->chat_.deliver_outbound(reply_b));
    EXPECT_TRUE(t->chat_.deliver_outbound(answer(a, "answer to " + a.content)));
    // A second answer to an answered request goes nowhere.
    EXPECT_FALSE(t->chat_.deliver_outbound(answer(a, "late")));

    json::Object r1 = co_await first.wait();
    json::Object r2 = co_await second.wait();
    EXPECT_EQ(r1.at("response"), "answer to first");
    EXPECT_EQ(r2.at("response"), "answer to second");
    EXPECT_EQ(r1.at("session_id"), "web:s");
    EXPECT_EQ(r1.at("tools_used").as_array().size(), 0u);
    EXPECT_EQ(r2.at("tools_used").as_array().at(0), "exec");
    EXPECT_EQ(t->chat_.pending_count(), 0u);
  };
  async::run_until_complete(io_, body(this));
}

TEST_F(ChatServiceTest, NoAnswerWithinTheLimitGivesTheTimeOutReply) {
  auto body = [](ChatServiceTest* t) -> async::Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto send = async::Task<json::Object>::spawn(ex, t->chat_.send_message("hi", "web:t", {}));
    co_await t->clock_.until_pending(1);
    t->clock_.advance(std::chrono::seconds(119));
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(send.done());
    t->clock_.advance(std::chrono::seconds(1));
    json::Object r = co_await send.wait();
    EXPECT_EQ(r.at("response"), "Request timed out. Please try again.");
    EXPECT_EQ(r.at("session_id"), "web:t");
    EXPECT_EQ(t->chat_.pending_count(), 0u);
  };
  async::run_until_complete(io_, body(this));
}

TEST_F(ChatServiceTest, HistoryDropsTheMachineWrittenBlocks) {
  auto s = sessions_->get_or_create("web:h");
  s->add_message("user", json::Value(std::string(agent::kRuntimeStart) + "\ntime: now\n" +
                                     std::string(agent::kRuntimeEnd) + "\n\nhello there"));
  s->add_message("user", json::parse(R"([{"type": "text", "text": "   "},
                                         {"type": "image_url", "image_url": {"url": "x"}}])"));
  s->add_message("assistant", json::Value("hi"));
  sessions_->save(s);
  json::Object h = chat_.get_history("web:h");
  const auto& m = h.at("messages").as_array();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].at("content"), "hello there");
  ASSERT_EQ(m[1].at("content").as_array().size(), 1u);
  EXPECT_EQ(m[1].at("content").as_array()[0].at("type"), "image_url");
  EXPECT_EQ(m[2].at("content"), "hi");

  // Looking at an unknown id creates no file.
  EXPECT_TRUE(chat_.get_history("web:nobody").at("messages").as_array().empty());
  EXPECT_FALSE(fs::exists(sessions_->session_path("web:nobody")));
}

TEST_F(ChatServiceTest, SessionListLeavesOutProjectSessionsAndSortsByActivity) {
  auto older = sessions_->get_or_create("web:older");
  older->add_message("user", json::Value("first question"), {{"timestamp", "2026-01-01T10:00:00"}});
  sessions_->save(older);
  auto newer = sessions_->get_or_create("web:newer");
  newer->add_message("user", json::Value("   "), {{"timestamp", "2026-01-02T10:00:00"}});
  newer->add_message("user", json::Value("later text"), {{"timestamp", "2026-01-02T11:00:00"}});
  sessions_->save(newer);
  auto in_project = sessions_->get_or_create("web:proj");
  in_project->add_message("user", json::Value("x"));
  in_project->set_project_id("p1");
  sessions_->save(in_project);

  json::Array list = chat_.list_sessions();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("session_id"), "web:newer");
  EXPECT_EQ(list[0].at("updated_at"), "2026-01-02T11:00:00");
  EXPECT_TRUE(list[0].at("first_message").is_null());  // first user text is blank
  EXPECT_EQ(list[0].at("message_count"), 2);
  EXPECT_EQ(list[1].at("first_message"), "first question");
  EXPECT_EQ(chat_.list_project_sessions("p1").size(), 1u);
}

TEST_F(ChatServiceTest, DeleteRemovesTheFileAndOnlyUploadsInsideTheRoot) {
  auto s = sessions_->get_or_create("web:gone");
  s->add_message("user", json::Value("bye"));
  sessions_->save(s);
  fs::path lock = sessions_->session_path("web:gone");
  lock += ".lock";  // left by a turn that held the session
  util::write_file_atomic(lock, "");
  fs::path uploads = chat_.uploads_root();
  fs::create_directories(uploads / "web_gone");
  util::write_file_atomic(uploads / "web_gone" / "a.txt", "a");
  // A sibling of the uploads root that a path-escaping id would name.
  fs::path sibling = uploads.parent_path() / "keep";
  util::write_file_atomic(sibling / "b.txt", "b");

  EXPECT_TRUE(chat_.delete_session("web:gone"));
  EXPECT_FALSE(fs::exists(sessions_->session_path("web:gone")));
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(fs::exists(uploads / "web_gone"));
  for (const char* id : {"..", ".", "../keep", "web:never"}) EXPECT_TRUE(chat_.delete_session(id));
  EXPECT_TRUE(fs::exists(sibling / "b.txt"));
  EXPECT_TRUE(fs::exists(uploads));

  auto events = audit_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].at("action"), "session.deleted");
  EXPECT_EQ(events[0].at("details").at("uploads_removed"), true);
  EXPECT_EQ(events[0].at("channel"), "web");
  EXPECT_EQ(events[0].at("chat_id"), "gone");
  EXPECT_EQ(events.back().at("details").at("uploads_removed"), false);
}

TEST_F(ChatServiceTest, RenameClearAndDeleteMessage) {
  EXPECT_EQ(chat_.rename_session("web:r", "  Trip  ").at("title"), "Trip");
  EXPECT_TRUE(fs::exists(sessions_->session_path("web:r")));
  EXPECT_TRUE(chat_.rename_session("web:r", std::nullopt).at("title").is_null());

  auto s = sessions_->get_or_create("web:r");
  s->add_message("user", json::Value("q1"), {{"timestamp", "2026-01-01T10:00:00"}});
  s->add_message("assistant", json::Value("a1"), {{"timestamp", "2026-01-01T10:00:01"}});
  sessions_->save(s);
  EXPECT_FALSE(chat_.delete_message("web:r", "2026-01-01T10:00:01"));  // not a user message
  EXPECT_TRUE(chat_.delete_message("web:r", "2026-01-01T10:00:00"));
  EXPECT_TRUE(sessions_->get_or_create("web:r")->messages.empty());

  s->add_message("user", json::Value("q2"));
  EXPECT_TRUE(chat_.clear_history("web:r"));
  EXPECT_TRUE(chat_.get_history("web:r").at("messages").as_array().empty());
  auto events = audit_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("action"), "session.message.deleted");
  EXPECT_EQ(events[1].at("action"), "session.cleared");
}

}  // namespace
}  // namespace corvane::server
