// The built `corvane web` with a knowledge base, against corvane-fake-llm for chat and
// embeddings: upload a document, link its base to a session, ask; the model sees the passage and
// the answer carries its citation.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <regex>

#include "corvane/async/async.hpp"
#include "corvane/json/json.hpp"
#include "corvane/util/fs.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = corvane::json;
namespace asio = boost::asio;
using corvane::async::Awaitable;
using corvane::testing::RawClient;
using corvane::testing::RawResponse;

fs::path build_dir() { return fs::path(CORVANE_BINARY).parent_path(); }

constexpr const char* kPassage =
    "The lighthouse lamp on Gull Island is inspected every Tuesday by the keeper Mara Quill.";

using Headers = std::vector<std::pair<std::string, std::string>>;

Awaitable<RawResponse> call(uint16_t port, std::string method, std::string target, std::string body,
                            Headers headers) {
  RawClient c = co_await RawClient::connect(port);
  RawResponse res =
      co_await c.request(std::move(method), std::move(target), std::move(body), std::move(headers));
  co_return res;
}

TEST(WebKnowledge, UploadedDocumentAnswersALinkedSessionWithItsCitation) {
  corvane::testing::TempHome temp{"web-knowledge"};
  fs::path home = temp.home();
  fs::path workspace = home / "ws";
  fs::create_directories(home / ".corvane");
  corvane::testing::FakeLlmProcess fake(build_dir(), temp.root(),
                                        R"([{"text": "Every Tuesday, says the manual."}])");
  std::string base_url = "http://127.0.0.1:" + std::to_string(fake.port()) + "/v1";
  std::string cfg = R"({"agents": {"defaults": {"provider": "custom", "model": "fake-model",
      "workspace": ")" +
                    workspace.string() + R"("}},
      "providers": {"custom": {"apiKey": "test-key", "apiBase": ")" +
                    base_url + R"("}},
      "tools": {"knowledge": {"embeddingModel": "fake-embed", "embeddingApiKey": "embed-key",
                              "embeddingApiBase": ")" +
                    base_url + R"("}}})";
  std::ofstream(home / ".corvane" / "config.json") << cfg;
  corvane::testing::CommandProcess web(
      {CORVANE_BINARY, "web", "--port", "0"},
      {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TERM=dumb"});
  std::string line = web.wait_for_line("Serving the API and WebSocket on http://127.0.0.1:");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << web.output();
  auto port = static_cast<uint16_t>(std::stoi(m[1]));

  asio::io_context io;
  auto body = [](uint16_t port) -> Awaitable<void> {
    Headers json_type{{"Content-Type", "application/json"}};
    Headers none;
    std::string post = "POST", put = "PUT", get = "GET";
    std::string create_target = "/api/knowledge";
    std::string create_body = R"({"name": "Harbor", "description": "manuals"})";
    RawResponse created = co_await call(port, post, create_target, create_body, json_type);
    EXPECT_EQ(created.status, 200) << created.body;
    std::string base = std::string(json::parse(created.body).at("id").as_string());

    std::string boundary = "corvane-test-boundary";
    std::string form = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"files\"; "
                       "filename=\"harbor.md\"\r\nContent-Type: text/markdown\r\n\r\n# Harbor\n\n" +
                       kPassage + "\n\nFishing nets are mended in the winter months.\r\n--" +
                       boundary + "--\r\n";
    std::string target = "/api/knowledge/" + base + "/documents";
    Headers form_type{{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    RawResponse uploaded = co_await call(port, post, target, form, form_type);
    EXPECT_EQ(uploaded.status, 200) << uploaded.body;
    json::Value docs = json::parse(uploaded.body).at("documents");
    EXPECT_EQ(docs.as_array().size(), 1u);
    EXPECT_EQ(docs.as_array()[0].at("name").as_string(), "harbor.md");

    // Processing runs in the background; its progress shows in the base's detail.
    std::string status;
    for (int i = 0; i < 300 && status != "ready" && status != "failed"; ++i) {
      std::string detail_target = "/api/knowledge/" + base;
      std::string empty;
      RawResponse detail = co_await call(port, get, detail_target, empty, none);
      status = std::string(
          json::parse(detail.body).at("documents").as_array()[0].at("status").as_string());
      if (status != "ready") co_await corvane::async::sleep(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, "ready");

    std::string links_body =
        R"({"session_id": "web:kb0000000001", "knowledge_base_ids": [")" + base + R"("]})";
    std::string links_target = "/api/knowledge/links/web:kb0000000001";
    RawResponse linked = co_await call(port, put, links_target, links_body, json_type);
    EXPECT_EQ(linked.status, 200) << linked.body;

    RawClient ws = co_await RawClient::connect(port);
    std::string ws_target = "/ws/chat?session_id=web:kb0000000001";
    co_await ws.ws_handshake(ws_target);
    std::string question =
        R"({"type": "message", "content": "When is the lighthouse lamp inspected?"})";
    co_await ws.ws_send(question);
    json::Object end;
    for (;;) {
      corvane::testing::WsFrame f = co_await ws.ws_read();
      json::Object frame = json::parse(f.payload).as_object();
      if (frame.at("type") == "response_end") {
        end = std::move(frame);
        break;
      }
    }
    EXPECT_EQ(end.at("content"), "Every Tuesday, says the manual.");
    const json::Array& citations = end.at("citations").as_array();
    // The passage may also reach the next chunk as its overlap; the best chunk comes first.
    EXPECT_GE(citations.size(), 1u) << json::dump(end);
    if (citations.empty()) co_return;
    EXPECT_EQ(citations[0].at("knowledge_base_name"), "Harbor");
    EXPECT_EQ(citations[0].at("document_name"), "harbor.md");
    EXPECT_NE(std::string(citations[0].at("excerpt").as_string()).find("Mara Quill"),
              std::string::npos);
  };
  corvane::testing::run_test(io, body(port), std::chrono::seconds(90));

  bool chat_saw_passage = false, embedded = false;
  for (const auto& r : fake.requests()) {
    std::string path(r.at("path").as_string());
    if (path.ends_with("/embeddings")) {
      embedded = true;
      continue;
    }
    const json::Array& messages = r.at("body").at("messages").as_array();
    std::string user = json::dump(messages.back().at("content"));
    chat_saw_passage = chat_saw_passage || (user.find("[Linked Knowledge") != std::string::npos &&
                                            user.find("Mara Quill") != std::string::npos);
  }
  EXPECT_TRUE(embedded);
  EXPECT_TRUE(chat_saw_passage);
  EXPECT_TRUE(fs::exists(workspace / "knowledge" / "qdrant" / "points.json"));
  EXPECT_FALSE(fs::exists(workspace / "tmp-knowledge") &&
               !fs::is_empty(workspace / "tmp-knowledge"));
  EXPECT_EQ(web.terminate(), 0) << web.output();
}

}  // namespace
