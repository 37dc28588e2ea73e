// Session titles: cleaning model answers, the title job, and the engine starting it.
#include "corvane/agent/session_titles.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "corvane/agent/agent_loop.hpp"
#include "corvane/agent/session_manager.hpp"
#include "support/manual_clock.hpp"
#include "support/scripted_provider.hpp"
#include "support/temp_home.hpp"

namespace corvane::agent {
namespace {

using corvane::testing::ManualClock;
using corvane::testing::ScriptedProvider;
using corvane::testing::yield_until;

// Thinking blocks are cut out whatever the case of their tags, and one that never closes leaves no
// title. From the rest the first non-blank line is used, without surrounding quotes, brackets and
// closing punctuation. Titles end after ten characters, not bytes: "Sorting algorithms" becomes
// "Sorting al", and ten Chinese characters pass whole although they take 30 bytes in UTF-8.
TEST(SessionTitleExtraction, CleansAnswersIntoTitles) {
  struct Case {
    const char* raw;
    // nullopt means the answer is unusable, as with refusals, and no title may be set from it.
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"<think>这是问候</think>\n日常问候", "日常问候"},
      {"<THINK>x</Think>  财报分析", "财报分析"},
      {"<think>never closed 日常问候", std::nullopt},
      {"前言<think>想一想</think>秋天主题诗歌", "前言秋天主题诗歌"},
      {"“排序算法实现”。", "排序算法实现"},
      {"\n\n  \n《图片生成》\n第二行", "图片生成"},
      {"抱歉，我无法处理", std::nullopt},
      {"I'm sorry, I can't help", std::nullopt},
      {"I cant do that", std::nullopt},  // compared without the apostrophe
      {"As an AI model", std::nullopt},
      {"一二三四五六七八九十十一十二十三", "一二三四五六七八九十"},
      {"好", std::nullopt},  // shorter than two characters
      {"", std::nullopt},
      {"\"\"", std::nullopt},
      {"Sorting algorithms", "Sorting al"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionTitler::_extract_title_from_raw(c.raw), c.title) << c.raw;
  }
}

// Runs the title job alone, with a scripted provider, a hand-driven clock and a real session store
// in a temporary home, and without the agent loop.
class SessionTitlerTest : public ::testing::Test {
 protected:
  SessionTitlerTest()
      : sessions_(std::make_shared<SessionManager>(home_.workspace())),
        provider_(std::make_shared<ScriptedProvider>()),
        titler_(
            bus_, sessions_,
            [this] {
              return SessionTitler::Model{provider_, "title-model"};
            },
            [this](const providers::LLMResponse&, const std::string& key, const std::string& m) {
              // Notes each usage report as "key/model", so a test can check both which session and
              // which model it was charged to.
              usage_.push_back(key + "/" + m);
            },
            clock_) {}

  // The channel defaults to "web" because the titler announces a new title on the bus for that
  // channel, but not for telegram.
  bus::InboundMessage message(std::string content, std::string channel = "web") {
    bus::InboundMessage msg;
    msg.channel = std::move(channel);
    msg.chat_id = "chat1";
    msg.sender_id = "user";
    msg.content = std::move(content);
    return msg;
  }

  // Drives io_ until the job has ended, so the caller can check its results straight away.
  void generate(bus::InboundMessage msg, std::string key) {
    async::run_until_complete(io_, titler_.generate(std::move(msg), std::move(key)));
  }

  // The session as stored on disk.
  std::shared_ptr<Session> reloaded(const std::string& key) {
    // sessions_ would hand back its cached object and hide a missing save; a new manager has to
    // read the file.
    SessionManager fresh(home_.workspace());
    return fresh.get_or_create(key);
  }

  boost::asio::io_context io_;
  corvane::testing::TempHome home_;
  ManualClock clock_;
  bus::MessageBus bus_;
  std::shared_ptr<SessionManager> sessions_;
  std::shared_ptr<ScriptedProvider> provider_;
  std::vector<std::string> usage_;
  // Declared last because members are initialised in declaration order and the titler is built
  // from the ones above. It is also destroyed first, while they still exist.
  SessionTitler titler_;
};

TEST_F(SessionTitlerTest, AWebSessionIsTitledStoredAndToldOnce) {
  provider_->push_text("<think>嗯</think>“排序算法实现”");
  // Nine characters plus 600 make 609, well over the limit of 500. The prompt must keep the nine
  // and 491 of the x's, which shows that the cut counts characters and not UTF-8 bytes.
  std::string long_message = "帮我写一个排序算法" + std::string(600, 'x');
  generate(message(long_message), "web:s1");

  ASSERT_EQ(provider_->calls.size(), 1u);
  const auto& call = provider_->calls[0];
  EXPECT_EQ(call.options.model, "title-model");
  EXPECT_EQ(call.options.max_tokens, 512);
  EXPECT_DOUBLE_EQ(call.options.temperature, 0.3);
  // Neither field may be set: the title request goes out without a reasoning level and without
  // tools.
  EXPECT_FALSE(call.options.reasoning_effort.has_value());
  EXPECT_FALSE(call.options.tools.has_value());
  ASSERT_EQ(call.messages.size(), 2u);
  std::string system(call.messages[0].as_object().at("content").as_string());
  EXPECT_TRUE(system.starts_with("你是会话主题分类器")) << system;
  std::string user(call.messages[1].as_object().at("content").as_string());
  // The first 500 characters of the message, between the markers.
  std::string expected_head = "帮我写一个排序算法" + std::string(491, 'x');
  EXPECT_EQ(user,
            "请对下面这段会话首条消息做主题归纳，只输出标题：\n---\n" + expected_head + "\n---");
  EXPECT_EQ(usage_, std::vector<std::string>{"web:s1/title-model"});

  auto stored = reloaded("web:s1");
  EXPECT_EQ(stored->title(), "排序算法实现");
  // The flag is saved with the session, so it is still there after a restart.
  EXPECT_TRUE(stored->metadata.at("auto_titled").as_bool());

  // Stops the test if nothing was sent, before consume_outbound is awaited on an empty bus.
  ASSERT_EQ(bus_.outbound_size(), 1u);
  auto update = async::run_until_complete(io_, bus_.consume_outbound());
  EXPECT_EQ(update.channel, "web");
  EXPECT_EQ(update.chat_id, "chat1");
  EXPECT_EQ(update.content, "排序算法实现");
  EXPECT_TRUE(update.metadata.at("_session_title_updated").as_bool());
  EXPECT_EQ(update.metadata.at("_session_title").as_string(), "排序算法实现");
  EXPECT_EQ(update.metadata.at("_session_id").as_string(), "web:s1");

  // Titled once: a second run makes no call.
  generate(message("another first message"), "web:s1");
  EXPECT_EQ(provider_->calls.size(), 1u);
}

// The flag records an attempt, not a success: it is set once the model was called, even if no
// title came of it. A message too short to be worth a call leaves the session unflagged.
TEST_F(SessionTitlerTest, OutcomesThatLeaveNoTitle) {
  struct Case {
    const char* name;
    std::string content;
    std::function<void(ScriptedProvider&)> script;
    bool called;
    bool flagged;
  };
  providers::LLMResponse failed;
  // A failed call carries its error text as content, so finish_reason has to be looked at, or that
  // text could end up as the title.
  failed.content = "Error calling LLM: boom";
  failed.finish_reason = "error";
  const Case cases[] = {
      {"a two-character message", "hi", [](ScriptedProvider&) {}, false, false},
      {"a refusal", "tell me something", [](ScriptedProvider& p) { p.push_text("抱歉，不行"); },
       true, true},
      {"a failed call", "tell me something", [&](ScriptedProvider& p) { p.push(failed); }, true,
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A key for each case keeps the flag stored by one from affecting the next.
    std::string key = "web:case" + std::to_string(n++);
    // The provider is shared and its call list keeps growing, so a call shows only as a rise over
    // this count.
    size_t before = provider_->calls.size();
    c.script(*provider_);
    generate(message(c.content), key);
    EXPECT_EQ(provider_->calls.size() > before, c.called) << c.name;
    auto stored = reloaded(key);
    EXPECT_EQ(stored->metadata.contains("auto_titled"), c.flagged) << c.name;
    EXPECT_FALSE(stored->title().has_value()) << c.name;
  }
  EXPECT_EQ(bus_.outbound_size(), 0u);
}

TEST_F(SessionTitlerTest, OtherChannelsStoreTheTitleWithoutTellingTheChat) {
  provider_->push_text("日常问候");
  generate(message("hello there", "telegram"), "telegram:42");
  EXPECT_EQ(reloaded("telegram:42")->title(), "日常问候");
  EXPECT_EQ(bus_.outbound_size(), 0u);
}

TEST_F(SessionTitlerTest, ASlowModelTimesOutAfterFifteenSeconds) {
  // Nothing ever sets this, so the provider hangs before its answer and only the timeout can end
  // the job.
  async::OneShot<bool> never;
  provider_->before_answer = [&never]() -> async::Awaitable<void> {
    auto pending = never.wait();
    co_await std::move(pending);
  };
  bool finished = false;
  // Spawned instead of run through generate(), which would block before the clock could be moved.
  // The lambda is a temporary that is gone while the coroutine still runs, so everything is passed
  // as a parameter; titler_ and finished outlive the job.
  async::Task<void> job = async::Task<void>::spawn(
      io_.get_executor(),
      [](SessionTitler& titler, bus::InboundMessage msg, bool& done) -> async::Awaitable<void> {
        std::string key = "web:slow";
        co_await titler.generate(std::move(msg), std::move(key));
        done = true;
      }(titler_, message("a slow question"), finished));
  // The job must have set its timer before the clock moves, or the 14 seconds would pass before
  // the timeout starts counting.
  async::run_until_complete(io_, yield_until([&] { return clock_.pending_timers() > 0; }));
  clock_.advance(std::chrono::seconds(14));
  async::run_until_complete(io_, yield_until([&] { return true; }));
  EXPECT_FALSE(finished);
  // 14 + 1 reaches the limit of 15 seconds exactly, which must be enough to end the job.
  clock_.advance(std::chrono::seconds(1));
  async::run_until_complete(io_, yield_until([&] { return finished; }));
  auto stored = reloaded("web:slow");
  EXPECT_TRUE(stored->metadata.contains("auto_titled"));
  EXPECT_FALSE(stored->title().has_value());
}

TEST(SessionTitlesInTheEngine, TheFirstWebMessageOfAnEmptySessionGetsATitle) {
  boost::asio::io_context io;
  corvane::testing::TempHome home;
  bus::MessageBus bus;
  auto provider = std::make_shared<ScriptedProvider>();
  // The turn's answer and the title call may come in either order.
  provider->set_fallback([](const corvane::testing::RecordedCall& call) {
    providers::LLMResponse r;
    // The title request is the one with max_tokens 512, so the reply depends on the request and
    // not on which call comes first.
    r.content = call.options.max_tokens == 512 ? "天气询问" : "It is sunny.";
    return r;
  });
  AgentLoopOptions options;
  options.workspace = home.workspace();
  options.session_titles = true;
  AgentLoop loop(io.get_executor(), bus, provider, options);
  auto answer = async::run_until_complete(
      io, loop.process_direct("what is the weather", "web:w1", "web", "w1"));
  EXPECT_EQ(answer, "It is sunny.");
  // process_direct returns with the answer while the title job may still be running. Waiting for
  // the second call is not enough either, as the title is stored only after the model has replied;
  // hence the second wait.
  async::run_until_complete(io, yield_until([&] { return provider->calls.size() == 2; }));
  auto& sessions = loop.sessions();
  async::run_until_complete(
      io, yield_until([&] { return sessions.get_or_create("web:w1")->title().has_value(); }));
  EXPECT_EQ(sessions.get_or_create("web:w1")->title(), "天气询问");

  // Commands and later messages start no title job.
  auto again =
      async::run_until_complete(io, loop.process_direct("and tomorrow", "web:w1", "web", "w1"));
  EXPECT_EQ(again, "It is sunny.");
  // Two calls from the first turn plus one for this answer; a fourth would mean that a second
  // title job had started.
  EXPECT_EQ(provider->calls.size(), 3u);

  // A session that was given its name before its first message keeps it.
  auto named = sessions.get_or_create("web:named");
  named->set_title("任务结果");
  // Saved before the first message, so the session already has a title when the engine decides
  // whether to start a job. The count then rises by one only, from 3 to 4.
  sessions.save(named);
  async::run_until_complete(io, loop.process_direct("what is the weather", "web:named", "web"));
  EXPECT_EQ(provider->calls.size(), 4u);
  EXPECT_EQ(sessions.get_or_create("web:named")->title(), "任务结果");
}

}  // namespace
}  // namespace corvane::agent
