// The knowledge routes on a real socket with a real knowledge service: answers and error
// statuses, uploads processed in the background, session links, the audit of deletions.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "corvane/agent/session_manager.hpp"
#include "corvane/knowledge/service.hpp"
#include "corvane/records/audit.hpp"
#include "corvane/server/app.hpp"
#include "corvane/server/connection_manager.hpp"
#include "corvane/server/knowledge_desk.hpp"
#include "corvane/server/web_channel.hpp"
#include "corvane/util/fs.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::RawClient;
using testing::RawResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

class KnowledgeRoutes : public ::testing::Test {
 public:
  KnowledgeRoutes() {
    service_ = std::make_shared<knowledge::KnowledgeService>(home_.workspace());
    desk_ = std::make_unique<KnowledgeDesk>(io_.get_executor(), service_, nullptr,
                                            home_.workspace(), &audit_);
    AppOptions options;
    options.find_ui = false;
    options.extra.knowledge = desk_.get();
    sessions_ = std::make_shared<agent::SessionManager>(home_.workspace());
    app_ = create_app(bus_, sessions_, home_.workspace(), connections_, web_, options);
    server_ = std::make_unique<net::HttpServer>(io_.get_executor(), std::move(app_->router()),
                                                app_->server_options(0));
    server_->start();
    app_->set_port(server_->port());
  }

  void run(async::Awaitable<void> body) {
    testing::run_test(io_, std::move(body));
    async::run_until_complete(io_, server_->stop());
  }

  async::Awaitable<RawResponse> call(std::string method, std::string target, std::string body,
                                     std::string type) {
    RawClient client = co_await RawClient::connect(server_->port());
    Headers headers;
    if (!type.empty()) headers.emplace_back("Content-Type", type);
    RawResponse res = co_await client.request(std::move(method), std::move(target), std::move(body),
                                              std::move(headers));
    co_return res;
  }

  static std::string form(const std::vector<std::pair<std::string, std::string>>& files,
                          const std::string& field = "files") {
    std::string out;
    for (const auto& [name, content] : files)
      out += "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + name +
             "\"\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n";
    return out + "--XyZ--\r\n";
  }

  testing::TempHome home_{"knowledge-routes"};
  asio::io_context io_;
  records::AuditLogger audit_{home_.workspace()};
  std::shared_ptr<knowledge::KnowledgeService> service_;
  std::unique_ptr<KnowledgeDesk> desk_;
  bus::MessageBus bus_;
  WebChannel web_{bus_};
  ConnectionManager connections_;
  std::shared_ptr<agent::SessionManager> sessions_;
  std::unique_ptr<App> app_;
  std::unique_ptr<net::HttpServer> server_;
};

TEST_F(KnowledgeRoutes, ErrorsMapToTheirStatuses) {
  std::string base = json::get_string(service_->create_knowledge_base("Docs", ""), "id");
  struct Case {
    std::string method, target, body, type;
    int status;
    std::string detail;  // "" when the answer is not checked beyond its status
  };
  std::vector<Case> cases = {
      {"GET", "/api/knowledge/kb_missing", "", "", 404, "Knowledge base not found: kb_missing"},
      {"PUT", "/api/knowledge/kb_missing", R"({"enabled": false})", "application/json", 404,
       "Knowledge base not found: kb_missing"},
      {"DELETE", "/api/knowledge/kb_missing", "", "", 404, "Knowledge base not found: kb_missing"},
      {"DELETE", "/api/knowledge/" + base + "/documents/doc_missing", "", "", 404,
       "Knowledge document not found: doc_missing"},
      {"POST", "/api/knowledge", R"({"description": "no name"})", "application/json", 422, ""},
      {"PUT", "/api/knowledge/" + base, R"({"enabled": "yes"})", "application/json", 422, ""},
      {"PUT", "/api/knowledge/links/web:1", R"({"session_id": "web:1"})", "application/json", 422,
       ""},
      {"POST", "/api/knowledge/" + base + "/documents", form({{"a.txt", "x"}}, "other"),
       "multipart/form-data; boundary=XyZ", 400, "No files provided"},
      {"POST", "/api/knowledge/" + base + "/documents",
       "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n\r\nno end",
       "multipart/form-data; boundary=XyZ", 400, ""},
      {"POST", "/api/knowledge/kb_missing/documents", form({{"a.txt", "x"}}),
       "multipart/form-data; boundary=XyZ", 500,
       "Failed to upload knowledge documents: Knowledge base not found: kb_missing"},
  };
  auto body = [](KnowledgeRoutes* t, std::vector<Case> cases) -> async::Awaitable<void> {
    for (const auto& c : cases) {
      std::string method = c.method, target = c.target, payload = c.body, type = c.type;
      RawResponse res = co_await t->call(method, target, payload, type);
      EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << ": " << res.body;
      if (!c.detail.empty())
        EXPECT_EQ(json::get_string(json::parse(res.body), "detail"), c.detail) << c.target;
    }
  };
  run(body(this, cases));
}

TEST_F(KnowledgeRoutes, UploadsAnswerAtOnceAndAreProcessedInTheBackground) {
  std::string base = json::get_string(service_->create_knowledge_base("Docs", ""), "id");
  auto body = [](KnowledgeRoutes* t, std::string base) -> async::Awaitable<void> {
    std::string post = "POST", target = "/api/knowledge/" + base + "/documents";
    std::string payload = form({{"one.txt", "The first file."}, {"../two.md", "Second file."}});
    std::string type = "multipart/form-data; boundary=XyZ";
    RawResponse res = co_await t->call(post, target, payload, type);
    EXPECT_EQ(res.status, 200) << res.body;
    json::Value answer = json::parse(res.body);
    const json::Array& docs = answer.at("documents").as_array();
    EXPECT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].at("processing_stage"), "queued");
    EXPECT_EQ(docs[1].at("name"), "../two.md");
    co_await t->desk_->drain();
    EXPECT_EQ(t->desk_->pending(), 0u);
    std::string get = "GET", detail_target = "/api/knowledge/" + base, none;
    RawResponse detail = co_await t->call(get, detail_target, none, none);
    json::Value detail_body = json::parse(detail.body);
    for (const auto& d : detail_body.at("documents").as_array())
      EXPECT_EQ(d.at("status"), "ready") << json::dump(d);

    // Links: only existing bases are kept; an empty list unlinks everything.
    std::string put = "PUT", links = "/api/knowledge/links/web:abc";
    std::string set =
        R"({"session_id": "ignored", "knowledge_base_ids": [")" + base + R"(", "kb_gone"]})";
    std::string json_type = "application/json";
    RawResponse linked = co_await t->call(put, links, set, json_type);
    EXPECT_EQ(json::parse(linked.body).at("knowledge_base_ids").as_array().size(), 2u);
    RawResponse read = co_await t->call(get, links, none, none);
    json::Value read_body = json::parse(read.body);
    EXPECT_EQ(read_body.at("session_id"), "web:abc");
    EXPECT_EQ(read_body.at("knowledge_base_ids").as_array().size(), 1u);
    std::string clear = R"({"session_id": "web:abc", "knowledge_base_ids": []})";
    co_await t->call(put, links, clear, json_type);
    RawResponse cleared = co_await t->call(get, links, none, none);
    EXPECT_TRUE(json::parse(cleared.body).at("knowledge_base_ids").as_array().empty());

    std::string del = "DELETE";
    RawResponse deleted = co_await t->call(del, detail_target, none, none);
    EXPECT_EQ(deleted.status, 200) << deleted.body;
  };
  run(body(this, base));
  EXPECT_TRUE(!fs::exists(home_.workspace() / "tmp-knowledge") ||
              fs::is_empty(home_.workspace() / "tmp-knowledge"));
  std::string audit = util::read_file(audit_.log_path());
  EXPECT_NE(audit.find("knowledge.base.deleted"), std::string::npos) << audit;
  EXPECT_NE(audit.find(base), std::string::npos);
}

}  // namespace
}  // namespace corvane::server
