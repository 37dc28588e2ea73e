/*
 * Checks the conversion between JSON documents and the Config tree in both directions, along with
 * the name lookups and the ordered map the tree is built on. Reading takes snake_case or camelCase
 * keys, fills absent fields with defaults and throws ConfigError for a value that does not fit;
 * writing emits camelCase in a fixed order. Many tests therefore go from JSON to Config and back,
 * then compare either the trees or their compact dumps, which also reveal key order. The tests
 * work in memory, share no state and can run in any order.
 */
#include "corvane/config/schema.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvane/json/json.hpp"

namespace corvane::config {
namespace {

// The message of the ConfigError thrown for `document`, or "" when it is accepted.
std::string rejection(std::string_view document) {
  try {
    config_from_json(json::parse(document));
  } catch (const ConfigError& e) {
    // Returned as a std::string, so the text is copied before the exception object goes away.
    return e.what();
  }
  // An empty message cannot start with any of the expected paths, so a document accepted by
  // mistake fails the rejection test.
  return "";
}

// Each underscore goes and the letter after it becomes upper case, even when that letter is the
// whole last word: interval_s gives intervalS. A name without underscores stays as it is.
TEST(CamelCase, FollowsTheKeySpellingRule) {
  struct Case {
    const char* snake;
    const char* camel;
  };
  const Case cases[] = {
      {"max_tokens", "maxTokens"},
      {"interval_s", "intervalS"},
      {"top_k", "topK"},
      {"rerank_top_n", "rerankTopN"},
      {"workspace", "workspace"},
      {"approval_timeout_s", "approvalTimeoutS"},
      {"mcp_servers", "mcpServers"},
      {"cleanup_interval_hours", "cleanupIntervalHours"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(camel_case(c.snake), c.camel) << c.snake;
}

// The order is part of the contract, since the provider section is written in it. Adding a
// provider means updating this list at the matching place.
TEST(ProviderNames, AreTheThirteenInDeclarationOrder) {
  const std::vector<std::string> expected = {
      "custom", "anthropic", "openai",   "openrouter", "deepseek", "zhipu",      "dashscope",
      "ollama", "gemini",    "moonshot", "minimax",    "mimo",     "siliconflow"};
  EXPECT_EQ(provider_names(), expected);
  // Provider entries are written in the same order.
  json::Value doc = config_to_json(Config{});
  std::vector<std::string> written;
  for (const auto& kv : doc.at("providers").as_object()) written.emplace_back(kv.key());
  EXPECT_EQ(written, expected);
}

// Builds an object that gives every key the same body: keys a and b with body 1 give
// {"a":1,"b":1}. The body is inserted as raw JSON, and an empty key list gives {}.
std::string repeated(const std::vector<std::string>& keys, const std::string& body) {
  std::string out = "{";
  // The comma goes before each key except the first, so none is left trailing.
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? ",\"" : "\"") + keys[i] + "\":" + body;
  return out + "}";
}

// A changed default, a renamed key or a moved field fails here. Unset optional values are written
// as null instead of being left out, so a saved file shows each setting that can be filled in.
TEST(ConfigToJson, DefaultTreeWritesEveryDefaultInOrder) {
  // apiKey defaults to an empty string but apiBase to null: the first is a plain string, the
  // second an optional one. Reading treats them differently too, as null is refused for apiKey.
  const std::string capability =
      R"({"enabled":false,"provider":"","apiKey":"","apiBase":null,"model":"","extraHeaders":null})";
  const std::string provider =
      R"({"apiKey":"","apiBase":null,"extraHeaders":null,"defaultModel":null})";
  // Parsed and dumped again before the comparison, so numbers such as 120.0 need not be spelled
  // here the way the writer prints them.
  const std::string expected =
      R"({"agents":{"defaults":{"workspace":"~/.corvane/workspace",)"
      R"("model":"anthropic/claude-opus-4-5","provider":"auto","maxTokens":8192,)"
      R"("contextWindowTokens":65536,"temperature":0.1,"maxToolIterations":40,)"
      R"("reasoningEffort":null,"providerIdleTimeout":120.0,"providerCallTimeout":600.0,)"
      R"("providerMaxResponseBytes":67108864}},)"
      R"("channels":{"sendProgress":true,"sendToolHints":false},)"
      R"("creative":)" +
      repeated({"image", "music", "musicCover", "voiceClone", "tts", "voiceDesign", "video"},
               capability) +
      R"(,"providers":)" + repeated(provider_names(), provider) +
      R"(,"gateway":{"host":"0.0.0.0","port":18790,"heartbeat":{"enabled":true,"intervalS":1800}},)"
      R"("tools":{"web":{"proxy":null,"search":{"provider":"brave","apiKey":"","baseUrl":"",)"
      R"("maxResults":5}},"exec":{"timeout":60,"pathAppend":"","confirmHighRisk":true,)"
      R"("approvalTimeoutS":300},"uploads":{"maxFileMb":50,"maxTotalMb":1024,"retentionDays":30,)"
      R"("cleanupIntervalHours":12},"knowledge":{"vectorBackend":"qdrant","chunkSize":900,)"
      R"("chunkOverlap":120,"topK":6,"embeddingModel":"","embeddingApiKey":"",)"
      R"("embeddingApiBase":null,"rerankModel":"","rerankApiKey":"","rerankApiBase":null,)"
      R"("rerankTopN":12},"auditEnabled":true,"restrictToWorkspace":false,"mcpServers":{}},)"
      R"("templates":{"response":null,"memorySystem":null,"memoryPrompt":null},)"
      R"("skills":{"disabled":[]}})";
  // Compact dumps of insertion-ordered objects are equal only when the key order is equal too.
  EXPECT_EQ(json::dump_compact(config_to_json(Config{})),
            json::dump_compact(json::parse(expected)));
  // default_config(false) must produce the same tree as a plain Config{}.
  EXPECT_EQ(config_to_json(default_config(false)), json::parse(expected));
}

TEST(ConfigFromJson, SnakeCaseCredentialIsReadAndWrittenBackAsCamelCase) {
  Config cfg = config_from_json(json::parse(R"({"providers": {"openai": {"api_key": "sk-1"}}})"));
  Config expected;
  expected.providers.openai.api_key = "sk-1";
  // Compares the whole tree, so the key must have set this one field and nothing else.
  EXPECT_EQ(cfg, expected);

  json::Value written = config_to_json(cfg);
  const json::Object& openai = written.at("providers").at("openai").as_object();
  EXPECT_EQ(openai.at("apiKey"), "sk-1");
  // Just one spelling may be written. With both in the file, a later edit to the snake_case entry
  // would be ignored.
  EXPECT_FALSE(openai.contains("api_key"));
}

TEST(ConfigFromJson, CamelCaseWinsWhenBothSpellingsArePresent) {
  // Whatever the order of the two keys in the section, the camelCase value is taken.
  Config a = config_from_json(json::parse(
      R"({"providers": {"openai": {"apiKey": "camel", "api_key": "snake"}},
          "agents": {"defaults": {"max_tokens": 1, "maxTokens": 2}},
          "gateway": {"heartbeat": {"interval_s": 7, "intervalS": 9}}})"));
  // The camelCase key comes first in openai but second in the other two sections, so neither
  // "first wins" nor "last wins" could pass all three checks.
  EXPECT_EQ(a.providers.openai.api_key, "camel");
  EXPECT_EQ(a.agents.defaults.max_tokens, 2);
  EXPECT_EQ(a.gateway.heartbeat.interval_s, 9);
  // The losing spelling is ignored entirely, even when its value would not be valid.
  Config b = config_from_json(
      json::parse(R"({"providers": {"openai": {"api_key": null, "apiKey": "camel"}}})"));
  // A null for this field is normally an error; here it is never looked at.
  EXPECT_EQ(b.providers.openai.api_key, "camel");
}

// Server names are map keys chosen by the user, so the spelling rule does not apply to them.
// Fields left out of an entry take the defaults of MCPServerConfig.
TEST(ConfigFromJson, McpServerNamesAreKeptAndEntriesGetDefaults) {
  Config cfg = config_from_json(json::parse(R"({"tools": {"mcpServers": {
      "My-Server": {"type": "streamableHttp", "url": "http://127.0.0.1:9/mcp"},
      "alpha": {"command": "run", "args": ["-x"], "env": {"B": "2", "A": "1"}}}}})"));
  ASSERT_EQ(cfg.tools.mcp_servers.size(), 2u);
  // find returns a pointer into the map, or null when the name is missing, so it is checked before
  // use.
  const MCPServerConfig* server = cfg.tools.mcp_servers.find("My-Server");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->type, "streamableHttp");
  EXPECT_EQ(server->url, "http://127.0.0.1:9/mcp");
  EXPECT_EQ(server->enabled_tools, std::vector<std::string>{"*"});
  EXPECT_EQ(server->tool_timeout, 30);
  EXPECT_TRUE(server->enabled);

  // My-Server precedes alpha, and B precedes A in env. Sorting the names would reverse both the
  // server order and the env order, so these checks show that the given order is kept.
  json::Value written = config_to_json(cfg);
  const json::Object& servers = written.at("tools").at("mcpServers").as_object();
  // Names and their order as given; the env map keeps its own key order too.
  EXPECT_EQ(servers.begin()->key(), "My-Server");
  EXPECT_EQ(json::dump_compact(servers.at("alpha").at("env")), R"({"B":"2","A":"1"})");
  EXPECT_EQ(servers.at("My-Server").at("enabledTools"), json::parse(R"(["*"])"));
  EXPECT_EQ(servers.at("My-Server").at("toolTimeout"), 30);
}

TEST(ConfigFromJson, ChannelObjectsAreKeptUnchanged) {
  // Already in compact form, so it can be compared directly with a compact dump. The inner key x_y
  // shows that the spelling rule stops at the channel's own object.
  const char* telegram =
      R"({"enabled":true,"token":"123:abc","allowFrom":["*"],"nested":{"x_y":[1,2.5,null]}})";
  Config cfg =
      config_from_json(json::parse(std::string(R"({"channels": {"telegram": )") + telegram +
                                   R"(, "send_progress": false, "mail": {"b": 1}}})"));
  EXPECT_FALSE(cfg.channels.send_progress);  // snake spelling is a field, not a channel
  // Only telegram and mail count as channels; send_progress, standing between them in the input,
  // was taken as a field.
  EXPECT_EQ(cfg.channels.extra.size(), 2u);
  EXPECT_EQ(json::dump_compact(cfg.channels.extra.at("telegram")), telegram);

  // Written back after the two flags, unchanged and in the given order.
  json::Value written = config_to_json(cfg);
  EXPECT_EQ(json::dump_compact(written.at("channels")),
            std::string(R"({"sendProgress":false,"sendToolHints":false,"telegram":)") + telegram +
                R"(,"mail":{"b":1}})");
  EXPECT_EQ(config_from_json(written), cfg);
}

// Each row pairs a document with a check on the resulting tree. Null is accepted for optional
// fields such as reasoningEffort, apiBase and an MCP server's type, and leaves them unset. Unknown
// names below the top level are dropped, among them the provider azure_openai.
TEST(ConfigFromJson, AcceptsValidConfigs) {
  struct Case {
    const char* document;
    std::function<bool(const Config&)> holds;
  };
  const Case cases[] = {
      {R"({})", [](const Config& c) { return c == Config{}; }},
      {R"({"agents": {"defaults": {"reasoningEffort": null}}})",
       [](const Config& c) { return !c.agents.defaults.reasoning_effort; }},
      {R"({"agents": {"defaults": {"reasoningEffort": "high"}}})",
       [](const Config& c) { return c.agents.defaults.reasoning_effort == "high"; }},
      // An integral real fits an integer field; an integer fits a real field.
      {R"({"agents": {"defaults": {"maxTokens": 5.0, "temperature": 1}}})",
       [](const Config& c) {
         // 5.0 has no fractional part and becomes 5, while 5.5 is refused in the next test.
         return c.agents.defaults.max_tokens == 5 && c.agents.defaults.temperature == 1.0;
       }},
      // Unknown keys inside sections (including obsolete ones) are dropped.
      {R"({"agents": {"defaults": {"memoryWindow": 50, "model": "m"}},
           "tools": {"bogus": 1, "auditEnabled": false}})",
       [](const Config& c) { return c.agents.defaults.model == "m" && !c.tools.audit_enabled; }},
      {R"({"providers": {"azure_openai": {"apiKey": "k"}, "gemini": {"apiKey": "g"}}})",
       [](const Config& c) { return c.providers.gemini.api_key == "g"; }},
      {R"({"tools": {"mcpServers": {"s": {"type": null}, "t": {"type": "sse"}}}})",
       [](const Config& c) {
         return !c.tools.mcp_servers.at("s").type && c.tools.mcp_servers.at("t").type == "sse";
       }},
      {R"({"creative": {"voiceClone": {"extraHeaders": {"X-A": "1"}, "apiBase": null}}})",
       [](const Config& c) {
         return c.creative.voice_clone.extra_headers == StringMap{{"X-A", "1"}};
       }},
      {R"({"skills": {"disabled": ["a", "b"]}, "templates": {"memory_prompt": "p"}})",
       [](const Config& c) {
         return c.skills.disabled == std::vector<std::string>{"a", "b"} &&
                c.templates.memory_prompt == "p";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    Config cfg;
    // Stops on an exception, since the check below would otherwise judge an untouched default
    // tree. cfg is declared outside because the macro runs its statement in a scope of its own.
    ASSERT_NO_THROW(cfg = config_from_json(json::parse(c.document)));
    EXPECT_TRUE(c.holds(cfg));
  }
}

// One bad value refuses the whole document; no partly filled Config comes back. The message begins
// with the path to the value in the spelling the user wrote, api_key or apiKey, so it can be found
// in the file. List items get an index, as in args[1].
TEST(ConfigFromJson, RejectsTheWholeConfigNamingTheField) {
  struct Case {
    const char* document;
    const char* path;  // the message starts with this
  };
  // An unknown key is an error only at the top level. The maxTokens rows refuse text, a fraction,
  // a boolean and numbers out of range: 1e30 is a whole number but far too large, and
  // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer. When the root is not an
  // object there is no path to name, so "configuration:" stands in for it.
  const Case cases[] = {
      {R"({"providers": {"openai": {"apiKey": null}}})", "providers.openai.apiKey: null"},
      {R"({"providers": {"openai": {"api_key": 5}}})", "providers.openai.api_key:"},
      {R"({"bogus": {}, "agents": {}})", "bogus: unknown key"},
      {R"({"agents": {"defaults": {"maxTokens": "8192"}}})", "agents.defaults.maxTokens:"},
      {R"({"agents": {"defaults": {"maxTokens": 5.5}}})", "agents.defaults.maxTokens:"},
      {R"({"agents": {"defaults": {"maxTokens": true}}})", "agents.defaults.maxTokens:"},
      {R"({"agents": {"defaults": {"maxTokens": 1e30}}})", "agents.defaults.maxTokens:"},
      {R"({"agents": {"defaults": {"maxTokens": 18446744073709551615}}})",
       "agents.defaults.maxTokens:"},
      {R"({"agents": {"defaults": {"temperature": "0.5"}}})", "agents.defaults.temperature:"},
      {R"({"agents": {"defaults": {"model": null}}})", "agents.defaults.model: null"},
      {R"({"agents": {"defaults": []}})", "agents.defaults:"},
      {R"({"channels": {"sendProgress": 1}})", "channels.sendProgress:"},
      {R"({"channels": null})", "channels: null"},
      {R"({"gateway": "x"})", "gateway:"},
      {R"({"tools": {"mcpServers": {"Srv": {"type": "websocket"}}}})",
       "tools.mcpServers.Srv.type:"},
      {R"({"tools": {"mcpServers": {"Srv": {"args": ["ok", 1]}}}})",
       "tools.mcpServers.Srv.args[1]:"},
      {R"({"tools": {"mcpServers": {"Srv": {"env": {"A": null}}}}})",
       "tools.mcpServers.Srv.env.A: null"},
      {R"({"tools": {"mcpServers": []}})", "tools.mcpServers:"},
      {R"({"providers": {"custom": {"extraHeaders": {"X": 1}}}})",
       "providers.custom.extraHeaders.X:"},
      {R"({"skills": {"disabled": "a"}})", "skills.disabled:"},
      {R"([1, 2])", "configuration:"},
      {R"("text")", "configuration:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    std::string message = rejection(c.document);
    EXPECT_EQ(message.rfind(c.path, 0), 0u) << message;
  }
}

// Sets values that differ from the defaults in each top-level section. A field that the writer
// forgets or the reader ignores would fall back to its default and make the trees unequal.
TEST(ConfigFromJson, NonDefaultTreeSurvivesARoundTrip) {
  Config cfg;
  cfg.agents.defaults.workspace = "/srv/ws";
  cfg.agents.defaults.temperature = 0.7;
  cfg.agents.defaults.reasoning_effort = "low";
  cfg.channels.send_tool_hints = true;
  cfg.channels.extra["slack"] = json::parse(R"({"botToken": "x", "mode": "socket"})");
  cfg.creative.music_cover.enabled = true;
  cfg.creative.music_cover.extra_headers = StringMap{{"Z", "1"}, {"A", "2"}};
  cfg.providers.siliconflow.api_base = "http://127.0.0.1:8080/v1";
  cfg.providers.siliconflow.default_model = "qwen";
  cfg.gateway.heartbeat.interval_s = 60;
  cfg.tools.web.proxy = "http://127.0.0.1:3128";
  cfg.tools.knowledge.rerank_api_base = "http://127.0.0.1:1";
  cfg.tools.restrict_to_workspace = true;
  MCPServerConfig server;
  server.type = "stdio";
  server.command = "npx";
  server.args = {"-y", "srv"};
  server.env = StringMap{{"TOKEN", "t"}};
  // Empty differs from the default of ["*"]. It has to be written as an empty list: if it were
  // left out, reading would bring the "*" back.
  server.enabled_tools = {};
  cfg.tools.mcp_servers.insert_or_assign("Files", server);
  cfg.templates.response = "中文模板";
  cfg.skills.disabled = {"weather"};

  json::Value doc = config_to_json(cfg);
  EXPECT_EQ(config_from_json(doc), cfg);
  // Through text as well (the real path to disk and back).
  EXPECT_EQ(config_from_json(json::parse(json::dump_pretty(doc))), cfg);
}

// find returns the address of the field inside the Config, not a copy, so the pointer is valid
// only as long as that Config is. An unknown or empty name gives null.
TEST(ConfigLookup, ProvidersAndCapabilitiesByName) {
  Config cfg;
  EXPECT_EQ(cfg.providers.find("openai"), &cfg.providers.openai);
  EXPECT_EQ(cfg.providers.find("siliconflow"), &cfg.providers.siliconflow);
  EXPECT_EQ(cfg.providers.find("azure_openai"), nullptr);
  EXPECT_EQ(cfg.providers.find(""), nullptr);
  // A const Config needs its own check, because the lookup must work there as well.
  const Config& const_cfg = cfg;
  EXPECT_EQ(const_cfg.providers.find("custom"), &cfg.providers.custom);
  // Ties the name list to the lookup: a provider added to one but not the other fails here.
  for (const auto& name : provider_names()) EXPECT_NE(cfg.providers.find(name), nullptr) << name;

  // Capabilities are found under the snake_case and the camelCase name alike, but the match is
  // case-sensitive, so voiceclone finds nothing.
  EXPECT_EQ(cfg.creative.find("voice_clone"), &cfg.creative.voice_clone);
  EXPECT_EQ(cfg.creative.find("voiceClone"), &cfg.creative.voice_clone);
  EXPECT_EQ(cfg.creative.find("video"), &cfg.creative.video);
  EXPECT_EQ(cfg.creative.find("voiceclone"), nullptr);
}

// Traced through the calls: b=1, then b=1 a=2, then b=3 a=2. Assigning to an existing key changes
// its value but not its position, so updating an entry does not reorder a saved file.
TEST(OrderedMapTest, KeepsInsertionOrderAndReplacesInPlace) {
  StringMap m;
  m["b"] = "1";
  m.insert_or_assign("a", "2");
  m.insert_or_assign("b", "3");  // replaced where it stands
  std::vector<std::pair<std::string, std::string>> items(m.begin(), m.end());
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"b", "3"}, {"a", "2"}}));
  EXPECT_TRUE(m.erase("b"));
  // The second erase finds nothing and reports that by returning false, not by throwing.
  EXPECT_FALSE(m.erase("b"));
  EXPECT_EQ(m.size(), 1u);
  EXPECT_THROW(m.at("zz"), std::out_of_range);
  // The key is the same and only the value differs, so equality must look at values too.
  EXPECT_NE(m, (StringMap{{"a", "x"}}));
  EXPECT_EQ(m, (StringMap{{"a", "2"}}));
}

}  // namespace
}  // namespace corvane::config
