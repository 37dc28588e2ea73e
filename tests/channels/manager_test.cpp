// The channel framework: allow-lists, strict and lenient validation, discovery with plugins,
// the outbound dispatcher's progress filter, live refresh and background starts.
#include "corvane/channels/manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "corvane/channels/registry.hpp"
#include "corvane/channels/telegram.hpp"
#include "corvane/config/store.hpp"
#include "corvane/log/log.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_home.hpp"

namespace {

namespace asio = boost::asio;
namespace async = corvane::async;
namespace bus = corvane::bus;
namespace channels = corvane::channels;
namespace config = corvane::config;
namespace json = corvane::json;
namespace log = corvane::log;
using namespace std::chrono_literals;

// A channel that records what it is asked to do. start() lasts until stop().
class RecordingChannel final : public channels::BaseChannel {
 public:
  RecordingChannel(const json::Object& section, bus::MessageBus& bus,
                   const channels::ChannelEnvironment& env)
      : BaseChannel("rec", "Recorder", bus, env) {
    set_common(channels::parse_common(section));
    key = json::get_string(json::Value(section), "key");
  }
  async::Awaitable<void> start() override {
    ++starts;
    set_running(true);
    // Counts itself in before taking the maximum, so a second recorder started before the first
    // has stopped would raise the peak to 2.
    peak_running = std::max(peak_running, ++running_now);
    // Parks the coroutine for as long as the channel is up. The one-shot can be set once, so a
    // recorder that was stopped cannot be brought back: a later start() would return at once.
    std::string ignored = co_await stopped.wait();
    (void)ignored;
  }
  async::Awaitable<void> stop() override {
    // The flag is read before it is cleared, so stopping a channel twice, or one that was not
    // started, leaves the shared count right.
    if (is_running()) --running_now;
    set_running(false);
    stopped.set_value("stopped");
    co_return;
  }
  // "key" stands for a credential: another one needs a new connection.
  bool needs_restart(const channels::BaseChannel& replacement) const override {
    // The cast holds as long as the replacement is a recorder too. A difference in other settings,
    // such as allowFrom, gives false, and the running object then takes them over.
    return static_cast<const RecordingChannel&>(replacement).key != key;
  }
  std::string key;
  // Across all recorders: how many run now, and the most that ever ran at once.
  static inline int running_now = 0;
  // Static, so the values outlast a test; the test that reads them sets both to 0 first.
  static inline int peak_running = 0;
  async::Awaitable<void> send(bus::OutboundMessage msg) override {
    // Throws instead of recording, so this message does not reach sent and the dispatcher has a
    // failed send to deal with.
    if (msg.content == "explode") throw std::runtime_error("platform down");
    sent.push(std::move(msg));
    co_return;
  }
  int starts = 0;
  async::OneShot<std::string> stopped;
  async::AsyncQueue<bus::OutboundMessage> sent;
};

// The name the class is registered under can differ from that of the channel it creates: the
// recorder calls itself rec in any case.
channels::ChannelClass recording_class(std::string name = "rec") {
  channels::ChannelClass cls;
  cls.name = std::move(name);
  cls.display_name = "Recorder";
  cls.create =
      [](const json::Object& section, bus::MessageBus& bus,
         const channels::ChannelEnvironment& env) -> std::unique_ptr<channels::BaseChannel> {
    return std::make_unique<RecordingChannel>(section, bus, env);
  };
  return cls;
}

class ChannelManagerTest : public ::testing::Test {
 protected:
  // The sections go into channels.extra, keyed by channel name, and the text must be a JSON
  // object. The manager and the test share the store, so a test can change the settings through it
  // later.
  std::shared_ptr<config::ConfigStore> store_with(const std::string& channels_json) {
    config::Config cfg;
    cfg.channels.extra = json::parse(channels_json).as_object();
    return std::make_shared<config::ConfigStore>(home_.config_path(), cfg);
  }
  // An empty list keeps the default of the options, which the tests of the built-in Telegram
  // channel rely on; a list given here replaces it whole.
  channels::ChannelManagerOptions options(bool strict,
                                          std::vector<channels::ChannelClass> classes = {}) {
    channels::ChannelManagerOptions o;
    o.strict_allow_from = strict;
    o.env.executor = io_.get_executor();
    o.env.media_dir = (home_.root() / "media").string();
    o.transcription_api_key = "";
    if (!classes.empty()) o.classes = std::move(classes);
    return o;
  }

  corvane::testing::TempHome home_{"channels"};
  asio::io_context io_;
  bus::MessageBus bus_;
};

// Each row is put to a TelegramChannel. An entry may match the whole sender; failing that, a
// sender of the form id|username is split, and either half may match. With alice allowed, 42|alice
// gets in through its second half, while 4x2|alice does not, as its id is not all digits.
TEST(AllowList, BaseAndTelegramRules) {
  asio::io_context io;
  bus::MessageBus b;
  struct Case {
    std::vector<std::string> allow;
    std::string sender;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {{}, "123", false},                // absent or empty admits nobody
      {{"*", "x"}, "anyone", true},      // "*" admits everybody
      {{"123"}, "123", true},            // whole-string match
      {{"abc"}, "ABC", false},           // case-sensitive
      {{"12"}, "123", false},            // no prefix match
      {{"alice"}, "42|alice", true},     // Telegram: the username alone
      {{"42"}, "42|alice", true},        // Telegram: the id alone
      {{"42"}, "42", true},              // no username: id only
      {{"alice"}, "42", false},          // no username: the username entry cannot match
      {{"alice"}, "4x2|alice", false},   // the id must be digits
      {{"alice"}, "42|alice|x", false},  // exactly one separator
      {{"alice"}, "42|", false},         // empty username
  };
  for (const auto& c : cases) {
    channels::TelegramConfig cfg;
    cfg.allow_from = c.allow;
    channels::TelegramChannel channel(cfg, b, {io.get_executor()});
    EXPECT_EQ(channel.is_allowed(c.sender), c.admitted)
        << "sender " << c.sender << " allow " << c.allow.size();
  }
}

TEST_F(ChannelManagerTest, EnabledChannelWithoutAllowFromIsRefusedInStrictModeOnly) {
  const std::string expected =
      "\"telegram\" has empty allowFrom (denies all). Set [\"*\"] to allow everyone, or add "
      "specific user IDs.";
  for (const char* section :
       {R"({"telegram": {"enabled": true, "token": "t"}})",
        R"({"telegram": {"enabled": true, "token": "t", "allowFrom": []}})"}) {
    auto store = store_with(section);
    try {
      channels::ChannelManager manager(store, bus_, options(true));
      ADD_FAILURE() << "strict manager accepted " << section;
    } catch (const channels::EmptyAllowFromError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
    // Starts after the strict attempt, so the warning found below comes from the lenient manager.
    // It has the same text that strict mode throws.
    log::Capture capture;
    channels::ChannelManager lenient(store, bus_, options(false));
    EXPECT_EQ(lenient.enabled_channels(), std::vector<std::string>{"telegram"});
    EXPECT_TRUE(capture.contains("warning", expected));
    // Lenient mode builds the channel but does not open it: without an entry it admits nobody.
    EXPECT_FALSE(lenient.get_channel("telegram")->is_allowed("42"));
  }
  auto open = store_with(R"({"telegram": {"enabled": true, "token": "t", "allowFrom": ["*"]}})");
  channels::ChannelManager manager(open, bus_, options(true));
  EXPECT_TRUE(manager.get_channel("telegram")->is_allowed("42|anyone"));
  // Disabled or absent sections build nothing and are not validated.
  auto off = store_with(R"({"telegram": {"enabled": false}})");
  // The section has no allowFrom, so strict mode would throw here if it were checked.
  EXPECT_TRUE(channels::ChannelManager(off, bus_, options(true)).enabled_channels().empty());
}

TEST_F(ChannelManagerTest, InvalidSettingsLeaveOnlyThatChannelOut) {
  log::Capture capture;
  // Both sections carry an allowFrom, so strict mode has no reason to throw. telegram drops out
  // over its groupPolicy, with a warning, and rec is built all the same.
  auto store = store_with(
      R"({"telegram": {"enabled": true, "allowFrom": ["*"], "groupPolicy": "everyone"},
          "rec": {"enabled": true, "allowFrom": ["*"]}})");
  std::vector<channels::ChannelClass> classes = {channels::telegram_channel_class(),
                                                 recording_class()};
  channels::ChannelManager manager(store, bus_, options(true, classes));
  EXPECT_EQ(manager.enabled_channels(), std::vector<std::string>{"rec"});
  EXPECT_TRUE(capture.contains("warning", "telegram channel not available: groupPolicy"));
}

TEST(ChannelRegistry, PluginsAreOverlaidByBuiltInsAndBrokenOnesSkipped) {
  log::Capture capture;
  // The plugin list is shared by the whole process. It is emptied first so that earlier entries do
  // not count, and again after discovery so that these do not reach other tests.
  channels::clear_channel_plugins();
  channels::register_channel_plugin("telegram", [] { return recording_class("telegram"); });
  channels::register_channel_plugin(
      "broken", []() -> channels::ChannelClass { throw std::runtime_error("missing symbol"); });
  channels::register_channel_plugin("rec", [] { return recording_class(); });
  auto all = channels::discover_all();
  channels::clear_channel_plugins();
  std::vector<std::string> names;
  for (const auto& c : all) names.push_back(c.name);
  // Plugins first in registration order; then the built-ins that are part of this build.
  EXPECT_EQ(names, (std::vector<std::string>{"telegram", "rec"}));
  // The name stays in the place where the plugin put it, ahead of rec, while the class behind it
  // is the built-in one.
  EXPECT_EQ(all[0].display_name, "Telegram");  // the built-in class won the name
  EXPECT_TRUE(
      capture.contains("warning", "Plugin(s) shadowed by built-in channels (ignored): telegram"));
  EXPECT_TRUE(
      capture.contains("warning", "Failed to load channel plugin 'broken': missing symbol"));
  EXPECT_THROW(channels::load_channel_class("base"), channels::ChannelLoadError);
}

TEST_F(ChannelManagerTest, DispatcherFiltersProgressAndSurvivesFailures) {
  auto store = store_with(R"({"rec": {"enabled": true, "allowFrom": ["*"]}})");
  channels::ChannelManager manager(store, bus_, options(true, {recording_class()}));
  // The channel is not started in this test: the dispatcher hands messages to send() whether or
  // not start() has run.
  auto* rec = static_cast<RecordingChannel*>(manager.get_channel("rec"));
  log::Capture capture;
  auto delivered = async::run_until_complete(
      io_, [m = &manager, b = &bus_, rec]() -> async::Awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        auto dispatcher = async::Task<void>::spawn(ex, m->_dispatch_outbound());
        // A flag is added when set and is otherwise absent from the metadata. The tool hint
        // carries both flags and is held back by the hint setting, even though progress is on.
        auto publish = [b](std::string content, bool progress, bool hint, std::string channel) {
          bus::OutboundMessage msg{
              .channel = std::move(channel), .chat_id = "c", .content = std::move(content)};
          if (progress) msg.metadata["_progress"] = true;
          if (hint) msg.metadata["_tool_hint"] = true;
          b->publish_outbound(std::move(msg));
        };
        publish("hint", true, true, "rec");       // tool hints off by default
        publish("progress", true, false, "rec");  // progress on by default
        publish("lost", false, false, "nowhere");
        publish("explode", false, false, "rec");
        publish("final", false, false, "rec");
        std::vector<std::string> out;
        // Five messages go in and two reach the queue: the hint is filtered, nowhere has no
        // channel, and explode throws in send(). Seeing final shows that the dispatcher went on
        // after all three. The 10 s limit keeps a missing delivery from hanging the test.
        for (int i = 0; i < 2; ++i) {
          auto pending = rec->sent.pop_for(10s);
          auto msg = co_await std::move(pending);
          if (msg) out.push_back(msg->content);
        }
        // The dispatcher is ended by cancelling it; the join makes sure it has finished before the
        // manager and the capture go away.
        dispatcher.cancel();
        co_await dispatcher.join();
        co_return out;
      }());
  EXPECT_EQ(delivered, (std::vector<std::string>{"progress", "final"}));
  EXPECT_TRUE(capture.contains("warning", "Unknown channel: nowhere"));
  EXPECT_TRUE(capture.contains("error", "Error sending to rec: platform down"));
}

TEST_F(ChannelManagerTest, RefreshAppliesSectionsStopsAndStartsOnce) {
  auto store = store_with(R"({"rec": {"enabled": true, "allowFrom": ["1"]}})");
  channels::ChannelManager manager(store, bus_, options(false, {recording_class()}));
  auto* rec = static_cast<RecordingChannel*>(manager.get_channel("rec"));
  async::run_until_complete(io_, [m = &manager, rec, store]() -> async::Awaitable<void> {
    // Two background starts while the first runs: one start.
    m->start_channel_background("rec");
    m->start_channel_background("rec");
    std::function<bool()> cond1 = [rec] { return rec->is_running(); };
    co_await corvane::testing::yield_until(std::move(cond1));
    EXPECT_EQ(rec->starts, 1);
    // New settings for the running channel: the same object takes them over.
    json::Object section = json::parse(R"({"enabled": true, "allowFrom": ["2"]})").as_object();
    // Neither section has a key, so needs_restart() is false and the object is kept. The
    // allow-list is replaced, not merged: 1 is refused afterwards.
    auto pending = m->refresh_channel("rec", std::move(section));
    auto* same = co_await std::move(pending);
    EXPECT_EQ(same, rec);
    EXPECT_TRUE(rec->is_allowed("2"));
    EXPECT_FALSE(rec->is_allowed("1"));
    // A change through the settings service is applied on the loop.
    m->watch_config();
    // Changes a copy of the current config and sets it whole. The channel may pick it up on a
    // later turn of the loop, so the test yields until is_allowed() shows the new list.
    config::Config next = *store->current();
    next.channels.extra["rec"] = json::parse(R"({"enabled": true, "allowFrom": ["3"]})");
    store->set(next);
    std::function<bool()> cond2 = [rec] { return rec->is_allowed("3"); };
    co_await corvane::testing::yield_until(std::move(cond2));
    // Turning it off stops and removes it.
    next.channels.extra["rec"] = json::parse(R"({"enabled": false})");
    store->set(next);
    // The removal shows as a null lookup by name; rec is not used any more from here on.
    std::function<bool()> cond3 = [m] { return m->get_channel("rec") == nullptr; };
    co_await corvane::testing::yield_until(std::move(cond3));
    // Off for a channel that is not there: nothing.
    json::Object off = json::parse(R"({"enabled": false})").as_object();
    auto again = m->refresh_channel("rec", std::move(off));
    auto* gone = co_await std::move(again);
    EXPECT_EQ(gone, nullptr);
    json::Object unknown = json::parse(R"({"enabled": true})").as_object();
    // Enabled, but no class is known under nope, which gives null instead of an exception.
    auto missing = m->refresh_channel("nope", std::move(unknown));
    auto* unknown_channel = co_await std::move(missing);
    EXPECT_EQ(unknown_channel, nullptr);
    co_await m->stop_all();
  }());
  EXPECT_TRUE(manager.enabled_channels().empty());
}

TEST_F(ChannelManagerTest, NewCredentialsRestartTheChannelWithNeverTwoRunning) {
  auto store = store_with(R"({"rec": {"enabled": true, "allowFrom": ["1"], "key": "a"}})");
  channels::ChannelManager manager(store, bus_, options(false, {recording_class()}));
  auto* first = static_cast<RecordingChannel*>(manager.get_channel("rec"));
  RecordingChannel::running_now = 0;
  RecordingChannel::peak_running = 0;
  async::run_until_complete(io_, [m = &manager, first]() -> async::Awaitable<void> {
    m->start_channel_background("rec");
    std::function<bool()> started = [first] { return first->is_running(); };
    co_await corvane::testing::yield_until(std::move(started));
    // Another key: the running channel has stopped by the time the change is applied.
    json::Object section =
        json::parse(R"({"enabled": true, "allowFrom": ["2"], "key": "b"})").as_object();
    auto pending = m->refresh_channel("rec", std::move(section));
    channels::BaseChannel* refreshed = co_await std::move(pending);
    auto* second = static_cast<RecordingChannel*>(refreshed);
    EXPECT_NE(second, first);
    EXPECT_EQ(m->get_channel("rec"), second);
    EXPECT_FALSE(first->is_running());
    EXPECT_EQ(second->key, "b");
    EXPECT_TRUE(second->is_allowed("2"));
    // The new channel is started in the background, as its start() lasts until stop(). It may not
    // be up yet when refresh_channel() returns, hence the wait.
    std::function<bool()> restarted = [second] { return second->is_running(); };
    co_await corvane::testing::yield_until(std::move(restarted));
    EXPECT_EQ(second->starts, 1);

    // Two changes at once are applied one after the other: the last one wins.
    auto ex = co_await asio::this_coro::executor;
    json::Object to_c =
        json::parse(R"({"enabled": true, "allowFrom": ["*"], "key": "c"})").as_object();
    json::Object to_d =
        json::parse(R"({"enabled": true, "allowFrom": ["*"], "key": "d"})").as_object();
    // Both refreshes are spawned before either is awaited. If they overlapped, each could stop the
    // same old channel and start its own, which would leave two running.
    auto c =
        async::Task<channels::BaseChannel*>::spawn(ex, m->refresh_channel("rec", std::move(to_c)));
    auto d =
        async::Task<channels::BaseChannel*>::spawn(ex, m->refresh_channel("rec", std::move(to_d)));
    channels::BaseChannel* after_c = co_await c.wait();
    channels::BaseChannel* after_d = co_await d.wait();
    auto* third = static_cast<RecordingChannel*>(after_c);
    auto* fourth = static_cast<RecordingChannel*>(after_d);
    EXPECT_FALSE(second->is_running());
    EXPECT_EQ(m->get_channel("rec"), fourth);
    // Waits for the last channel alone: the one with key c may have been replaced before its
    // background start got a turn.
    std::function<bool()> last = [fourth] { return fourth->is_running(); };
    co_await corvane::testing::yield_until(std::move(last));
    EXPECT_EQ(fourth->key, "d");
    EXPECT_FALSE(third->is_running());
    EXPECT_EQ(RecordingChannel::running_now, 1);
    co_await m->stop_all();
  }());
  EXPECT_EQ(RecordingChannel::running_now, 0);
  // Catches an overlap at any moment since the counters were reset, which the checks of
  // is_running() at single points would miss.
  EXPECT_EQ(RecordingChannel::peak_running, 1);
}

TEST_F(ChannelManagerTest, RefusedNewCredentialsLeaveTheRunningChannelAsItIs) {
  auto store = store_with(R"({"rec": {"enabled": true, "allowFrom": ["1"], "key": "a"}})");
  channels::ChannelManager manager(store, bus_, options(true, {recording_class()}));
  auto* first = static_cast<RecordingChannel*>(manager.get_channel("rec"));
  async::run_until_complete(io_, [m = &manager, first]() -> async::Awaitable<void> {
    m->start_channel_background("rec");
    std::function<bool()> started = [first] { return first->is_running(); };
    co_await corvane::testing::yield_until(std::move(started));
    // Combines a new key, which calls for a restart, with a missing allowFrom, which strict mode
    // refuses. The refusal has to come before the old channel is stopped, or none would be left
    // running.
    json::Object section = json::parse(R"({"enabled": true, "key": "b"})").as_object();
    bool refused = false;
    try {
      auto pending = m->refresh_channel("rec", std::move(section));
      co_await std::move(pending);
    } catch (const channels::EmptyAllowFromError&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(m->get_channel("rec"), first);
    EXPECT_TRUE(first->is_running());
    // The old key shows that the refused section's key was not taken over.
    EXPECT_EQ(first->key, "a");
    co_await m->stop_all();
  }());
}

}  // namespace
