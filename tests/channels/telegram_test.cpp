// The Telegram channel against the fake Bot API on 127.0.0.1: intake (allow-list before any side
// effect, media under names of our own, transcription, groups, albums), sending (splitting,
// HTML, fallbacks, media), flood control, and no token in any log line.
#include "corvane/channels/telegram.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "corvane/channels/telegram_html.hpp"
#include "corvane/log/log.hpp"
#include "corvane/security/paths.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"
#include "support/fake_telegram.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_home.hpp"

namespace {

namespace asio = boost::asio;
namespace async = corvane::async;
namespace bus = corvane::bus;
namespace channels = corvane::channels;
namespace json = corvane::json;
namespace log = corvane::log;
namespace fs = std::filesystem;
using corvane::testing::FakeTelegramServer;
using corvane::testing::FakeTranscriptionServer;
using corvane::testing::ManualClock;
using namespace std::chrono_literals;

// An empty username leaves the key out altogether, as for an account without one; the voice test
// uses this to get a sender known by number only.
json::Object user(int64_t id, const std::string& username) {
  json::Object u;
  u["id"] = id;
  u["is_bot"] = false;
  u["first_name"] = "Alice";
  if (!username.empty()) u["username"] = username;
  return u;
}

// Builds the parts common to incoming messages; callers add the text, photo, voice or document
// that gives the message its kind.
json::Object message(int64_t from_id, const std::string& username, int64_t chat_id,
                     const std::string& chat_type) {
  json::Object m;
  // Static, so ids keep counting up across tests in one process. A given message's id depends on
  // which tests ran before, so assertions should not name one.
  static int64_t next_id = 100;
  m["message_id"] = next_id++;
  m["from"] = user(from_id, username);
  json::Object chat;
  chat["id"] = chat_id;
  chat["type"] = chat_type;
  m["chat"] = std::move(chat);
  m["date"] = 1767225600;
  return m;
}

// Sets no update_id: the numbering that the poll offset is checked against comes from the fake
// server.
json::Object update_of(json::Object msg) {
  json::Object u;
  u["message"] = std::move(msg);
  return u;
}

// In a private chat the chat id equals the sender's id, so `from` is passed for both and user 42
// gets the session key "telegram:42".
json::Object text_message(int64_t from, const std::string& username, const std::string& text) {
  json::Object m = message(from, username, from, "private");
  m["text"] = text;
  return m;
}

// Members are destroyed in reverse order of declaration: the channel goes first, while the bus,
// the loop and the clock it was given still exist. Keep that order when adding members.
class TelegramTest : public ::testing::Test {
 protected:
  // gtest calls this before each test, and the group test calls it again by hand to get a fresh
  // fake for each case.
  void SetUp() override {
    fake_ = std::make_unique<FakeTelegramServer>(io_.get_executor());
    fake_->start();
  }

  // Needs SetUp() first, because the token and the base URL come from the running fake. Call it
  // before run(), which starts whatever channel_ holds.
  void make_channel(std::vector<std::string> allow, bool reply_to = false,
                    std::string policy = "mention") {
    channels::TelegramConfig cfg;
    cfg.enabled = true;
    cfg.token = fake_->token();
    cfg.allow_from = std::move(allow);
    cfg.reply_to_message = reply_to;
    cfg.group_policy = std::move(policy);
    // The channel gets the manual clock, so its waits on that clock end when a test advances it
    // and not by real time passing.
    channels::ChannelEnvironment env{io_.get_executor(), &clock_, media_root().string()};
    channel_ = std::make_unique<channels::TelegramChannel>(cfg, bus_, env);
    // These are fields of the channel and not of its config, so they are set after construction
    // and before start() makes its first request.
    channel_->api_base = fake_->base_url();
    channel_->poll_timeout_s = 1;
    channel_->stream_preview = false;
  }

  fs::path media_root() const { return home_.root() / "media"; }

  // Runs `body` with the channel started (polling the fake) and stops everything afterwards.
  template <class Body>
  void run(Body body) {
    // The closure is a temporary that lives until the end of this full expression. The coroutine
    // reads `t` and `body` from it, so the lambda must be called inside the argument list and the
    // loop run to completion there.
    async::run_until_complete(io_, [t = this, body]() -> async::Awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto started = async::Task<void>::spawn(ex, t->channel_->start());
      // The body begins only once start() has got as far as polling, so a test need not wait for
      // the startup calls itself.
      co_await t->fake_->until_calls("getUpdates", 1);
      co_await body();
      // start() runs in its own task while the channel polls, so stop() comes before the join. The
      // fake goes last, so that requests still under way during the shutdown have a server to
      // answer them.
      co_await t->channel_->stop();
      co_await started.join();
      co_await t->fake_->stop();
    }());
  }

  // The next inbound message, or nullopt after a few seconds.
  async::Awaitable<std::optional<bus::InboundMessage>> next_inbound() {
    // A message that never comes gives nullopt after five seconds, so the test fails at its own
    // assertion instead of hanging.
    auto pending = bus_.consume_inbound_for(5s);
    auto msg = co_await std::move(pending);
    co_return msg;
  }

  corvane::testing::TempHome home_{"telegram"};
  ManualClock clock_;  // outlives the loop: frames left on it at the end hold alarms
  asio::io_context io_;
  bus::MessageBus bus_;
  std::unique_ptr<FakeTelegramServer> fake_;
  std::unique_ptr<channels::TelegramChannel> channel_;
};

// Follows one text from the fake's update queue to the bus, then reads the fake's call record to
// check what the channel asked for at startup and while polling.
TEST_F(TelegramTest, StartRegistersCommandsAndAllowedTextReachesTheBus) {
  make_channel({"alice"});
  // Results are carried out of the coroutine through a pointer and asserted after run(): the
  // ASSERT macros use a plain return, which a coroutine does not allow.
  std::optional<bus::InboundMessage> got;
  run([t = this, g = &got]() -> async::Awaitable<void> {
    t->fake_->push_update(update_of(text_message(42, "alice", "hello bot")));
    *g = co_await t->next_inbound();
    // run() stops the channel as soon as the body ends, so the chat action is awaited here to be
    // sure it was sent before that.
    co_await t->fake_->until_calls("sendChatAction", 1);
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->channel, "telegram");
  // The sender id joins number and username with "|". The allow-list entry "alice" matches the
  // second part here, and "42" matches the first part in the voice test.
  EXPECT_EQ(got->sender_id, "42|alice");
  EXPECT_EQ(got->chat_id, "42");
  EXPECT_EQ(got->content, "hello bot");
  EXPECT_EQ(got->session_key(), "telegram:42");
  EXPECT_EQ(json::get_string(json::Value(got->metadata), "username"), "alice");
  EXPECT_FALSE(got->metadata.at("is_group").as_bool());
  auto commands = fake_->calls_of("setMyCommands");
  ASSERT_EQ(commands.size(), 1u);
  // Compared as dumped JSON, so the order of the commands and their wording are fixed too.
  EXPECT_EQ(
      json::dump(commands[0].params.at("commands")),
      R"([{"command":"start","description":"Start the bot"},{"command":"new","description":"Start a new conversation"},{"command":"stop","description":"Stop the current task"},{"command":"help","description":"Show available commands"},{"command":"restart","description":"Restart the bot"}])");
  auto polls = fake_->calls_of("getUpdates");
  EXPECT_EQ(json::dump(polls[0].params.at("allowed_updates")), R"(["message"])");
  // The second poll confirms the first update.
  ASSERT_GE(polls.size(), 2u);
  // An offset is the last update's id plus one: the fake numbered the first update 1000, so the
  // next poll asks from 1001.
  EXPECT_EQ(polls[1].params.at("offset").as_int64(), 1001);
}

// Sends a photo from a sender who is not on the list, then a text from one who is, and looks for
// traces of the first: a bus message, a file lookup, a chat action or a directory.
TEST_F(TelegramTest, UnknownSenderIsDroppedBeforeAnySideEffect) {
  make_channel({"alice"});
  fake_->add_file("photo-big", "photos/file_1.jpg", "\xff\xd8\xff\xe0jpeg");
  log::Capture capture;
  std::optional<bus::InboundMessage> got;
  run([t = this, g = &got]() -> async::Awaitable<void> {
    json::Object m = message(77, "mallory", 77, "private");
    json::Array sizes;
    json::Object big;
    big["file_id"] = "photo-big";
    big["file_unique_id"] = "AQADbig";
    big["width"] = 800;
    big["height"] = 600;
    sizes.push_back(big);
    m["photo"] = std::move(sizes);
    t->fake_->push_update(update_of(std::move(m)));
    // The allowed user's message afterwards shows the first one was handled.
    t->fake_->push_update(update_of(text_message(42, "alice", "after")));
    *g = co_await t->next_inbound();
  });
  ASSERT_TRUE(got);
  // The bus hands out messages in order, so getting "after" first means that nothing was published
  // for the photo.
  EXPECT_EQ(got->content, "after");
  EXPECT_TRUE(capture.contains("warning",
                               "Access denied for sender 77|mallory on channel telegram. Add them "
                               "to allowFrom list in config to grant access."));
  EXPECT_TRUE(fake_->calls_of("getFile").empty());
  for (const auto& call : fake_->calls_of("sendChatAction"))
    EXPECT_NE(call.params.at("chat_id").as_int64(), 77);
  // Even the directory is missing, so the refusal came before the media code prepared a place for
  // the file.
  EXPECT_FALSE(fs::exists(media_root() / "telegram"));
}

TEST_F(TelegramTest, MediaIsStoredUnderTelegramIdsNeverSenderNames) {
  make_channel({"*"});
  fake_->add_file("photo-big", "photos/file_1.jpg", "\xff\xd8\xff\xe0jpeg-bytes");
  fake_->add_file("doc-1", "documents/file_2", "#!/bin/sh\necho evil\n");
  fake_->add_file("doc-2", "documents/file_3", "data");
  std::vector<bus::InboundMessage> got;
  run([t = this, g = &got]() -> async::Awaitable<void> {
    json::Object photo_msg = message(42, "alice", 42, "private");
    json::Array sizes;
    // Sizes are listed smallest first, as Telegram does. "photo-small" is not registered with the
    // fake, as the channel is expected to ask for the large one alone.
    for (auto [id, w] : {std::pair{"photo-small", 90}, std::pair{"photo-big", 800}}) {
      json::Object size;
      size["file_id"] = id;
      size["file_unique_id"] = std::string("AQAD") + id;
      size["width"] = w;
      size["height"] = w;
      sizes.push_back(size);
    }
    photo_msg["photo"] = std::move(sizes);
    photo_msg["caption"] = "look";
    t->fake_->push_update(update_of(std::move(photo_msg)));
    // A document whose name tries to leave the media directory.
    for (auto [id, unique, name] : {std::tuple{"doc-1", "../../evil", "../../../.bashrc.sh"},
                                    std::tuple{"doc-2", "BQAD2", "report.tar.gz"}}) {
      json::Object doc_msg = message(42, "alice", 42, "private");
      json::Object doc;
      doc["file_id"] = id;
      doc["file_unique_id"] = unique;
      doc["file_name"] = name;
      doc_msg["document"] = std::move(doc);
      t->fake_->push_update(update_of(std::move(doc_msg)));
    }
    // A missing message is skipped here and shows up as a wrong count in the assertion after
    // run().
    for (int i = 0; i < 3; ++i) {
      auto msg = co_await t->next_inbound();
      if (msg) g->push_back(std::move(*msg));
    }
  });
  ASSERT_EQ(got.size(), 3u);
  fs::path dir = media_root() / "telegram";
  std::string photo = (dir / "AQADphoto-big.jpg").string();
  // The caption comes first, then a line of its own naming the stored file.
  EXPECT_EQ(got[0].content, "look\n[image: " + photo + "]");
  EXPECT_EQ(got[0].media, std::vector<std::string>{photo});
  EXPECT_EQ(corvane::util::read_file(photo), "\xff\xd8\xff\xe0jpeg-bytes");
  // Only the largest size was fetched.
  auto files = fake_->calls_of("getFile");
  // One lookup for the photo and one for each of the two documents; a fourth would mean that the
  // small size was fetched as well.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].params.at("file_id").as_string(), "photo-big");
  // The sender's name gives at most a plain suffix; the id is reduced to plain characters.
  std::string evil = (dir / "evil.sh").string();
  // The id "../../evil" loses its dots and slashes and becomes "evil"; of the name
  // "../../../.bashrc.sh" only ".sh" is kept, which gives "evil.sh".
  EXPECT_EQ(got[1].media, std::vector<std::string>{evil});
  // A double suffix survives whole: "report.tar.gz" gives ".tar.gz", not just ".gz".
  EXPECT_EQ(got[2].media, std::vector<std::string>{(dir / "BQAD2.tar.gz").string()});
  // Both sides are made canonical before the comparison, so it judges where the path really leads
  // and not how it is spelled.
  for (const auto& m : got)
    for (const auto& path : m.media)
      EXPECT_TRUE(corvane::security::path_is_within(corvane::security::canonical_path(path),
                                                    corvane::security::canonical_path(dir)))
          << path;
  EXPECT_FALSE(fs::exists(home_.root() / ".bashrc.sh"));
}

// Sends the same voice note three times: with a transcript in the reply, with a reply that has no
// text, and with no API key.
TEST_F(TelegramTest, VoiceNoteIsTranscribedThroughTheHostedService) {
  // The variable naming this server's address belongs to the whole process, so it is set before
  // the channel is made and removed after the run, lest later tests pick it up.
  FakeTranscriptionServer groq(io_.get_executor());
  groq.start();
  ::setenv("CORVANE_GROQ_API_BASE", groq.base_url().c_str(), 1);
  make_channel({"42"});
  channel_->transcription_api_key = "gsk-test";
  fake_->add_file("voice-1", "voice/file_9.oga", "OggS-voice-bytes");
  std::vector<bus::InboundMessage> got;
  run([t = this, g = &got, q = &groq]() -> async::Awaitable<void> {
    for (std::optional<std::string> text :
         {std::optional<std::string>("remind me at nine"), std::optional<std::string>()}) {
      // The reply is set before the update is pushed, and the loop waits for the message before
      // the next round, so each note meets the reply meant for it.
      q->set_text(text);
      json::Object m = message(42, "", 42, "private");
      json::Object voice;
      voice["file_id"] = "voice-1";
      voice["file_unique_id"] = "AwADvoice";
      voice["duration"] = 2;
      voice["mime_type"] = "audio/ogg";
      m["voice"] = std::move(voice);
      t->fake_->push_update(update_of(std::move(m)));
      auto msg = co_await t->next_inbound();
      if (msg) g->push_back(std::move(*msg));
    }
    // Without a key nothing is sent to the service.
    t->channel_->transcription_api_key = "";
    json::Object m = message(42, "", 42, "private");
    m["voice"] = json::Object{{"file_id", "voice-1"}, {"file_unique_id", "AwADvoice"}};
    t->fake_->push_update(update_of(std::move(m)));
    auto msg = co_await t->next_inbound();
    if (msg) g->push_back(std::move(*msg));
    // The server is stopped inside the body because stopping it needs the loop, which run() no
    // longer drives once it returns.
    co_await q->stop();
  });
  ::unsetenv("CORVANE_GROQ_API_BASE");
  ASSERT_EQ(got.size(), 3u);
  // The suffix is ".ogg" although the remote path ends in ".oga", and the third note gets the same
  // name without any mime_type.
  std::string path = (media_root() / "telegram" / "AwADvoice.ogg").string();
  EXPECT_EQ(got[2].content, "[voice: " + path + "]");
  EXPECT_EQ(got[0].content, "[transcription: remind me at nine]");
  EXPECT_EQ(got[0].media, std::vector<std::string>{path});
  // A reply without text is no transcription: the file is named instead.
  EXPECT_EQ(got[1].content, "[voice: " + path + "]");
  auto uploads = groq.uploads();
  // Two uploads for three notes: the one without a key was not sent.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].authorization, "Bearer gsk-test");
  EXPECT_EQ(uploads[0].model, "whisper-large-v3");
  EXPECT_EQ(uploads[0].file_name, "AwADvoice.ogg");
  EXPECT_EQ(uploads[0].data, "OggS-voice-bytes");
}

// Runs each case on a new fake and channel, with a group message first and a private "marker"
// after it; whichever arrives first tells whether the group message was taken.
TEST_F(TelegramTest, GroupMessagesFollowTheMentionPolicy) {
  struct Case {
    std::string policy;
    std::string text;
    bool reply_to_bot;
    bool taken;
  };
  // "👋" takes two UTF-16 units: the mention's offset is not its byte or code point offset.
  const std::vector<Case> cases = {
      {"mention", "👋 @Corvane_Test_Bot hi", false, true},
      {"mention", "plain chatter", false, false},
      {"mention", "thanks", true, true},
      {"open", "plain chatter", false, true},
  };
  for (const auto& c : cases) {
    // run() stopped the previous fake, so each case needs a new one before make_channel() reads
    // its address.
    SetUp();
    // The bus is shared by all the cases. After a group message is taken, its marker can still be
    // queued and would be read as the next case's answer, so the queue is emptied first.
    while (bus_.inbound().try_pop()) {
    }
    make_channel({"*"}, false, c.policy);
    std::optional<bus::InboundMessage> got;
    run([t = this, g = &got, c]() -> async::Awaitable<void> {
      json::Object m = message(42, "alice", -100123, "supergroup");
      m["text"] = c.text;
      m["message_thread_id"] = 7;
      if (c.text.find('@') != std::string::npos) {
        json::Object mention;
        mention["type"] = "mention";
        // The emoji's two units and the space make 3. Counted in bytes the mention would start at
        // 5, and in code points at 2.
        mention["offset"] = 3;
        mention["length"] = 18;
        m["entities"] = json::Array{mention};
      }
      if (c.reply_to_bot) {
        // A reply to the bot counts as addressing it without any mention, so the replied-to
        // message must carry the bot's own id as its author.
        json::Object replied =
            message(FakeTelegramServer::kBotId, "corvane_test_bot", -100123, "supergroup");
        replied["text"] = "earlier answer";
        m["reply_to_message"] = std::move(replied);
      }
      t->fake_->push_update(update_of(std::move(m)));
      // Private messages are not subject to the group policy, so this one gets through in every
      // case and keeps a dropped message from costing a full timeout.
      t->fake_->push_update(update_of(text_message(42, "alice", "marker")));
      *g = co_await t->next_inbound();
    });
    ASSERT_TRUE(got) << c.text;
    if (!c.taken) {
      EXPECT_EQ(got->content, "marker") << c.text;
      continue;
    }
    EXPECT_EQ(got->chat_id, "-100123");
    // The thread id goes into the session key but not into chat_id, so topics of one group are
    // separate conversations in the same chat.
    EXPECT_EQ(got->session_key(), "telegram:-100123:topic:7") << c.text;
    EXPECT_TRUE(got->metadata.at("is_group").as_bool());
    if (c.reply_to_bot) EXPECT_EQ(got->content, "[Reply to: earlier answer]\nthanks");
  }
}

// Pushes three photos with a common media_group_id and checks that they are held back until the
// manual clock moves, then published together.
TEST_F(TelegramTest, AlbumArrivesAsOneMessage) {
  make_channel({"*"});
  for (int i = 1; i <= 3; ++i)
    fake_->add_file("p" + std::to_string(i), "photos/p" + std::to_string(i) + ".jpg", "jpg");
  std::optional<bus::InboundMessage> got;
  run([t = this, g = &got]() -> async::Awaitable<void> {
    for (int i = 1; i <= 3; ++i) {
      json::Object m = message(42, "alice", 42, "private");
      json::Object size;
      size["file_id"] = "p" + std::to_string(i);
      size["file_unique_id"] = "U" + std::to_string(i);
      m["photo"] = json::Array{size};
      m["media_group_id"] = "album-1";
      if (i == 1) m["caption"] = "our trip";
      t->fake_->push_update(update_of(std::move(m)));
    }
    // A getFile call only starts a download, so the test goes on to wait for the last file on
    // disk.
    co_await t->fake_->until_calls("getFile", 3);
    fs::path last = t->media_root() / "telegram" / "U3.jpg";
    // The pending timers are part of the condition because advancing the clock before the album's
    // timer is set would leave nothing to fire, and the message would never come.
    std::function<bool()> cond1 = [t, last] {
      return fs::exists(last) && t->clock_.pending_timers() >= 2;
    };
    co_await corvane::testing::yield_until(std::move(cond1));
    EXPECT_EQ(t->bus_.inbound_size(), 0u);  // still collecting
    // Enough to pass the collecting period; no real time is spent on it.
    t->clock_.advance(600ms);
    *g = co_await t->next_inbound();
  });
  ASSERT_TRUE(got);
  fs::path dir = media_root() / "telegram";
  // The caption was on the first photo only; the files follow in the order they were sent, one to
  // a line.
  EXPECT_EQ(got->content, "our trip\n[image: " + (dir / "U1.jpg").string() +
                              "]\n[image: " + (dir / "U2.jpg").string() +
                              "]\n[image: " + (dir / "U3.jpg").string() + "]");
  EXPECT_EQ(got->media.size(), 3u);
}

// Sends three answers in turn: a long one to be split, one whose HTML is refused, and a
// placeholder that must produce no call.
TEST_F(TelegramTest, AnswersAreSplitFormattedAndFallBackToPlainText) {
  make_channel({"*"}, true);
  // The line is 24 bytes, so the loop below stops at 338 lines or 8112 bytes. Two messages of 4096
  // could hold that, so the three chunks expected show that the splitter keeps below Telegram's
  // limit.
  std::string line = "**bold** and `a<b` text\n";
  std::string long_text;
  while (long_text.size() < 8100) long_text += line;
  run([t = this, long_text]() -> async::Awaitable<void> {
    bus::OutboundMessage msg{.channel = "telegram", .chat_id = "42", .content = long_text};
    msg.metadata["message_id"] = 555;
    co_await t->channel_->send(std::move(msg));
    // Telegram refuses the HTML once: the same chunk goes again as plain text.
    t->fake_->fail_next("sendMessage", 400, "Bad Request: can't parse entities");
    bus::OutboundMessage second{.channel = "telegram", .chat_id = "42", .content = "*x* & y"};
    co_await t->channel_->send(std::move(second));
    // Nothing to send.
    bus::OutboundMessage empty{
        .channel = "telegram", .chat_id = "42", .content = "[empty message]"};
    co_await t->channel_->send(std::move(empty));
  });
  auto sends = fake_->calls_of("sendMessage");
  // Three chunks, the refused HTML and its plain repeat make five; the placeholder adds none.
  ASSERT_EQ(sends.size(), 5u);
  size_t total_lines = 0;
  for (size_t i = 0; i < 3; ++i) {
    const auto& p = sends[i].params;
    std::string text(p.at("text").as_string());
    EXPECT_EQ(sends[i].status, 200);  // the fake refuses texts over 4096 visible characters
    EXPECT_EQ(p.at("parse_mode").as_string(), "HTML");
    // Each chunk starts at the beginning of a line with its markup complete, so no tag or code
    // span was cut in two.
    EXPECT_EQ(text.rfind("<b>bold</b> and <code>a&lt;b</code> text", 0), 0u) << text;
    // With reply_to_message on, each chunk refers to the message id given in the metadata, not
    // just the first.
    EXPECT_EQ(p.at("reply_parameters").at("message_id").as_int64(), 555);
    EXPECT_TRUE(p.at("reply_parameters").at("allow_sending_without_reply").as_bool());
    // The newline at the end of a chunk is dropped in sending, so a chunk of n lines holds n - 1
    // of them; the 1 puts it back.
    total_lines += std::count(text.begin(), text.end(), '\n') + 1;
  }
  EXPECT_EQ(total_lines * line.size(), long_text.size());  // split at line ends, nothing lost
  EXPECT_EQ(sends[3].status, 400);
  // The repeat carries the original Markdown, not the HTML with its tags and "&amp;" showing.
  EXPECT_EQ(sends[4].params.at("text").as_string(), "*x* & y");
  EXPECT_FALSE(sends[4].params.contains("parse_mode"));
}

TEST_F(TelegramTest, FloodControlWaitsRetryAfterOnTheClock) {
  make_channel({"*"});
  run([t = this]() -> async::Awaitable<void> {
    t->fake_->fail_next("sendMessage", 429, "Too Many Requests: retry after 7", 7);
    auto ex = co_await asio::this_coro::executor;
    bus::OutboundMessage msg{.channel = "telegram", .chat_id = "42", .content = "hi"};
    // send() will sit on the manual clock until it is advanced below. Awaiting it directly would
    // block the very code that advances the clock, so it runs as a task of its own.
    auto sending = async::Task<void>::spawn(ex, t->channel_->send(std::move(msg)));
    // Looks for exactly 7s, the retry_after of the refusal, so that a timer set for another
    // purpose does not end the wait too early.
    std::function<bool()> cond2 = [t] {
      return !t->clock_.waited().empty() && t->clock_.next_timeout().has_value() &&
             *t->clock_.next_timeout() == 7s;
    };
    co_await corvane::testing::yield_until(std::move(cond2));
    EXPECT_EQ(t->fake_->calls_of("sendMessage").size(), 1u);  // nothing sent before the wait
    t->clock_.advance(7s);
    co_await sending.wait();
  });
  auto sends = fake_->calls_of("sendMessage");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].status, 429);
  EXPECT_EQ(sends[1].status, 200);
  // The repeat is still HTML: a 429 means waiting and sending the same again, unlike the 400 that
  // leads to plain text.
  EXPECT_EQ(sends[1].params.at("parse_mode").as_string(), "HTML");
}

// Sends one message with three attachments: the .png goes out as a photo, the .pdf as a document,
// and the URL is turned down by the channel.
TEST_F(TelegramTest, MediaGoOutByTypeAndUnsafeUrlsNeverReachTelegram) {
  make_channel({"*"});
  fs::path photo = home_.root() / "chart.png";
  fs::path doc = home_.root() / "notes.pdf";
  corvane::util::write_file_atomic(photo, "png-bytes");
  corvane::util::write_file_atomic(doc, "pdf-bytes");
  run([t = this, photo, doc]() -> async::Awaitable<void> {
    bus::OutboundMessage msg{.channel = "telegram", .chat_id = "42", .content = ""};
    msg.media = {photo.string(), doc.string(), "http://127.0.0.1:9/internal.png"};
    co_await t->channel_->send(std::move(msg));
  });
  auto photos = fake_->calls_of("sendPhoto");
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].files.at("photo").data, "png-bytes");
  EXPECT_EQ(photos[0].files.at("photo").file_name.value_or(""), "chart.png");
  auto docs = fake_->calls_of("sendDocument");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].files.at("document").data, "pdf-bytes");
  // The loopback URL was refused here: only the failure notice went out.
  auto texts = fake_->calls_of("sendMessage");
  ASSERT_EQ(texts.size(), 1u);
  // The notice names only the last part of the URL, without host or port.
  EXPECT_EQ(texts[0].params.at("text").as_string(), "[Failed to send: internal.png]");
}

// Provokes two failures, a start against a closed port and a refused send, and searches the
// captured log lines for the token. Bot API URLs contain the token, so an error text quoting the
// URL would give it away.
TEST_F(TelegramTest, TheTokenNeverAppearsInLogs) {
  log::Capture capture;
  // Refused connections and API errors both end up in log lines.
  channels::TelegramConfig cfg;
  cfg.enabled = true;
  cfg.token = fake_->token();
  cfg.allow_from = {"*"};
  channels::ChannelEnvironment env{io_.get_executor(), &clock_, media_root().string()};
  // A second channel beside the fixture's own, with the same token; nothing is expected to listen
  // at its address, so start() fails at the first request.
  channels::TelegramChannel refused(cfg, bus_, env);
  refused.api_base = "http://127.0.0.1:1";
  make_channel({"*"});
  // The final 2 makes two calls fail, so that a second attempt by send() would fail as well and
  // the error would still be logged.
  fake_->fail_next("sendMessage", 403, "Forbidden: bot was blocked by the user", std::nullopt, 2);
  run([t = this, r = &refused]() -> async::Awaitable<void> {
    std::string error;
    try {
      co_await r->start();
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Logs the exception text as a caller of start() might, which puts that text under the same
    // search as the channel's own lines.
    log::error("start failed: {}", error);
    bus::OutboundMessage msg{.channel = "telegram", .chat_id = "42", .content = "hi"};
    co_await t->channel_->send(std::move(msg));
  });
  // Without this, the loop below would pass on an empty capture and prove nothing.
  ASSERT_FALSE(capture.entries().empty());
  EXPECT_TRUE(capture.contains("error", "start failed: getMe failed"));
  EXPECT_TRUE(capture.contains("error", "Error sending Telegram message"));
  for (const auto& e : capture.entries()) {
    EXPECT_EQ(e.message.find(fake_->token()), std::string::npos) << e.message;
    // The shorter string also catches a line that holds only part of the token.
    EXPECT_EQ(e.message.find("TEST-secret"), std::string::npos) << e.message;
  }
}

TEST(TelegramHtml, MarkdownBecomesTelegramHtml) {
  struct Case {
    std::string markdown;
    std::string html;
  };
  // In the table case, 苹果 counts as four columns, two for each character, so it fills the width of
  // "Name" without padding, while "3" and "12" are padded to the three columns of "Qty". Bold
  // marks are removed before measuring, since a code block shows no formatting.
  const std::vector<Case> cases = {
      {"**bold** and `a<b`", "<b>bold</b> and <code>a&lt;b</code>"},
      {"# Title\n\ntext & more", "Title\n\ntext &amp; more"},
      {"_it_ and ~~gone~~", "<i>it</i> and <s>gone</s>"},
      {"[site](https://x.test/?a=1&b=\"2\")",
       "<a href=\"https://x.test/?a=1&amp;b=&quot;2&quot;\">site</a>"},
      {"Items:\n- one\n- two", "Items:\n• one\n• two"},
      {"> quoted <tag>", "quoted &lt;tag&gt;"},
      {"```python\nif a < b:\n    pass\n```", "<pre><code>if a &lt; b:\n    pass</code></pre>"},
      {"| Name | Qty |\n|---|---|\n| **苹果** | 3 |\n| pear | 12 |",
       "<pre><code>Name  Qty\n────  ───\n苹果  3  \npear  12 </code></pre>"},
      {"| a | b |\n| c | d |", "| a | b |\n| c | d |"},  // no separator line: stays text
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string html = channels::markdown_to_telegram_html(c.markdown);
    EXPECT_EQ(html, c.html) << c.markdown;
    // Checks the markup by itself as well, so a mistake copied into an expected string is still
    // caught.
    EXPECT_EQ(corvane::testing::telegram_html_error(html), std::nullopt) << html;
  }
}

}  // namespace
