// A knowledge service on a temporary workspace, and a fake OpenAI-compatible server (embeddings
// and chat) running on a thread of its own, since the service calls it synchronously.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "corvane/knowledge/service.hpp"
#include "corvane/util/fs.hpp"
#include "support/fake_openai.hpp"
#include "support/temp_home.hpp"

namespace corvane::knowledge::test {

// The fake server on its own event-loop thread; every access goes through that thread.
class FakeServerThread {
 public:
  FakeServerThread() : guard_(io_.get_executor()) {
    server_ = std::make_unique<testing::FakeOpenAIServer>(io_.get_executor());
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeServerThread() {
    on_loop([this] {
      boost::asio::co_spawn(io_, server_->stop(), boost::asio::detached);
      return 0;
    });
    guard_.reset();
    thread_.join();
  }
  // Runs `fn` on the server's thread and returns its result.
  template <class F>
  auto on_loop(F fn) -> decltype(fn()) {
    std::promise<decltype(fn())> done;
    boost::asio::post(io_, [&] { done.set_value(fn()); });
    return done.get_future().get();
  }
  testing::FakeOpenAIServer& server() { return *server_; }
  std::string base_url() const { return server_->base_url(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::unique_ptr<testing::FakeOpenAIServer> server_;
  std::thread thread_;
};

class KnowledgeTest : public ::testing::Test {
 protected:
  KnowledgeTest() : service_(std::make_unique<KnowledgeService>(home_.workspace())) {}

  // A text file with `content` under the temporary root, for uploading.
  std::filesystem::path source(const std::string& name, const std::string& content) {
    std::filesystem::path p = home_.root() / "sources" / name;
    util::write_file_atomic(p, content);
    return p;
  }
  std::string add(const std::string& base, const std::string& name, const std::string& content) {
    json::Object doc = service_->add_document(base, source(name, content), name);
    EXPECT_EQ(json::get_string(doc, "status"), "ready") << json::dump(doc);
    return json::get_string(doc, "id");
  }
  std::string new_base(const std::string& name) {
    return json::get_string(service_->create_knowledge_base(name, ""), "id");
  }
  KnowledgeSettings with_embeddings(const std::string& base_url) {
    KnowledgeSettings s = service_->settings();
    s.embedding_model = "fake-embed";
    s.embedding_api_key = "embed-secret";
    s.embedding_api_base = base_url;
    return s;
  }

  testing::TempHome home_{"knowledge"};
  std::unique_ptr<KnowledgeService> service_;
};

}  // namespace corvane::knowledge::test
