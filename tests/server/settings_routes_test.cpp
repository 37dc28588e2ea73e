// The settings pages' routes on a real socket: every section read, changed and read back with
// its secrets masked and kept, range checks, channels applied to the running channel manager,
// a configuration file that does not load, and the MCP inspection's admission.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "corvane/agent/session_manager.hpp"
#include "corvane/channels/manager.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/config/store.hpp"
#include "corvane/server/app.hpp"
#include "corvane/server/config_api.hpp"
#include "corvane/server/connection_manager.hpp"
#include "corvane/server/web_channel.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::RawClient;
using testing::RawResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A channel that records the settings it was built with; start() lasts until stop().
class RecordingChannel final : public channels::BaseChannel {
 public:
  RecordingChannel(const json::Object& section, bus::MessageBus& bus,
                   const channels::ChannelEnvironment& env)
      : BaseChannel("telegram", "Telegram", bus, env), section(section) {
    set_common(channels::parse_common(section));
  }
  async::Awaitable<void> start() override {
    set_running(true);
    std::string ignored = co_await stopped.wait();
    (void)ignored;
  }
  async::Awaitable<void> stop() override {
    set_running(false);
    stopped.set_value("stopped");
    co_return;
  }
  async::Awaitable<void> send(bus::OutboundMessage) override { co_return; }
  void adopt_config(BaseChannel& other) override {
    BaseChannel::adopt_config(other);
    section = static_cast<RecordingChannel&>(other).section;
  }
  json::Object section;
  async::OneShot<std::string> stopped;
};

class SettingsRoutes : public ::testing::Test {
 public:
  void SetUp() override {
    store_ = std::make_shared<config::ConfigStore>(home_.config_path());
    connections_ = std::make_unique<ConnectionManager>();
    sessions_ = std::make_shared<agent::SessionManager>(home_.workspace());
  }

  void start(bool with_channels = false) {
    AppOptions options;
    options.find_ui = false;
    options.extra.config_store = store_;
    if (with_channels) {
      channels::ChannelClass cls;
      cls.name = "telegram";
      cls.display_name = "Telegram";
      cls.create = [](const json::Object& section, bus::MessageBus& bus,
                      const channels::ChannelEnvironment& env) {
        return std::unique_ptr<channels::BaseChannel>(
            std::make_unique<RecordingChannel>(section, bus, env));
      };
      channels::ChannelManagerOptions o;
      o.strict_allow_from = false;
      o.env.executor = io_.get_executor();
      o.env.media_dir = (home_.root() / "media").string();
      o.transcription_api_key = "";
      o.classes = std::vector<channels::ChannelClass>{cls};
      manager_ = std::make_unique<channels::ChannelManager>(store_, bus_, o);
      options.extra.channel_manager = manager_.get();
    }
    app_ = create_app(bus_, sessions_, home_.workspace(), *connections_, web_, options);
    server_ = std::make_unique<net::HttpServer>(io_.get_executor(), std::move(app_->router()),
                                                app_->server_options(0));
    server_->start();
    app_->set_port(server_->port());
  }

  void TearDown() override {
    if (manager_) async::run_until_complete(io_, manager_->stop_all());
    if (server_) async::run_until_complete(io_, server_->stop());
  }

  static async::Awaitable<RawResponse> send(uint16_t port, std::string method, std::string target,
                                            std::string body, Headers headers) {
    RawClient client = co_await RawClient::connect(port);
    RawResponse res = co_await client.request(method, target, body, headers);
    co_return res;
  }

  RawResponse call(std::string method, std::string target, std::string body = "",
                   Headers headers = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return async::run_until_complete(
        io_, send(server_->port(), std::move(method), std::move(target), std::move(body), headers));
  }
  json::Object get_json(const std::string& target) {
    RawResponse res = call("GET", target);
    EXPECT_EQ(res.status, 200) << target << ": " << res.body;
    return json::parse(res.body).as_object();
  }
  json::Object put_json(const std::string& target, const std::string& body, int status = 200) {
    RawResponse res = call("PUT", target, body);
    EXPECT_EQ(res.status, status) << target << " " << body << ": " << res.body;
    return json::parse(res.body).as_object();
  }
  config::Config saved() { return config::load_config(home_.config_path()); }
  std::string file_text() { return util::read_file(home_.config_path()); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  testing::TempHome home_{"settings"};
  asio::io_context io_;
  bus::MessageBus bus_;
  WebChannel web_{bus_};
  std::shared_ptr<config::ConfigStore> store_;
  std::shared_ptr<agent::SessionManager> sessions_;
  std::unique_ptr<ConnectionManager> connections_;
  std::unique_ptr<channels::ChannelManager> manager_;
  std::unique_ptr<App> app_;
  std::unique_ptr<net::HttpServer> server_;
};

TEST(ConfigMasking, SecretsAndProxiesAndKeyForms) {
  EXPECT_EQ(config_api::mask_secret(""), "");
  EXPECT_EQ(config_api::mask_secret("abc"), "****");
  EXPECT_EQ(config_api::mask_secret("abcd"), "****");
  EXPECT_EQ(config_api::mask_secret("sk-0123456789abcdefWXYZ"), "****WXYZ");
  EXPECT_EQ(config_api::mask_secret("密钥是一二三四五"), "****二三四五") << "characters, not bytes";
  EXPECT_EQ(config_api::mask_proxy("http://user:pa55@10.0.0.1:3128"),
            "http://user:****@10.0.0.1:3128");
  EXPECT_EQ(config_api::mask_proxy("socks5://10.0.0.1:1080"), "socks5://10.0.0.1:1080");
  EXPECT_EQ(config_api::mask_proxy("http://user@h:1/p@x"), "http://user@h:1/p@x");
  for (auto [camel, snake] :
       std::vector<std::pair<std::string, std::string>>{{"appId", "app_id"},
                                                        {"allowFrom", "allow_from"},
                                                        {"HTTPServer", "http_server"},
                                                        {"app_id", "app_id"},
                                                        {"v2Token", "v2_token"}})
    EXPECT_EQ(config_api::snake_case(camel), snake) << camel;
}

// Each section: a change with a secret, what the answer and GET show, and the secret in the
// file, which a masked value sent back leaves as it was.
TEST_F(SettingsRoutes, EverySectionRoundTripsWithSecretsMaskedAndKept) {
  start();
  struct Case {
    std::string target;
    std::string body;
    std::string secret;
    std::function<std::string(const config::Config&)> stored;
  };
  const std::vector<Case> cases = {
      {"/api/config/providers/openai",
       R"({"api_key": "sk-provider-secret-0001", "extra_headers": {"X-Org": "org-secret-0002"}})",
       "sk-provider-secret-0001",
       [](const config::Config& c) { return c.providers.openai.api_key; }},
      {"/api/config/providers/openai", R"({"extra_headers": {"X-Org": "org-secret-0002"}})",
       "org-secret-0002",
       [](const config::Config& c) { return *c.providers.openai.extra_headers->find("X-Org"); }},
      {"/api/config/creative/image", R"({"enabled": true, "api_key": "img-secret-0003"})",
       "img-secret-0003", [](const config::Config& c) { return c.creative.image.api_key; }},
      {"/api/config/tools", R"({"web": {"search": {"api_key": "search-secret-0004"}}})",
       "search-secret-0004", [](const config::Config& c) { return c.tools.web.search.api_key; }},
      {"/api/config/tools", R"({"web": {"proxy": "http://me:proxy-secret-0005@10.1.1.1:3128"}})",
       "proxy-secret-0005", [](const config::Config& c) { return *c.tools.web.proxy; }},
      {"/api/config/tools", R"({"knowledge": {"embedding_api_key": "emb-secret-0006"}})",
       "emb-secret-0006",
       [](const config::Config& c) { return c.tools.knowledge.embedding_api_key; }},
      {"/api/config/mcp-servers/files",
       R"({"command": "npx", "env": {"TOKEN": "env-secret-0007"},
           "headers": {"Authorization": "Bearer hdr-secret-0008"}})",
       "env-secret-0007",
       [](const config::Config& c) { return *c.tools.mcp_servers.at("files").env.find("TOKEN"); }},
      {"/api/config/mcp-servers/files",
       R"({"headers": {"Authorization": "Bearer hdr-secret-0008"}})", "hdr-secret-0008",
       [](const config::Config& c) {
         return *c.tools.mcp_servers.at("files").headers.find("Authorization");
       }},
      {"/api/config/channels/feishu",
       R"({"enabled": true, "appId": "cli_1", "appSecret": "feishu-secret-0009",
           "allowFrom": ["*"]})",
       "feishu-secret-0009",
       [](const config::Config& c) {
         return std::string(c.channels.extra.at("feishu").at("app_secret").as_string());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    RawResponse first = call("PUT", c.target, c.body);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body.find(c.secret), std::string::npos) << first.body;
    EXPECT_NE(c.stored(saved()).find(c.secret), std::string::npos);

    // The body sent back as the page shows it: every secret replaced by its masked form.
    std::string masked_back = c.body;
    std::string mask = config_api::mask_secret(c.secret);
    if (c.secret.starts_with("proxy")) {
      masked_back = util::replace_all(masked_back, c.secret, "****");
    } else if (c.secret.starts_with("hdr")) {
      masked_back = util::replace_all(masked_back, "Bearer " + c.secret,
                                      config_api::mask_secret("Bearer " + c.secret));
    } else {
      masked_back = util::replace_all(masked_back, c.secret, mask);
    }
    RawResponse again = call("PUT", c.target, masked_back);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_NE(c.stored(saved()).find(c.secret), std::string::npos)
        << "a masked value sent back keeps the stored secret";

    for (const char* view : {"/api/config", "/api/config/channels"}) {
      RawResponse read = call("GET", view);
      ASSERT_EQ(read.status, 200);
      EXPECT_EQ(read.body.find(c.secret), std::string::npos) << view << ": " << read.body;
    }
  }
  json::Object view = get_json("/api/config");
  EXPECT_EQ(view.at("providers").at("openai").at("api_key"), "****0001");
  EXPECT_EQ(view.at("providers").at("openai").at("extra_headers").at("X-Org"), "****0002");
  EXPECT_EQ(view.at("tools").at("web").at("proxy"), "http://me:****@10.1.1.1:3128");
  EXPECT_EQ(view.at("tools").at("mcp_servers").at("files").at("env").at("TOKEN"), "****0007");

  // A new value replaces the secret.
  put_json("/api/config/providers/openai", R"({"api_key": "sk-new-9999"})");
  EXPECT_EQ(saved().providers.openai.api_key, "sk-new-9999");
}

TEST_F(SettingsRoutes, PlainFieldsOfEachSectionReadBack) {
  start();
  put_json("/api/config/agent", R"({"max_tokens": 4096, "temperature": 0.5,
                                    "reasoning_effort": ""})");
  put_json("/api/config/runtime", R"({"channels": {"send_tool_hints": true},
                                      "gateway": {"port": 18999, "heartbeat": {"interval_s": 60}}})");
  put_json("/api/config/templates",
           R"({"response": "Answer: {{ content }}", "memory_system": ""})");
  put_json("/api/config/tools", R"({"exec": {"timeout": 90}, "uploads": {"max_file_mb": 10},
                                    "knowledge": {"vector_backend": "", "chunk_size": 500,
                                                  "chunk_overlap": 50},
                                    "restrict_to_workspace": true})");
  json::Object view = get_json("/api/config");
  EXPECT_EQ(view.at("agent").at("max_tokens"), 4096);
  EXPECT_EQ(view.at("defaults").at("temperature"), 0.5);
  EXPECT_TRUE(view.at("agent").at("reasoning_effort").is_null());
  EXPECT_EQ(view.at("runtime").at("channels").at("send_tool_hints"), true);
  EXPECT_EQ(view.at("runtime").at("channels").at("send_progress"), true) << "untouched";
  EXPECT_EQ(view.at("runtime").at("gateway").at("port"), 18999);
  EXPECT_EQ(view.at("runtime").at("gateway").at("heartbeat").at("interval_s"), 60);
  EXPECT_EQ(view.at("templates").at("response"), "Answer: {{ content }}");
  EXPECT_TRUE(view.at("templates").at("memory_system").is_null());
  EXPECT_EQ(view.at("tools").at("exec").at("timeout"), 90);
  EXPECT_EQ(view.at("tools").at("exec").at("approval_timeout_s"), 300) << "untouched";
  EXPECT_EQ(view.at("tools").at("uploads").at("max_file_mb"), 10);
  EXPECT_EQ(view.at("tools").at("knowledge").at("vector_backend"), "sqlite");
  EXPECT_EQ(view.at("tools").at("knowledge").at("chunk_size"), 500);
  EXPECT_EQ(view.at("tools").at("restrict_to_workspace"), true);
  // The file holds the camelCase keys and loads back to the same settings.
  EXPECT_NE(file_text().find("\"restrictToWorkspace\": true"), std::string::npos);
  EXPECT_EQ(fs::status(home_.config_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsRoutes, ProviderChoicesFollowTheDefaultModelRules) {
  start();
  json::Object first = put_json("/api/config/providers/deepseek", R"({"api_key": "sk-deep-1"})");
  EXPECT_EQ(first.at("defaults").at("provider"), "deepseek");
  EXPECT_EQ(first.at("defaults").at("model"), "deepseek-chat");
  json::Object second = put_json("/api/config/providers/openai", R"({"api_key": "sk-open-1"})");
  EXPECT_EQ(second.at("defaults").at("provider"), "deepseek") << "only the first one configured";

  json::Object chosen = put_json("/api/config/providers/deepseek", R"({"default_model": "ds-r1"})");
  EXPECT_EQ(chosen.at("defaults").at("model"), "ds-r1");
  json::Object cleared = put_json("/api/config/providers/deepseek", R"({"default_model": ""})");
  EXPECT_EQ(cleared.at("defaults").at("model"), "deepseek-chat");

  json::Object mimo = put_json("/api/config/defaults", R"({"provider": "mimo"})");
  EXPECT_EQ(mimo.at("defaults").at("provider"), "mimo");
  EXPECT_EQ(mimo.at("defaults").at("model"), "deepseek-chat") << "mimo brings no model";
  json::Object agent = put_json("/api/config/agent", R"({"provider": "zhipu"})");
  EXPECT_EQ(agent.at("agent").at("model"), "glm-4");

  EXPECT_EQ(put_json("/api/config/providers/nobody", "{}", 404).at("detail"),
            "Provider 'nobody' not found");
  EXPECT_EQ(put_json("/api/config/creative/painting", "{}", 404).at("detail"),
            "Creative capability 'painting' not found");
}

// Out-of-range numbers are refused with 400 naming the field and never saved; values of another
// type answer 422.
TEST_F(SettingsRoutes, NumbersAreCheckedBeforeAnythingIsSaved) {
  start();
  put_json("/api/config/agent", R"({"model": "kept"})");
  std::string before = file_text();
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"/api/config/agent", R"({"max_tokens": 0})", 400, "max_tokens"},
      {"/api/config/agent", R"({"temperature": 7.5})", 400, "temperature"},
      {"/api/config/agent", R"({"max_tool_iterations": -1})", 400, "max_tool_iterations"},
      {"/api/config/agent", R"({"max_tokens": "many"})", 422, "max_tokens"},
      {"/api/config/runtime", R"({"gateway": {"port": 70000}})", 400, "gateway.port"},
      {"/api/config/runtime", R"({"gateway": {"heartbeat": {"interval_s": 0}}})", 400,
       "gateway.heartbeat.interval_s"},
      {"/api/config/tools", R"({"exec": {"timeout": 0}})", 400, "exec.timeout"},
      {"/api/config/tools", R"({"uploads": {"retention_days": -3}})", 400,
       "uploads.retention_days"},
      {"/api/config/tools", R"({"knowledge": {"chunk_size": 100, "chunk_overlap": 100}})", 400,
       "chunk_overlap"},
      {"/api/config/tools", R"({"knowledge": {"chunk_size": 0}})", 400, "knowledge.chunk_size"},
      {"/api/config/tools", R"({"knowledge": {"top_k": 1.5}})", 422, "top_k"},
      {"/api/config/tools", R"({"web": {"search": {"max_results": 0}}})", 400,
       "web.search.max_results"},
      {"/api/config/mcp-servers/x", R"({"tool_timeout": 0})", 400, "tool_timeout"},
      {"/api/config/mcp-servers/x", R"({"type": "carrier-pigeon"})", 422, "type"},
      {"/api/config/mcp-servers/x", R"({"args": "not a list"})", 422, "args"},
  };
  for (const auto& c : cases) {
    RawResponse res = call("PUT", c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.body << ": " << res.body;
    EXPECT_NE(res.body.find(c.field), std::string::npos) << res.body;
    EXPECT_EQ(file_text(), before) << c.body;
  }
}

TEST_F(SettingsRoutes, ChannelsNeedTheirRequiredFieldsAndReachTheRunningManager) {
  start(/*with_channels=*/true);
  json::Object list = get_json("/api/config/channels");
  ASSERT_GE(list.at("channels").as_array().size(), 6u);
  EXPECT_EQ(list.at("channels").at(1).at("name"), "dingtalk");
  EXPECT_EQ(list.at("channels").at(1).at("config"), (json::Object{{"enabled", false}}));

  // Enabling without a required field: refused, nothing stored.
  put_json("/api/config/channels/dingtalk", R"({"clientId": "id-1", "allowFrom": ["*"]})");
  std::string before = file_text();
  json::Object refused =
      put_json("/api/config/channels/dingtalk", R"({"enabled": true, "client_secret": "  "})", 400);
  EXPECT_EQ(refused.at("detail"), "无法启用 钉钉：缺少必填项 client_secret");
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(put_json("/api/config/channels/smoke-signals", "{}", 404).at("detail"),
            "Unknown channel 'smoke-signals'");

  // camelCase keys are stored in snake_case; a non-empty spelling beats an empty one.
  put_json("/api/config/channels/qq",
           R"({"appId": "q1", "allowFrom": ["7"], "allow_from": [], "secret": "qq-secret-77"})");
  config::Config stored = saved();
  const json::Object& qq = stored.channels.extra.at("qq").as_object();
  EXPECT_EQ(qq.at("app_id"), "q1");
  EXPECT_EQ(qq.at("allow_from"), (json::Array{"7"}));
  EXPECT_FALSE(qq.contains("appId"));

  // Telegram's settings reach the running channel: started when enabled, re-configured in
  // place, stopped when disabled.
  EXPECT_EQ(manager_->get_channel("telegram"), nullptr);
  json::Object on = put_json("/api/config/channels/telegram",
                             R"({"enabled": true, "token": "123:tg-secret-token",
                                 "allow_from": ["42"]})");
  EXPECT_EQ(on.at("config").at("token"), "****oken");
  auto* running = dynamic_cast<RecordingChannel*>(manager_->get_channel("telegram"));
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->section.at("token"), "123:tg-secret-token");
  put_json("/api/config/channels/telegram", R"({"token": "****oken", "allow_from": ["42", "43"]})");
  ASSERT_EQ(manager_->get_channel("telegram"), running) << "the running channel took them";
  EXPECT_EQ(running->section.at("allow_from"), (json::Array{"42", "43"}));
  EXPECT_EQ(running->section.at("token"), "123:tg-secret-token") << "masked token kept";
  put_json("/api/config/channels/telegram", R"({"enabled": false})");
  EXPECT_EQ(manager_->get_channel("telegram"), nullptr);
}

// A settings file that does not load is never replaced from the settings pages.
TEST_F(SettingsRoutes, ABrokenFileIsNeverOverwritten) {
  start();
  std::string broken = R"({"agents": {"defaults": {"model": "mine"}}, "providers": )";
  util::write_file_atomic(home_.config_path(), broken, 0600);
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/config/agent", R"({"model": "x"})"},
           {"/api/config/channels/qq", R"({"app_id": "x"})"},
           {"/api/config/providers/openai", R"({"api_key": "x"})"}}) {
    RawResponse res = call("PUT", target, body);
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_NE(res.body.find("cannot be read"), std::string::npos) << res.body;
  }
  RawResponse del = call("DELETE", "/api/config/mcp-servers/x");
  EXPECT_EQ(del.status, 500) << del.body;
  EXPECT_EQ(util::read_file(home_.config_path()), broken);
  for (const auto& entry : fs::directory_iterator(home_.config_path().parent_path()))
    EXPECT_EQ(entry.path().filename().string().find("corrupt"), std::string::npos);
}

TEST_F(SettingsRoutes, McpServersAndTheInspectionThatStartsCommands) {
  start();
  EXPECT_EQ(put_json("/api/config/mcp-servers/%20%20", "{}", 400).at("detail"),
            "Server name cannot be empty");
  EXPECT_EQ(call("DELETE", "/api/config/mcp-servers/%20").status, 400);
  EXPECT_EQ(json::parse(call("DELETE", "/api/config/mcp-servers/ghost").body).at("detail"),
            "MCP server 'ghost' not found");

  // A server whose command leaves a mark when it is started.
  fs::path mark = home_.root() / "started";
  std::string body = R"({"type": "stdio", "command": "/bin/sh", "args": ["-c", "touch )" +
                     mark.string() + R"("], "notes": null})";
  json::Object made = put_json("/api/config/mcp-servers/%20Marker%20", body);
  EXPECT_EQ(made.at("server_name"), "Marker");
  EXPECT_EQ(made.at("server").at("notes"), "");
  EXPECT_EQ(made.at("server").at("enabled_tools"), (json::Array{"*"}));

  // Changing a command from another origin is refused; reading the settings starts nothing.
  Headers foreign = {{"Origin", "http://evil.example"}};
  EXPECT_EQ(
      call("PUT", "/api/config/mcp-servers/Marker", R"({"command": "/bin/true"})", foreign).status,
      403);
  get_json("/api/config");
  get_json("/api/config/channels");
  EXPECT_FALSE(fs::exists(mark));

  // The inspection starts commands: only for this server's own pages.
  EXPECT_EQ(call("GET", "/api/config/mcp-tools", "", foreign).status, 403);
  EXPECT_EQ(call("GET", "/api/config/mcp-tools", "", {{"Sec-Fetch-Site", "cross-site"}}).status,
            403);
  EXPECT_EQ(call("GET", "/api/config/mcp%2Dtools", "", foreign).status, 403);
  EXPECT_FALSE(fs::exists(mark));
  json::Object probe = get_json("/api/config/mcp-tools");
  EXPECT_TRUE(fs::exists(mark));
  EXPECT_EQ(probe.at("servers").at("Marker").at("status"), "error");

  json::Object gone =
      json::parse(call("DELETE", "/api/config/mcp-servers/Marker").body).as_object();
  EXPECT_EQ(gone.at("success"), true);
  EXPECT_FALSE(saved().tools.mcp_servers.contains("Marker"));
}

}  // namespace
}  // namespace corvane::server
