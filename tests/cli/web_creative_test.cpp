// The built `corvane web` with corvane-fake-llm as the model and the fake image service: a model
// turn that draws or hands over a file gives the browser an attachment it can download, and a
// file outside the workspace is refused while the workspace restriction is on.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "corvane/json/json.hpp"
#include "corvane/util/fs.hpp"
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

class WebCreative : public ::testing::Test {
 public:
  void SetUp() override {
    home_ = temp_.home();
    fs::create_directories(workspace());
    images_.start();
  }

  void start(const std::string& script) {
    fake_ = std::make_unique<corvane::testing::FakeLlmProcess>(build_dir(), temp_.root(), script);
    json::Object cfg = corvane::testing::fake_model_config(fake_->port(), workspace());
    corvane::testing::merge_config(cfg, json::parse(R"({
      "tools": {"restrictToWorkspace": true},
      "creative": {"image": {"enabled": true, "provider": "openai", "apiKey": "test-key"}}
    })")
                                            .as_object());
    cfg["creative"].as_object()["image"].as_object()["apiBase"] = images_.base_url() + "/v1";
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
      if (parsed.at("type") == "response_end") co_return parsed;
    }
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
  corvane::testing::FakeCreativeServer images_{io_.get_executor()};
  std::unique_ptr<corvane::testing::FakeLlmProcess> fake_;
  std::unique_ptr<corvane::testing::WebProcess> web_;
  uint16_t port_ = 0;
};

TEST_F(WebCreative, AGeneratedImageAndADeliveredFileReachTheBrowserAndDownload) {
  corvane::util::write_file_atomic(workspace() / "notes.md", "# Notes\n");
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
    web_->terminate();
    ADD_FAILURE() << "corvane web said:\n" << web_->output();
    for (const auto& r : fake_->requests()) ADD_FAILURE() << "model request: " << json::dump(r);
  }

  // What the model saw for the refused call, and what the image service was sent.
  auto requests = fake_->requests();
  ASSERT_GE(requests.size(), 6u);
  std::string last_tool_result;
  for (const auto& m : requests[5].at("body").at("messages").as_array())
    if (m.at("role") == "tool") last_tool_result = std::string(m.at("content").as_string());
  EXPECT_TRUE(last_tool_result.starts_with("Error: Path /etc/passwd is outside allowed directory"))
      << last_tool_result;
  EXPECT_TRUE(images_.problems().empty());
  auto sent = images_.requests("/v1/images/generations");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.at("prompt"), "a lighthouse at dusk");
  EXPECT_EQ(sent[0].body.at("size"), "1024x1024");
  EXPECT_EQ(web_->terminate(), 0) << web_->output();
}

}  // namespace
