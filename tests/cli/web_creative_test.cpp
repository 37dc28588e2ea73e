// The built `corvane web` with corvane-fake-llm as the model and the fake creative services: a
// model turn that draws or hands over a file gives the browser an attachment it can download, and
// a file outside the workspace is refused while the workspace restriction is on; a voice clone
// sample uploaded as a form reaches the service unchanged and can be made into a voice.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <optional>

#include "corvane/json/json.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"
#include "support/child_process.hpp"
#include "support/fake_minimax.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"
#include "support/test_config.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::async::Awaitable;
using corvane::testing::RawClient;
using corvane::testing::RawResponse;

using corvane::testing::build_dir;

// Runs the web server against two fakes: the model is a child process with scripted replies, while
// the creative service lives in this process on io_ and so answers only while that loop is
// running. start() joins them through the config, after SetUp has started the service whose
// address it needs. A request goes from the test's client to the server, on to the model or the
// creative service, and comes back as a frame or an HTTP answer; both fakes keep what they were
// sent for later checks. Plain requests go through call(), which can be repeated; other exchanges
// run their own coroutine.
class WebCreative : public ::testing::Test {
 public:
  void SetUp() override {
    home_ = temp_.home();
    fs::create_directories(workspace());
    images_.start();
  }

  // `creative`: more capabilities beside the image one (camelCase keys as in the file).
  void start(const std::string& script, const json::Object& creative = {}) {
    fake_ = std::make_unique<corvane::testing::FakeLlmProcess>(build_dir(), temp_.root(), script);
    json::Object cfg = corvane::testing::fake_model_config(fake_->port(), workspace());
    corvane::testing::merge_config(cfg, json::parse(R"({
      "tools": {"restrictToWorkspace": true},
      "creative": {"image": {"enabled": true, "provider": "openai", "apiKey": "test-key"}}
    })")
                                            .as_object());
    // The service's address is known only at run time, so it is put in after the fixed part of the
    // config has been merged.
    cfg["creative"].as_object()["image"].as_object()["apiBase"] = images_.base_url() + "/v1";
    // Extra capabilities join the image one; an entry with the key "image" would replace it.
    for (const auto& kv : creative) cfg["creative"].as_object()[kv.key()] = kv.value();
    corvane::testing::write_config(home_, cfg);
    web_ = std::make_unique<corvane::testing::WebProcess>(
        CORVANE_BINARY, home_, std::vector<std::string>{}, std::vector<std::string>{"--verbose"});
    ASSERT_NE(web_->port(), 0) << web_->output();
    port_ = web_->port();
  }

  fs::path workspace() const { return home_ / "ws"; }

  // The browser's socket of `session`, once the server said it is connected.
  static Awaitable<RawClient> open_ws(uint16_t port, std::string session) {
    RawClient ws = co_await RawClient::connect(port);
    std::string target = "/ws/chat?session_id=" + session;
    co_await ws.ws_handshake(target);
    for (;;) {
      corvane::testing::WsFrame f = co_await ws.ws_read();
      // Other frames are skipped, so on return the socket is ready for the first message.
      if (f.opcode == 1 && json::parse(f.payload).as_object().at("type") == "connected")
        co_return ws;
    }
  }

  // Sends one chat message and returns the final frame of its answer.
  static Awaitable<json::Object> turn(RawClient& ws, std::string text) {
    json::Object msg{{"type", "message"}, {"content", text}};
    std::string frame = json::dump(msg);
    co_await ws.ws_send(frame);
    for (;;) {
      corvane::testing::WsFrame f = co_await ws.ws_read();
      if (f.opcode != 1) continue;
      json::Object parsed = json::parse(f.payload).as_object();
      // Progress frames before this one are dropped, since the tests look only at the final frame.
      if (parsed.at("type") == "response_end") co_return parsed;
    }
  }

  // The voice clone capability on the fake services.
  json::Object voice_clone() const {
    // Built after SetUp, since it needs the address of the running service, and passed to start()
    // to sit beside the image capability on the same fake.
    return json::Object{{"voiceClone", json::Object{{"enabled", true},
                                                    {"provider", "minimax"},
                                                    {"apiKey", "test-key"},
                                                    {"apiBase", images_.base_url() + "/v1"}}}};
  }

  static Awaitable<RawResponse> send(uint16_t port, std::string method, std::string target,
                                     std::string body,
                                     std::vector<std::pair<std::string, std::string>> headers) {
    RawClient c = co_await RawClient::connect(port);
    RawResponse res = co_await c.request(std::move(method), std::move(target), std::move(body),
                                         std::move(headers));
    co_return res;
  }

  // One request on its own event loop run.
  RawResponse call(std::string method, std::string target, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers) {
    // The coroutine writes through a pointer, as run_test is given one that returns nothing; out
    // lives in this frame until the loop run is over.
    RawResponse out;
    auto one = [](uint16_t port, std::string method, std::string target, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers,
                  RawResponse* out) -> Awaitable<void> {
      try {
        *out = co_await send(port, std::move(method), std::move(target), std::move(body),
                             std::move(headers));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "exception: " << e.what();
      }
    };
    corvane::testing::run_test(
        io_,
        one(port_, std::move(method), std::move(target), std::move(body), std::move(headers), &out),
        std::chrono::seconds(60));
    // An io_context stays stopped once its run has ended, and the next run would return at once
    // without this. It makes call() usable several times in a test.
    io_.restart();
    return out;
  }

  static Awaitable<RawResponse> get(uint16_t port, std::string target) {
    RawClient c = co_await RawClient::connect(port);
    std::string method = "GET";
    std::string body;
    RawResponse res = co_await c.request(method, target, body);
    co_return res;
  }

  corvane::testing::TempHome temp_{"web-creative"};
  fs::path home_;
  boost::asio::io_context io_;
  // Declared after io_ because it is built from its executor, and so also destroyed before it. The
  // two child processes below go first of all.
  corvane::testing::FakeCreativeServer images_{io_.get_executor()};
  std::unique_ptr<corvane::testing::FakeLlmProcess> fake_;
  std::unique_ptr<corvane::testing::WebProcess> web_;
  uint16_t port_ = 0;
};

TEST_F(WebCreative, AGeneratedImageAndADeliveredFileReachTheBrowserAndDownload) {
  corvane::util::write_file_atomic(workspace() / "notes.md", "# Notes\n");
  // Six replies for three turns: each turn takes a tool call and then a text. Requests 0 and 1
  // belong to the picture, 2 and 3 to the notes, 4 and 5 to the refused file.
  start(R"([
    {"tool_calls": [{"id": "call_1", "name": "generate_image",
                     "arguments": {"prompt": "a lighthouse at dusk", "size": "1024x1024"}}]},
    {"text": "Here is your picture."},
    {"tool_calls": [{"id": "call_2", "name": "deliver_attachment",
                     "arguments": {"source_type": "local_file", "path": "notes.md"}}]},
    {"text": "Attached."},
    {"tool_calls": [{"id": "call_3", "name": "deliver_attachment",
                     "arguments": {"source_type": "local_file", "path": "/etc/passwd"}}]},
    {"text": "That file is off limits."}])");
  auto body = [](WebCreative* t) -> Awaitable<void> {
    // A throw here would only show as a time-out of the whole coroutine: report it instead.
    try {
      std::string session = "web:00000000c0de";
      RawClient ws = co_await open_ws(t->port_, session);
      std::string ask = "draw a lighthouse";
      json::Object drawn = co_await turn(ws, ask);
      EXPECT_EQ(drawn.at("content"), "Here is your picture.");
      const json::Array& images = drawn.at("attachments").as_array();
      EXPECT_EQ(images.size(), 1u) << json::dump(drawn);
      // The check above does not stop the coroutine, so this keeps an empty list from being
      // indexed and lets the later turns run.
      if (images.size() == 1) {
        EXPECT_EQ(images[0].at("is_image"), true);
        EXPECT_EQ(images[0].at("mime_type"), "image/png");
        std::string target = "/api/chat/attachments/" + std::string(images[0].at("id").as_string());
        RawResponse file = co_await get(t->port_, target);
        EXPECT_EQ(file.status, 200);
        EXPECT_EQ(file.body, t->images_.image());
      }

      ask = "send me my notes";
      json::Object delivered = co_await turn(ws, ask);
      const json::Array& files = delivered.at("attachments").as_array();
      EXPECT_EQ(files.size(), 1u) << json::dump(delivered);
      if (files.size() == 1) {
        EXPECT_EQ(files[0].at("name"), "notes.md");
        std::string target = "/api/chat/attachments/" + std::string(files[0].at("id").as_string());
        RawResponse file = co_await get(t->port_, target);
        EXPECT_EQ(file.status, 200);
        EXPECT_EQ(file.body, "# Notes\n");
      }

      ask = "send me /etc/passwd";
      json::Object refused = co_await turn(ws, ask);
      EXPECT_EQ(refused.at("content"), "That file is off limits.");
      // Nothing was attached: the final frame carries no attachment list at all.
      const json::Value& none = refused.at("attachments");
      EXPECT_TRUE(none.is_null() || (none.is_array() && none.as_array().empty()))
          << json::dump(refused);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception: " << e.what();
    }
  };
  corvane::testing::run_test(io_, body(this), std::chrono::seconds(60));
  if (::testing::Test::HasFailure()) {
    // Ending the server first lets its output include what it writes on shutdown.
    web_->terminate();
    ADD_FAILURE() << "corvane web said:\n" << web_->output();
    for (const auto& r : fake_->requests()) ADD_FAILURE() << "model request: " << json::dump(r);
  }

  // What the model saw for the refused call, and what the image service was sent.
  auto requests = fake_->requests();
  ASSERT_GE(requests.size(), 6u);
  std::string last_tool_result;
  // Each pass overwrites the result, so the last tool message wins: request 5 may also carry the
  // tool results of the earlier turns in its history.
  for (const auto& m : requests[5].at("body").at("messages").as_array())
    if (m.at("role") == "tool") last_tool_result = std::string(m.at("content").as_string());
  // The final text of the turn is scripted and would come either way; the error handed to the
  // model is what proves the refusal.
  EXPECT_TRUE(last_tool_result.starts_with("Error: Path /etc/passwd is outside allowed directory"))
      << last_tool_result;
  EXPECT_TRUE(images_.problems().empty());
  auto sent = images_.requests("/v1/images/generations");
  // Three turns, but one picture: the deliveries must not reach the image service.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.at("prompt"), "a lighthouse at dusk");
  EXPECT_EQ(sent[0].body.at("size"), "1024x1024");
  EXPECT_EQ(web_->terminate(), 0) << web_->output();
}

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // absent: a plain field
  std::string content_type;             // "" leaves the header out
  std::string data;
};

// form_body and form_headers have to use the same boundary, or the server could not split the
// body.
constexpr const char* kBoundary = "corvane-test-boundary-7d1f";

// Each part is a delimiter line, headers, a blank line, the data and a line break that belongs to
// the framing. A field purpose with the value voice_clone becomes "--" plus the boundary, its
// Content-Disposition line, an empty line and voice_clone. Names and data are put in unescaped,
// and without parts only the closing delimiter is left.
std::string form_body(const std::vector<FormPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name +
           "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"";
    out += "\r\n";
    if (!p.content_type.empty()) out += "Content-Type: " + p.content_type + "\r\n";
    out += "\r\n" + p.data + "\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

std::vector<std::pair<std::string, std::string>> form_headers() {
  return {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}};
}

// The head and data of the file part of the form the fake service received.
struct SentFile {
  std::string head;
  std::string data;
};
// Cuts the file part out of the raw body by hand. The boundary is taken from the received header,
// since the server's own form need not reuse kBoundary. A body with no part named file gives two
// empty strings, which then fail the comparisons.
SentFile sent_file(const corvane::testing::RecordedRequest& r) {
  std::string type = r.headers.get("Content-Type").value_or("");
  std::string delimiter = "--" + type.substr(type.find("boundary=") + 9);
  const std::string& body = r.body_text;
  size_t at = body.find("name=\"file\"");
  if (at == std::string::npos) return {};
  // Searching backwards from the name finds the delimiter that opens this part, so head covers all
  // its headers whichever order they have.
  size_t head_start = body.rfind(delimiter, at);
  size_t data_start = body.find("\r\n\r\n", at) + 4;
  // The line break is part of the search, so it is not counted as data; line breaks that end the
  // sample itself are kept.
  size_t data_end = body.find("\r\n" + delimiter, data_start);
  return {body.substr(head_start, data_start - head_start),
          body.substr(data_start, data_end - data_start)};
}

TEST_F(WebCreative, CloneSamplesReachTheServiceUnchangedAndBecomeVoices) {
  start("[]", voice_clone());
  // Bytes a careless reader would trip over: NULs, line ends and something like a delimiter.
  std::string sample = std::string("ID3\x03\0\0\r\n--corvane-test-boundary-7d1\r\n", 32);
  // 7919 is odd, so each run of 256 steps goes through all byte values once: 0, 239, 222 and so
  // on. With the 32 bytes above, the sample has 300032 bytes.
  for (unsigned i = 0; i < 300000; ++i) sample += static_cast<char>((i * 7919u) % 256u);

  RawResponse res = call("POST", "/api/creative/voice/clone/upload",
                         form_body({{"purpose", std::nullopt, "", "voice_clone"},
                                    {"file", "my voice.wav", "audio/wav", sample}}),
                         form_headers());
  ASSERT_EQ(res.status, 200) << res.body;
  json::Object uploaded = json::parse(res.body).as_object();
  EXPECT_EQ(uploaded.at("file_id"), 987654321);
  EXPECT_EQ(uploaded.at("filename"), "my voice.wav");
  EXPECT_EQ(uploaded.at("bytes"), static_cast<int64_t>(sample.size()));
  EXPECT_EQ(uploaded.at("created_at"), 1700000000);

  // Without a file name or a declared type: the fixed name and the generic type.
  res = call("POST", "/api/creative/voice/clone/upload",
             form_body({{"file", "", "", "ID3\x03 short sample"}}), form_headers());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json::parse(res.body).at("filename"), "clone-sample.mp3");

  auto uploads = images_.requests("/v1/files/upload");
  // Fatal, because the two entries are indexed next. The calls ran one after the other, so they
  // are in the order of sending.
  ASSERT_EQ(uploads.size(), 2u);
  SentFile first = sent_file(uploads[0]);
  EXPECT_EQ(first.data, sample) << "the sample is passed on byte for byte";
  EXPECT_NE(first.head.find("filename=\"my voice.wav\""), std::string::npos) << first.head;
  // Header names are case-insensitive, so the head is lowered before the search.
  EXPECT_NE(corvane::util::to_lower(first.head).find("content-type: audio/wav"), std::string::npos)
      << first.head;
  SentFile second = sent_file(uploads[1]);
  EXPECT_EQ(second.data, "ID3\x03 short sample");
  EXPECT_NE(second.head.find("filename=\"clone-sample.mp3\""), std::string::npos) << second.head;
  EXPECT_NE(corvane::util::to_lower(second.head).find("content-type: application/octet-stream"),
            std::string::npos)
      << second.head;

  // The uploaded sample makes a voice, which the list then shows.
  json::Object create{{"file_id", uploaded.at("file_id")},
                      {"voice_id", "MyVoice_2026"},
                      {"source_filename", "my voice.wav"}};
  // The id from the first upload is what links the voice to its sample; the service has to receive
  // the same number.
  res = call("POST", "/api/creative/voice/clone/create", json::dump(create),
             {{"Content-Type", "application/json"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json::parse(res.body).at("voice_id"), "MyVoice_2026");
  auto clones = images_.requests("/v1/voice_clone");
  ASSERT_EQ(clones.size(), 1u);
  EXPECT_EQ(clones[0].body.at("file_id"), 987654321);
  res = call("GET", "/api/creative/voice/clone/list?source=clone", "", {});
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value listed = json::parse(res.body);
  const json::Array& items = listed.at("items").as_array();
  ASSERT_EQ(items.size(), 1u) << res.body;
  EXPECT_EQ(items[0].at("voice_id"), "MyVoice_2026");
  EXPECT_EQ(items[0].at("source_filename"), "my voice.wav");
  EXPECT_EQ(items[0].at("source"), "clone");
  EXPECT_TRUE(images_.problems().empty());
  EXPECT_EQ(web_->terminate(), 0) << web_->output();
}

TEST_F(WebCreative, CloneSampleUploadsThatAreRefused) {
  start("[]", voice_clone());
  const std::string limit_text = "voice clone samples can be at most 20 MB";
  // name only labels failures; status and detail are what the answer has to match.
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string detail;  // contained in the answer
  };
  std::vector<Case> cases{
      {"no file part", form_body({{"purpose", std::nullopt, "", "voice_clone"}}), form_headers(),
       422, "\"file\""},
      {"not a form",
       R"({"file": "x"})",
       {{"Content-Type", "application/json"}},
       400,
       "multipart/form-data"},
      {"empty file", form_body({{"file", "a.mp3", "audio/mpeg", ""}}), form_headers(), 400,
       "Audio file is empty"},
      {"another site's page", form_body({{"file", "a.mp3", "audio/mpeg", "ID3 x"}}),
       [] {
         // The form itself is valid, so the foreign Origin alone has to cause the 403.
         auto h = form_headers();
         h.emplace_back("Origin", "http://evil.example");
         return h;
       }(),
       403, "Origin not allowed"},
  };
  for (const Case& c : cases) {
    RawResponse res = call("POST", "/api/creative/voice/clone/upload", c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_NE(res.body.find(c.detail), std::string::npos) << c.name << ": " << res.body;
  }

  // Too large: a sample over the limit is refused while it arrives (the closing boundary is never
  // sent), and a body announced far larger before any of it is read.
  std::string closing = std::string("\r\n--") + kBoundary + "--\r\n";
  // 20u << 20 is 20971520, so the data is 20975616 bytes, 4096 over the limit.
  std::string big =
      form_body({{"file", "big.mp3", "audio/mpeg", std::string((20u << 20) + 4096, 'a')}});
  std::string head =
      "POST /api/creative/voice/clone/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
      "\r\nContent-Type: " + form_headers()[0].second;
  // The first request announces its full length but holds back the closing boundary, so the server
  // cannot wait for a complete form. The second announces 22020096 bytes, which is 21 << 20, and
  // sends none, so the answer has to come from the header alone.
  for (const auto& [name, request] : std::vector<std::pair<std::string, std::string>>{
           {"sent over", head + "\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
                             big.substr(0, big.size() - closing.size())},
           {"announced over", head + "\r\nContent-Length: 22020096\r\n\r\n"}}) {
    RawResponse res;
    auto one = [](uint16_t port, std::string request, RawResponse* out) -> Awaitable<void> {
      try {
        RawClient c = co_await RawClient::connect(port);
        co_await c.send(request);
        *out = co_await c.read_response();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "exception: " << e.what();
      }
    };
    corvane::testing::run_test(io_, one(port_, request, &res), std::chrono::seconds(60));
    io_.restart();
    EXPECT_EQ(res.status, 413) << name << ": " << res.body;
    EXPECT_NE(res.body.find(limit_text), std::string::npos) << name << ": " << res.body;
  }
  // Covers the four cases and both oversized bodies: none may be passed on to the service.
  EXPECT_TRUE(images_.requests("/v1/files/upload").empty());
  // The server is still well after the refusals.
  RawResponse res = call("POST", "/api/creative/voice/clone/upload",
                         form_body({{"file", "ok.mp3", "audio/mpeg", "ID3 fine"}}), form_headers());
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(web_->terminate(), 0) << web_->output();
}

TEST_F(WebCreative, CloneSampleUploadNeedsTheVoiceCloneCapability) {
  // Without the second argument only the image capability is configured.
  start("[]");
  RawResponse res =
      call("POST", "/api/creative/voice/clone/upload",
           form_body({{"file", "a.mp3", "audio/mpeg", "ID3 sample"}}), form_headers());
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(json::parse(res.body).at("detail"),
            "Voice clone capability is not configured or enabled");
  // The refusal has to come before the service is contacted at all.
  EXPECT_TRUE(images_.requests().empty());
  EXPECT_EQ(web_->terminate(), 0) << web_->output();
}

}  // namespace
