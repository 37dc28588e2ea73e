// The built `corvane web` with a knowledge base, against corvane-fake-llm for chat and
// embeddings: upload a document, link its base to a session, ask; the model sees the passage and
// the answer carries its citation.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "corvane/async/async.hpp"
#include "corvane/json/json.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"
#include "support/test_config.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = corvane::json;
using corvane::async::Awaitable;
using corvane::testing::build_dir;
using corvane::testing::http_call;
using corvane::testing::RawClient;
using corvane::testing::RawResponse;

// Runs one scenario through real processes. The scripted model server starts first, because its
// port goes into the config that the web process reads. HTTP calls then create a base, upload a
// document, wait for its processing and link the base to a session, and only after that does a
// question go over the WebSocket. The test checks both ends: the citations in the final frame and
// the requests that the model server recorded. This passage ties the two together, since the name
// in it is searched for in the excerpt and in the prompt.
constexpr const char* kPassage =
    "The lighthouse lamp on Gull Island is inspected every Tuesday by the keeper Mara Quill.";

// Asks over the session's socket; the final frame of the answer.
Awaitable<json::Object> ask(uint16_t port, std::string session, std::string question) {
  RawClient ws = co_await RawClient::connect(port);
  // A named local stays alive in the coroutine frame while the handshake is suspended.
  std::string ws_target = "/ws/chat?session_id=" + session;
  co_await ws.ws_handshake(ws_target);
  json::Object message{{"type", "message"}, {"content", question}};
  std::string frame = json::dump(message);
  co_await ws.ws_send(frame);
  // Frames before the final one are read and dropped. The loop has no limit of its own; the caller
  // passes 90 seconds to run_test.
  for (;;) {
    corvane::testing::WsFrame f = co_await ws.ws_read();
    json::Object parsed = json::parse(f.payload).as_object();
    if (parsed.at("type") == "response_end") co_return parsed;
  }
}

TEST(WebKnowledge, UploadedDocumentAnswersALinkedSessionWithItsCitation) {
  corvane::testing::TempHome temp{"web-knowledge"};
  fs::path home = temp.home();
  fs::path workspace = home / "ws";
  corvane::testing::FakeLlmProcess fake(build_dir(), temp.root(),
                                        R"([{"text": "Every Tuesday, says the manual."}])");
  // Embeddings go to the same server as chat, so its request log holds both kinds of call and the
  // loop at the end tells them apart by path.
  std::string base_url = "http://127.0.0.1:" + std::to_string(fake.port()) + "/v1";
  json::Object cfg = corvane::testing::fake_model_config(fake.port(), workspace);
  cfg["tools"] = json::Object{{"knowledge", json::Object{{"embeddingModel", "fake-embed"},
                                                         {"embeddingApiKey", "embed-key"},
                                                         {"embeddingApiBase", base_url}}}};
  corvane::testing::write_config(home, cfg);
  corvane::testing::WebProcess web(CORVANE_BINARY, home);
  ASSERT_NE(web.port(), 0) << web.output();
  uint16_t port = web.port();

  RawResponse created =
      http_call(port, "POST", "/api/knowledge", R"({"name": "Harbor", "description": "manuals"})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string base = std::string(json::parse(created.body).at("id").as_string());

  std::string boundary = "corvane-test-boundary";
  // Inside the body each delimiter is the boundary with two dashes in front, and the closing one
  // has two more behind it; the Content-Type header carries the bare boundary. The line break
  // before the closing delimiter belongs to the delimiter, so the file ends with "months."
  std::string form = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"files\"; "
                     "filename=\"harbor.md\"\r\nContent-Type: text/markdown\r\n\r\n# Harbor\n\n" +
                     kPassage + "\n\nFishing nets are mended in the winter months.\r\n--" +
                     boundary + "--\r\n";
  RawResponse uploaded = http_call(port, "POST", "/api/knowledge/" + base + "/documents", form,
                                   {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  json::Value docs = json::parse(uploaded.body).at("documents");
  EXPECT_EQ(docs.as_array().size(), 1u);
  EXPECT_EQ(docs.as_array()[0].at("name").as_string(), "harbor.md");

  // Processing runs in the background; its progress shows in the base's detail.
  std::string status;
  // The wait also ends on "failed", so a processing error is reported by the check below at once
  // and not after the full 30 seconds.
  corvane::testing::wait_until(
      [&] {
        RawResponse detail = http_call(port, "GET", "/api/knowledge/" + base);
        status = std::string(
            json::parse(detail.body).at("documents").as_array()[0].at("status").as_string());
        return status == "ready" || status == "failed";
      },
      std::chrono::seconds(30));
  ASSERT_EQ(status, "ready") << web.output();

  RawResponse linked =
      http_call(port, "PUT", "/api/knowledge/links/web:kb0000000001",
                R"({"session_id": "web:kb0000000001", "knowledge_base_ids": [")" + base + R"("]})");
  EXPECT_EQ(linked.status, 200) << linked.body;

  boost::asio::io_context io;
  // The port is a parameter and not a capture: parameters are kept in the coroutine frame,
  // captures only in the lambda object.
  auto body = [](uint16_t port) -> Awaitable<void> {
    std::string session = "web:kb0000000001";
    std::string question = "When is the lighthouse lamp inspected?";
    json::Object end = co_await ask(port, session, question);
    EXPECT_EQ(end.at("content"), "Every Tuesday, says the manual.");
    const json::Array& citations = end.at("citations").as_array();
    // The passage may also reach the next chunk as its overlap; the best chunk comes first.
    EXPECT_GE(citations.size(), 1u) << json::dump(end);
    // The ASSERT macros use a plain return, which a coroutine cannot contain, so an explicit exit
    // keeps citations[0] from being read on an empty list.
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
    // Only the last message of a request is searched. Dumping its content works for a plain string
    // as well as for a list of parts.
    const json::Array& messages = r.at("body").at("messages").as_array();
    std::string user = json::dump(messages.back().at("content"));
    chat_saw_passage = chat_saw_passage || (user.find("[Linked Knowledge") != std::string::npos &&
                                            user.find("Mara Quill") != std::string::npos);
  }
  EXPECT_TRUE(embedded);
  EXPECT_TRUE(chat_saw_passage);
  EXPECT_TRUE(fs::exists(workspace / "knowledge" / "qdrant" / "points.json"));
  // The temporary folder may be absent or left empty, but no uploaded file may remain in it.
  EXPECT_FALSE(fs::exists(workspace / "tmp-knowledge") &&
               !fs::is_empty(workspace / "tmp-knowledge"));
  EXPECT_EQ(web.terminate(), 0) << web.output();
}

}  // namespace
