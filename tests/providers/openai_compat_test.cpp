// The OpenAI-compatible provider against the scriptable fake on 127.0.0.1: request bodies and
// headers as the fake recorded them, reply parsing, the XML tool-call fallback, error texts,
// and the retry policy end to end.
#include "corvane/providers/openai_compat.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "corvane/log/log.hpp"
#include "corvane/providers/registry.hpp"
#include "provider_test_support.hpp"
#include "support/fake_openai.hpp"

namespace corvane::providers {
namespace {

using testing::FakeOpenAIServer;
using testing::RecordedRequest;
using namespace std::chrono_literals;

json::Array msgs(std::string_view text) { return json::parse(text).as_array(); }

// One user message is all that most calls below need. Tests pass copies of it, so a case that
// rewrites its messages cannot affect the next one.
const json::Array kHello = json::Array{json::Object{{"role", "user"}, {"content", "hi"}}};

// Fixture that runs the provider and the fake server on one io_context and one thread, so neither
// moves unless a test drives ctx. The context is declared first because the fake is built from its
// executor, and members are destroyed in reverse order. GoogleTest builds a new fixture object for
// each test, so scripts and recorded requests do not carry over.
class OpenAICompatTest : public ::testing::Test {
 protected:
  boost::asio::io_context ctx;
  FakeOpenAIServer fake{ctx.get_executor()};

  void SetUp() override { fake.start(); }
  // Stopping is a coroutine, so it must be run to its end on ctx here, while both the context and
  // the fake still exist.
  void TearDown() override { async::run_until_complete(ctx, fake.stop()); }

  // Builds a provider aimed at the fake. A row name copies that registry entry into the spec;
  // nullopt leaves the provider without one. The lookup result is dereferenced directly, so the
  // name must exist in the registry.
  std::unique_ptr<OpenAICompatProvider> provider(std::optional<std::string> row,
                                                 std::string default_model = "default",
                                                 std::optional<std::string> key = "sk-test",
                                                 HeaderList headers = {}) {
    std::optional<ProviderSpec> spec;
    if (row) spec = *find_by_name(*row);
    return std::make_unique<OpenAICompatProvider>(ctx.get_executor(), key, fake.base_url(),
                                                  default_model, std::move(headers), spec);
  }

  // Turns the coroutine call into a blocking one. Running ctx serves both sides, the client's
  // request and the fake's answer, so no second thread is needed.
  LLMResponse chat(LLMProvider& p, json::Array messages, ChatOptions options = {}) {
    return async::run_until_complete(ctx, p.chat(std::move(messages), std::move(options)));
  }

  // The body of the only request sent for one call with a plain text reply.
  json::Object sent_body(LLMProvider& p, json::Array messages, ChatOptions options) {
    // Forget earlier requests first. RequestBodies sends one request per case through the same
    // fake, and the count below must cover this call alone.
    fake.clear_requests();
    fake.push(json::Value("ok"));
    LLMResponse r = chat(p, std::move(messages), std::move(options));
    EXPECT_EQ(r.finish_reason, "stop") << r.content.value_or("");
    auto requests = fake.requests();
    EXPECT_EQ(requests.size(), 1u);
    // ASSERT macros need a void function, so this helper records failures with EXPECT and returns
    // an empty object by hand when there is nothing to index.
    if (requests.empty() || !requests[0].body.is_object()) return {};
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    return requests[0].body.as_object();
  }

  // The reply to a hand-made completion document.
  LLMResponse reply_to(const json::Value& document) {
    // Under "body" the document goes out as the reply itself, so a case controls every field of
    // the completion, including the ones it leaves out.
    fake.push(json::Object{{"body", document}});
    auto p = provider(std::nullopt);
    return chat(*p, kHello);
  }
};

// Two tools, not one, so that the cache marker cases can tell "the last tool" from "all tools".
const json::Array kTools = json::parse(R"([
  {"type": "function", "function": {"name": "read_file", "parameters": {"type": "object"}}},
  {"type": "function", "function": {"name": "write_file", "parameters": {"type": "object"}}}
])")
                               .as_array();

// One row of the request table. setup edits the messages and options before the call and may be
// null; check receives the JSON body that the fake recorded, so it sees what went over the wire
// and not the provider's inner state.
struct BodyCase {
  const char* what;
  std::optional<std::string> row;
  std::string default_model;
  std::function<void(json::Array&, ChatOptions&)> setup;
  std::function<void(const json::Object&)> check;
};

// Table test of how a call is turned into a request body. Near the end of the table, the model
// name rows differ in whose prefix is removed: a deepseek row turns "deepseek/deepseek-chat" into
// "deepseek-chat" but sends "other/deepseek-chat" whole, since that prefix is not its own. The two
// moonshot rows ask for temperature 0.1, and only kimi-k2.5 has it replaced, by 1.0.
TEST_F(OpenAICompatTest, RequestBodies) {
  const std::vector<BodyCase> cases = {
      {"plain request: fields in order, tool fields absent", std::nullopt, "some/model",
       [](json::Array&, ChatOptions& o) {
         o.max_tokens = 321;
         o.temperature = 0.25;
         o.tool_choice = json::Value("required");  // ignored without tools
       },
       [](const json::Object& b) {
         // Comparing the full key list checks three things at once: the order of the fields, that
         // tool_choice was left out although the options set it, and that no other field slipped
         // in.
         std::vector<std::string> keys;
         for (const auto& kv : b) keys.emplace_back(kv.key());
         EXPECT_EQ(keys,
                   (std::vector<std::string>{"model", "messages", "max_tokens", "temperature"}));
         EXPECT_EQ(b.at("model"), "some/model");  // no row: sent whole
         EXPECT_EQ(b.at("max_tokens"), 321);
         EXPECT_EQ(b.at("temperature").as_double(), 0.25);
       }},
      {"max_tokens raised to 1", std::nullopt, "m",
       [](json::Array&, ChatOptions& o) { o.max_tokens = 0; },
       [](const json::Object& b) { EXPECT_EQ(b.at("max_tokens"), 1); }},
      {"tools without a choice get auto", std::nullopt, "m",
       [](json::Array&, ChatOptions& o) { o.tools = kTools; },
       [](const json::Object& b) {
         EXPECT_EQ(b.at("tools"), kTools);
         EXPECT_EQ(b.at("tool_choice"), "auto");
       }},
      {"tools with a named function choice", std::nullopt, "m",
       [](json::Array&, ChatOptions& o) {
         o.tools = kTools;
         o.tool_choice = json::parse(R"({"type":"function","function":{"name":"read_file"}})");
       },
       [](const json::Object& b) {
         EXPECT_EQ(b.at("tool_choice"),
                   json::parse(R"({"type":"function","function":{"name":"read_file"}})"));
       }},
      {"empty tool list sends no tools", std::nullopt, "m",
       [](json::Array&, ChatOptions& o) { o.tools = json::Array(); },
       [](const json::Object& b) {
         // A tool list that is present but empty counts as no tools, so the default choice "auto"
         // must not appear either.
         EXPECT_FALSE(b.contains("tools"));
         EXPECT_FALSE(b.contains("tool_choice"));
       }},
      {"reasoning effort only when non-empty", std::nullopt, "m",
       [](json::Array&, ChatOptions& o) { o.reasoning_effort = ""; },
       [](const json::Object& b) { EXPECT_FALSE(b.contains("reasoning_effort")); }},
      {"reasoning effort sent", std::nullopt, "m",
       [](json::Array&, ChatOptions& o) { o.reasoning_effort = "high"; },
       [](const json::Object& b) { EXPECT_EQ(b.at("reasoning_effort"), "high"); }},
      {"message keys whitelisted, empty contents sanitised", std::nullopt, "m",
       [](json::Array& m, ChatOptions&) {
         // One history that holds each kind of message, with extra keys at two depths: beside the
         // role (timestamp, attachments, extra, thinking_blocks) and inside a content block
         // (_meta).
         m = msgs(R"([
           {"role": "system", "content": "sys", "timestamp": "2024-01-01T00:00:00"},
           {"role": "user", "content": "", "attachments": [{"id": "a"}]},
           {"role": "user", "content": [
              {"type": "text", "text": "look"},
              {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"},
               "_meta": {"path": "/tmp/x.png"}}]},
           {"role": "assistant", "content": "", "reasoning_content": "why",
            "thinking_blocks": [{"type": "thinking"}],
            "tool_calls": [{"id": "c1", "type": "function",
                            "function": {"name": "f", "arguments": "{}"}}]},
           {"role": "tool", "tool_call_id": "c1", "name": "f", "content": "done", "extra": 1}
         ])");
       },
       [](const json::Object& b) {
         // What is left after cleaning. The extra keys are gone at both depths, while
         // reasoning_content stays. Empty content is handled by role: the user message gets the
         // text "(empty)", but the assistant message that carries tool calls gets null. Messages
         // keep their number and order, and the two user messages in a row are not merged.
         EXPECT_EQ(b.at("messages"), json::parse(R"j([
           {"role": "system", "content": "sys"},
           {"role": "user", "content": "(empty)"},
           {"role": "user", "content": [
              {"type": "text", "text": "look"},
              {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}]},
           {"role": "assistant", "content": null, "reasoning_content": "why",
            "tool_calls": [{"id": "c1", "type": "function",
                            "function": {"name": "f", "arguments": "{}"}}]},
           {"role": "tool", "tool_call_id": "c1", "name": "f", "content": "done"}
         ])j"));
       }},
      {"openrouter claude: cache markers on system and last tool, model whole", "openrouter",
       "anthropic/claude-sonnet-4-5",
       [](json::Array& m, ChatOptions& o) {
         m = msgs(R"([{"role": "system", "content": "be brief"},
                      {"role": "user", "content": "hi"}])");
         o.tools = kTools;
       },
       [](const json::Object& b) {
         EXPECT_EQ(b.at("model"), "anthropic/claude-sonnet-4-5");
         // The marker needs a content block to sit on, so the plain string "be brief" is rewritten
         // as a list with one text block. The user message below must stay a plain string.
         EXPECT_EQ(b.at("messages").at(0), json::parse(R"({"role": "system", "content": [
           {"type": "text", "text": "be brief", "cache_control": {"type": "ephemeral"}}]})"));
         EXPECT_EQ(b.at("messages").at(1), json::parse(R"({"role": "user", "content": "hi"})"));
         // Only the last tool carries the marker; the first must go out unchanged.
         EXPECT_FALSE(b.at("tools").at(0).as_object().contains("cache_control"));
         EXPECT_EQ(b.at("tools").at(1).at("cache_control"), json::parse(R"({"type":"ephemeral"})"));
       }},
      {"openrouter claude: list system content marks its last block", "openrouter",
       "anthropic/claude-sonnet-4-5",
       [](json::Array& m, ChatOptions&) {
         m = msgs(R"([{"role": "system", "content": [{"type": "text", "text": "a"},
                                                      {"type": "text", "text": "b"}]}])");
       },
       [](const json::Object& b) {
         // Content that is already a list keeps its shape. With blocks a and b, only b gets the
         // marker.
         EXPECT_EQ(b.at("messages").at(0).at("content"), json::parse(R"([
           {"type": "text", "text": "a"},
           {"type": "text", "text": "b", "cache_control": {"type": "ephemeral"}}])"));
       }},
      {"openrouter gpt: no cache markers", "openrouter", "openai/gpt-4o",
       [](json::Array& m, ChatOptions& o) {
         m = msgs(R"([{"role": "system", "content": "be brief"}])");
         o.tools = kTools;
       },
       [](const json::Object& b) {
         // Same gateway row as the two cases above, different model: the markers depend on the
         // model as well as the row. Without them the system content stays a string and the tools
         // equal the input exactly.
         EXPECT_EQ(b.at("model"), "openai/gpt-4o");
         EXPECT_EQ(b.at("messages").at(0).at("content"), "be brief");
         EXPECT_EQ(b.at("tools"), kTools);
       }},
      {"moonshot kimi-k2.5 forced temperature", "moonshot", "kimi-k2.5",
       [](json::Array&, ChatOptions& o) { o.temperature = 0.1; },
       [](const json::Object& b) { EXPECT_EQ(b.at("temperature").as_double(), 1.0); }},
      {"moonshot other model keeps temperature", "moonshot", "moonshot-v1-8k",
       [](json::Array&, ChatOptions& o) { o.temperature = 0.1; },
       [](const json::Object& b) { EXPECT_EQ(b.at("temperature").as_double(), 0.1); }},
      {"ollama strips the prefix", "ollama", "ollama/llama3.2", nullptr,
       [](const json::Object& b) { EXPECT_EQ(b.at("model"), "llama3.2"); }},
      {"own prefix removed on a non-gateway row", "deepseek", "deepseek/deepseek-chat", nullptr,
       [](const json::Object& b) { EXPECT_EQ(b.at("model"), "deepseek-chat"); }},
      {"foreign prefix kept on a non-gateway row", "deepseek", "other/deepseek-chat", nullptr,
       [](const json::Object& b) { EXPECT_EQ(b.at("model"), "other/deepseek-chat"); }},
      {"call model replaces the default", "openai", "gpt-4o",
       [](json::Array&, ChatOptions& o) { o.model = "openai/gpt-4.1"; },
       [](const json::Object& b) { EXPECT_EQ(b.at("model"), "gpt-4.1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = provider(c.row, c.default_model);
    // A fresh copy for each case, because setup may replace the messages entirely.
    json::Array messages = kHello;
    ChatOptions options;
    // Rows that only test the model name pass nullptr, and calling an empty std::function would
    // throw.
    if (c.setup) c.setup(messages, options);
    c.check(sent_body(*p, messages, options));
  }
}

// Eight messages with two assistant tool turns. The first turn has calls c1 and c2 and no
// reasoning_content; the second has call c3 and does have it. That field is the only difference
// that matters to the test below.
const char* kLegacyHistory = R"([
  {"role": "system", "content": "sys"},
  {"role": "user", "content": "list files"},
  {"role": "assistant", "content": "",
   "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "ls", "arguments": "{}"}},
                  {"id": "c2", "type": "function", "function": {"name": "ls", "arguments": "{}"}}]},
  {"role": "tool", "tool_call_id": "c1", "name": "ls", "content": "a"},
  {"role": "tool", "tool_call_id": "c2", "name": "ls", "content": "b"},
  {"role": "assistant", "content": "", "reasoning_content": "think",
   "tool_calls": [{"id": "c3", "type": "function", "function": {"name": "ls", "arguments": "{}"}}]},
  {"role": "tool", "tool_call_id": "c3", "name": "ls", "content": "c"},
  {"role": "user", "content": "thanks"}
])";

// For the thinking models, an assistant tool turn without reasoning_content is dropped together
// with the tool results that answer it. Leaving those results behind would orphan them, since
// their call ids would match nothing in the history. deepseek-chat is the control that keeps
// everything.
TEST_F(OpenAICompatTest, DeepSeekThinkingModelsDropLegacyToolTurns) {
  for (std::string model : {"deepseek-reasoner", "deepseek-v4", "deepseek-chat"}) {
    SCOPED_TRACE(model);
    // Declared inside the loop so that each model gets its own capture. The last model expects no
    // such warning, and the two before it do cause one.
    log::Capture logs;
    auto p = provider("deepseek", model);
    json::Object body = sent_body(*p, msgs(kLegacyHistory), {});
    std::vector<std::string> kept;
    for (const auto& m : body.at("messages").as_array()) {
      std::string id = json::get_string(m, "tool_call_id");
      // Reduces a message to a short label: "user" for one without a tool_call_id, "tool:c3" for a
      // tool result. The id shows which of the results survived.
      kept.push_back(json::get_string(m, "role") + (id.empty() ? "" : ":" + id));
    }
    bool thinking = model != "deepseek-chat";
    if (thinking) {
      // The dropped three are the first assistant turn and its results c1 and c2, so 8 - 3 = 5
      // messages remain. The warning must give the same count.
      EXPECT_EQ(kept, (std::vector<std::string>{"system", "user", "assistant", "tool:c3", "user"}));
      EXPECT_TRUE(logs.contains(
          "warning", "Dropped 3 legacy DeepSeek thinking message(s) without reasoning_content"));
    } else {
      EXPECT_EQ(kept.size(), 8u);
      EXPECT_FALSE(logs.contains("warning", "legacy DeepSeek"));
    }
  }
}

// Four calls over three providers: requests 0 and 1 come from a, request 2 from b and request 3
// from c. The index checks below rely on that order.
TEST_F(OpenAICompatTest, HeadersCredentialAndSessionAffinity) {
  auto a = provider(std::nullopt, "m", "sk-a", {{"X-Team", "blue"}});
  auto b = provider(std::nullopt, "m", std::nullopt);
  auto c = provider(std::nullopt, "m", "", {{"X-Session-Affinity", "mine"}});
  fake.set_script(json::Array{"1", "2", "3", "4"});
  chat(*a, kHello);
  chat(*a, kHello);
  chat(*b, kHello);
  chat(*c, kHello);
  auto requests = fake.requests();
  // ASSERT and not EXPECT, because the lines below index into the vector.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].headers.get("authorization"), "Bearer sk-a");
  EXPECT_EQ(requests[0].headers.get("x-team"), "blue");
  // A provider built without a key still sends an Authorization header, with a fixed placeholder
  // as its credential.
  EXPECT_EQ(requests[2].headers.get("authorization"), "Bearer no-key");
  EXPECT_EQ(requests[3].headers.get("authorization"), "Bearer no-key");

  std::string affinity = requests[0].headers.get("x-session-affinity").value_or("");
  // The generated value is 32 lower-case hex digits. It is tested by its form because it differs
  // from one provider object to the next.
  EXPECT_EQ(affinity.size(), 32u);
  EXPECT_EQ(affinity.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(requests[1].headers.get("x-session-affinity"), affinity);  // one value per object
  EXPECT_NE(requests[2].headers.get("x-session-affinity"), affinity);
  // get_all shows that the caller's own header takes the place of the generated one. With a plain
  // get, a second header of the same name could go unnoticed.
  EXPECT_EQ(requests[3].headers.get_all("x-session-affinity"), std::vector<std::string>{"mine"});
}

// Looks only at what the constructors settle. No request is sent, so these objects need no fake
// and the context is never run.
TEST(OpenAICompatSetup, EndpointCredentialAndNames) {
  boost::asio::io_context ctx;
  OpenAICompatProvider bare(ctx.get_executor());
  EXPECT_EQ(bare.provider_name(), "openai_compat");
  EXPECT_EQ(bare.api_base(), std::nullopt);
  EXPECT_EQ(bare.get_default_model(), "default");

  OpenAICompatProvider row_default(ctx.get_executor(), "k", "", "m", {}, *find_by_name("gemini"));
  // Compared with the registry entry itself, so a change of the address there does not break this
  // test.
  EXPECT_EQ(row_default.api_base(), find_by_name("gemini")->default_api_base);
  EXPECT_EQ(row_default.provider_name(), "gemini");

  // Given only an executor, the custom provider already has a local address and a placeholder key,
  // whereas the plain class above leaves its address unset.
  CustomProvider custom(ctx.get_executor());
  EXPECT_EQ(custom.provider_name(), "custom");
  EXPECT_EQ(custom.api_base(), "http://localhost:8000/v1");
  EXPECT_EQ(custom.api_key(), "no-key");
}

// Feeds hand-made completion documents through a real HTTP exchange and checks the parsed reply.
// An ASSERT that fails inside a check leaves only that lambda, so the remaining rows still run.
TEST_F(OpenAICompatTest, ReplyParsing) {
  struct Case {
    const char* what;
    const char* document;
    std::function<void(const LLMResponse&)> check;
  };
  // In the usage rows the expected numbers split the prompt into an uncached and a cached part.
  // With 100 prompt tokens and 120 reported as cached, the cached part is capped at 100 and 0
  // remain. With 50 and a hit count of 30, the split is 20 and 30, and the 10 in the details is
  // ignored; only a hit count of 0 lets that 10 through, giving 40 and 10. The 5 reasoning tokens
  // are listed beside the 20 completion tokens, not taken out of them.
  const std::vector<Case> cases = {
      {"text with reasoning and thinking blocks",
       R"({"choices": [{"finish_reason": "length", "message": {"content": "hello",
           "reasoning_content": "because", "thinking_blocks": [{"type": "thinking", "thinking": "t"}]}}]})",
       [](const LLMResponse& r) {
         EXPECT_EQ(r.content, "hello");
         EXPECT_EQ(r.finish_reason, "length");
         EXPECT_EQ(r.reasoning_content, "because");
         // Guards the dereference on the next line.
         ASSERT_TRUE(r.thinking_blocks);
         EXPECT_EQ(r.thinking_blocks->size(), 1u);
         EXPECT_TRUE(r.usage.empty());
       }},
      {"missing finish reason and empty reasoning",
       R"({"choices": [{"message": {"content": "x", "reasoning_content": "", "thinking_blocks": []}}]})",
       [](const LLMResponse& r) {
         // A missing finish reason is read as a normal stop. Empty reasoning and an empty block
         // list become nullopt, so callers have one form of "absent" to test for.
         EXPECT_EQ(r.finish_reason, "stop");
         EXPECT_EQ(r.reasoning_content, std::nullopt);
         EXPECT_EQ(r.thinking_blocks, std::nullopt);
       }},
      {"tool calls: text, repaired and structured arguments, provider fields",
       R"({"choices": [{"finish_reason": "tool_calls", "message": {"content": null, "tool_calls": [
           {"id": "c1", "type": "function", "function": {"name": "a", "arguments": "{\"n\": 1}"}},
           {"id": "c2", "type": "function", "function": {"name": "b", "arguments": "{'p': 'x.md',}"}},
           {"id": "c3", "type": "function", "provider_specific_fields": {"sig": "s"},
            "function": {"name": "c", "arguments": {"k": [1]},
                         "provider_specific_fields": {"f": 1}}},
           {"id": "c4", "type": "function", "provider_specific_fields": {},
            "function": {"name": "d", "arguments": "not json at all"}}]}}]})",
       [](const LLMResponse& r) {
         // Arguments arrive in four forms: c1 as JSON text, c2 as text that needs repair (single
         // quotes and a trailing comma), c3 as a ready object, and c4 as text that is no JSON. c4
         // must still count as a call, but its arguments are not checked here.
         ASSERT_EQ(r.tool_calls.size(), 4u);
         EXPECT_EQ(r.content, std::nullopt);
         EXPECT_EQ(r.finish_reason, "tool_calls");
         EXPECT_EQ(r.tool_calls[0].id, "c1");
         EXPECT_EQ(r.tool_calls[0].name, "a");
         EXPECT_EQ(r.tool_calls[0].arguments, json::parse(R"({"n": 1})"));
         EXPECT_EQ(r.tool_calls[1].arguments, json::parse(R"({"p": "x.md"})"));
         EXPECT_EQ(r.tool_calls[2].arguments, json::parse(R"({"k": [1]})"));
         // The fields beside the function and the fields inside it are kept apart.
         EXPECT_EQ(r.tool_calls[2].provider_specific_fields, json::parse(R"({"sig": "s"})"));
         EXPECT_EQ(r.tool_calls[2].function_provider_specific_fields, json::parse(R"({"f": 1})"));
         // c4 sends an empty object and c2 sends nothing at all; both must come out as nullopt.
         EXPECT_EQ(r.tool_calls[3].provider_specific_fields, std::nullopt);
         EXPECT_EQ(r.tool_calls[1].provider_specific_fields, std::nullopt);
       }},
      {"calls gathered over choices, content from the first non-empty one",
       R"({"choices": [
           {"finish_reason": "length", "message": {"content": ""}},
           {"finish_reason": "stop", "message": {"content": "second",
            "tool_calls": [{"id": "x", "function": {"name": "f", "arguments": "{}"}}]}},
           {"finish_reason": "tool_calls", "message": {"content": "third",
            "tool_calls": [{"id": "y", "function": {"name": "g", "arguments": "{}"}}]}}]})",
       [](const LLMResponse& r) {
         // Calls are collected from all the choices in order, x from the second and y from the
         // third. The content is "second" because the first choice's text is empty, and "third" is
         // not added to it. The finish reason does not follow the choice that gave the content,
         // which said "stop".
         ASSERT_EQ(r.tool_calls.size(), 2u);
         EXPECT_EQ(r.tool_calls[0].id, "x");
         EXPECT_EQ(r.tool_calls[1].id, "y");
         EXPECT_EQ(r.finish_reason, "tool_calls");
         EXPECT_EQ(r.content, "second");
       }},
      {"XML fallback replaces the calls and the content",
       R"({"choices": [{"finish_reason": "stop", "message": {"content":
           "I will read it.\n<tool_call>\n<function=read_file>\n<parameter=path>\nnotes.md\n</parameter>\n<parameter=limit>20</parameter>\n</function>\n</tool_call>"}}]})",
       [](const LLMResponse& r) {
         ASSERT_EQ(r.tool_calls.size(), 1u);
         EXPECT_EQ(r.tool_calls[0].name, "read_file");
         // Parameter text is trimmed and then typed: the line breaks around notes.md disappear,
         // and 20 becomes a number.
         EXPECT_EQ(r.tool_calls[0].arguments, json::parse(R"({"path": "notes.md", "limit": 20})"));
         EXPECT_TRUE(r.tool_calls[0].arguments.at("limit").is_int64());
         EXPECT_TRUE(r.tool_calls[0].id.starts_with("call_"));
         // 5 characters of "call_" plus 12 more. The markup has no ids, so the parser has to make
         // one for each call.
         EXPECT_EQ(r.tool_calls[0].id.size(), 17u);
         EXPECT_EQ(r.content, "I will read it.");
         // The server said "stop", but calls found in the text turn that into "tool_calls", as if
         // the server had sent them in structured form.
         EXPECT_EQ(r.finish_reason, "tool_calls");
       }},
      {"XML-only content leaves null content",
       R"({"choices": [{"finish_reason": "length", "message": {"content":
           "<tool_call><function=ls></function></tool_call>"}}]})",
       [](const LLMResponse& r) {
         ASSERT_EQ(r.tool_calls.size(), 1u);
         EXPECT_EQ(r.tool_calls[0].arguments, json::Object());
         // Nothing is left once the block is removed, and that is reported as nullopt, not as an
         // empty string.
         EXPECT_EQ(r.content, std::nullopt);
         // Unlike "stop" in the case above, "length" is kept, so a caller can still see that the
         // reply ran out of room.
         EXPECT_EQ(r.finish_reason, "length");
       }},
      {"structured calls win over XML text",
       R"({"choices": [{"finish_reason": "tool_calls", "message": {"content":
           "<tool_call><function=x></function></tool_call>",
           "tool_calls": [{"id": "s", "function": {"name": "real", "arguments": "{}"}}]}}]})",
       [](const LLMResponse& r) {
         ASSERT_EQ(r.tool_calls.size(), 1u);
         EXPECT_EQ(r.tool_calls[0].name, "real");
         // The markup is not parsed when structured calls exist, so it stays in the content as
         // ordinary text.
         EXPECT_EQ(r.content, "<tool_call><function=x></function></tool_call>");
       }},
      {"usage: cached tokens capped at the prompt",
       R"({"choices": [{"message": {"content": "x"}}], "usage": {"prompt_tokens": 100,
           "completion_tokens": 7, "prompt_tokens_details": {"cached_tokens": 120}}})",
       [](const LLMResponse& r) { EXPECT_EQ(r.usage, build_usage(0, 100, 0, 7, 0)); }},
      {"usage: the DeepSeek hit count wins, reasoning counted",
       R"({"choices": [{"message": {"content": "x"}}], "usage": {"prompt_tokens": 50,
           "completion_tokens": 20, "prompt_cache_hit_tokens": 30,
           "prompt_tokens_details": {"cached_tokens": 10},
           "completion_tokens_details": {"reasoning_tokens": 5}}})",
       [](const LLMResponse& r) { EXPECT_EQ(r.usage, build_usage(20, 30, 0, 20, 5)); }},
      {"usage: a zero hit count falls back to the details, nulls count as 0",
       R"({"choices": [{"message": {"content": "x"}}], "usage": {"prompt_tokens": 50,
           "completion_tokens": null, "prompt_cache_hit_tokens": 0,
           "prompt_tokens_details": {"cached_tokens": 10}}})",
       [](const LLMResponse& r) { EXPECT_EQ(r.usage, build_usage(40, 10, 0, 0, 0)); }},
      {"empty choices", R"({"choices": [], "usage": {"prompt_tokens": 1}})",
       [](const LLMResponse& r) {
         // The HTTP exchange succeeded, yet a reply without choices has no answer in it, so it is
         // reported as an error with a fixed text.
         EXPECT_EQ(r.finish_reason, "error");
         EXPECT_EQ(r.content,
                   "Error: API returned empty choices. This may indicate a temporary service "
                   "issue or an invalid model response.");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(reply_to(json::parse(c.document)));
  }
}

TEST(OpenAICompatXml, ParameterValueConversion) {
  struct Case {
    const char* raw;
    json::Value expected;
  };
  // Text is trimmed first, and true, false and null match in any case. Integers may have a sign,
  // leading zeros ("007" is 7, read as decimal) and single underscores between digits. A point or
  // an exponent makes a double, so "1e3" is 1000.0. What nearly looks like a number stays a
  // string: "1__0", "0x10", "1e", and also "inf" and "nan", which JSON cannot express as numbers.
  // Text that opens with a brace or bracket goes through JSON repair, which closes "[1, 2".
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {" TRUE ", true},
      {"False", false},
      {"NULL", nullptr},
      {"42", 42},
      {"-7", -7},
      {"+5", 5},
      {"007", 7},
      {"1_000", 1000},
      {"1e3", 1000.0},
      {"2.5", 2.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"-1.5E-2", -0.015},
      {"inf", "inf"},
      {"nan", "nan"},
      {"1.2.3", "1.2.3"},
      {"1e", "1e"},
      {"0x10", "0x10"},
      {"1__0", "1__0"},
      {"hello", "hello"},
      {"{\"a\": 1}", json::parse(R"({"a": 1})")},
      {"[1, 2", json::parse("[1, 2]")},
      {"{'k': 'v',}", json::parse(R"({"k": "v"})")},
  };
  for (const auto& c : cases) {
    json::Value got = openai_compat::convert_parameter_value(c.raw);
    EXPECT_EQ(got, c.expected) << "raw: [" << c.raw << "] got " << json::dump(got);
    // The kind is compared separately, so that an integer 1000 cannot pass for the double expected
    // from "1e3".
    EXPECT_EQ(got.kind(), c.expected.kind()) << "raw: [" << c.raw << "]";
  }
}

TEST(OpenAICompatXml, BlocksFunctionsAndResidualText) {
  // One text with the awkward forms together: tags in upper case, spaces around names, a repeated
  // parameter, two functions in one block, a closed block without a function, and a block that is
  // never closed.
  auto r = openai_compat::extract_xml_tool_calls(
      "Start <TOOL_CALL>\n<function = a.b-c >\n<parameter=x>1</parameter>\n"
      "<parameter=x>2</parameter><parameter = y >two words </parameter></function>"
      "<function=second></function></tool_call> middle "
      "<tool_call>no function here</tool_call> end <tool_call><function=late>");
  // Both calls come from the first block. The block that is never closed yields none, although its
  // function tag is readable.
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].name, "a.b-c");
  // The later of two parameters with the same name wins, so x is 2.
  EXPECT_EQ(r.calls[0].arguments, json::parse(R"({"x": 2, "y": "two words"})"));
  EXPECT_EQ(r.calls[1].name, "second");
  EXPECT_NE(r.calls[0].id, r.calls[1].id);
  // Closed blocks are cut out even when they hold no function, and the spaces on both sides
  // remain, hence the double spaces. The unclosed block stays in the text as it was.
  EXPECT_EQ(r.residual, "Start  middle  end <tool_call><function=late>");

  auto none = openai_compat::extract_xml_tool_calls("  no calls here  ");
  EXPECT_TRUE(none.calls.empty());
  // When no block is found, the text comes back as it was, outer spaces included.
  EXPECT_EQ(none.residual, "  no calls here  ");
}

TEST_F(OpenAICompatTest, ErrorTexts) {
  // Longer than the 500 characters that are kept, so the cut is visible in the result.
  std::string long_body(800, 'x');
  struct Case {
    const char* what;
    json::Value step;
    std::string content;
    bool transient;
  };
  // The text shown to the user is built from the body: JSON is written compactly, plain text is
  // trimmed, and anything long is cut after 500 characters, not counting the "Error: " prefix.
  // Only an empty body falls back to naming the status code. The last row has a success status but
  // a body that cannot be parsed, and is an error that is not worth retrying.
  const std::vector<Case> cases = {
      {"error status with a body",
       json::parse(R"({"status": 401, "body": {"error": {"message": "Incorrect API key"}}})"),
       R"(Error: {"error":{"message":"Incorrect API key"}})", false},
      {"rate limit body", json::parse(R"({"status": 429, "body": "  Rate limit reached  "})"),
       "Error: Rate limit reached", true},
      {"error status with an empty body", json::parse(R"({"status": 503, "body": ""})"),
       "Error calling LLM: Error code: 503", true},
      {"long body cut at 500", json::Object{{"status", 400}, {"body", long_body}},
       "Error: " + long_body.substr(0, 500), false},
      {"unreadable success body", json::parse(R"({"status": 200, "body": "<html>oops</html>"})"),
       "Error: <html>oops</html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.push(c.step);
    auto p = provider(std::nullopt);
    LLMResponse r = chat(*p, kHello);
    EXPECT_EQ(r.finish_reason, "error");
    EXPECT_EQ(r.content, c.content);
    // An error status is kept and decides; a readable status without an answer has none.
    int status = static_cast<int>(c.step.at("status").as_int64());
    EXPECT_EQ(r.error_status_code, status == 200 ? std::nullopt : std::optional<int>(status));
    // None of the rows sends a Retry-After header, so no waiting time may be made up.
    EXPECT_EQ(r.retry_after_s, std::nullopt);
    // This is the question the retry policy asks. By status, 429 and 503 are transient, while 400
    // and 401 are not.
    EXPECT_EQ(LLMProvider::_is_transient_response(r), c.transient);
  }
}

TEST_F(OpenAICompatTest, TransportFailuresAreTransient) {
  // Built by hand because provider() points to the running fake, and this case needs an address
  // that refuses the connection.
  OpenAICompatProvider refused(
      ctx.get_executor(), "k",
      "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1");
  LLMResponse r = chat(refused, kHello);
  EXPECT_EQ(r.finish_reason, "error");
  EXPECT_TRUE(r.content->starts_with("Error calling LLM: ")) << *r.content;
  EXPECT_TRUE(LLMProvider::_is_transient_response(r)) << *r.content;

  // The answer never comes in time: the client's own time limit ends the call.
  fake.push(json::parse(R"({"text": "late", "hold": true})"));
  auto slow = provider(std::nullopt);
  slow->timeout = 50ms;
  LLMResponse timed_out = chat(*slow, kHello);
  EXPECT_EQ(timed_out.finish_reason, "error");
  EXPECT_TRUE(LLMProvider::_is_transient_response(timed_out)) << *timed_out.content;
}

TEST_F(OpenAICompatTest, CancellationPassesThrough) {
  fake.push(json::parse(R"({"text": "late", "hold": true})"));
  auto p = provider(std::nullopt);
  // The time limit passes once the request has reached the fake.
  testing::ManualClock clock;
  // Time moves only in this handler, so the limit cannot expire before the request is in flight,
  // however slow the machine is. The handler holds a reference to the local clock, so the clock
  // must outlive the requests.
  fake.on_request([&clock](const RecordedRequest&) { clock.advance(30ms); });
  auto result =
      async::run_until_complete(ctx, async::with_timeout(p->chat(kHello, {}), 30ms, clock));
  EXPECT_FALSE(result.has_value());  // cancelled, not turned into an error reply
}

// Notes each reply in order at the moment it arrives, so the vector shows which call finished
// first. It is a coroutine that takes plain pointers, so the provider and the vector must outlive
// it.
async::Awaitable<std::string> timed_chat(LLMProvider* p, std::vector<std::string>* order) {
  LLMResponse r = co_await p->chat(kHello, {});
  order->push_back(r.content.value_or(""));
  co_return r.content.value_or("");
}

// Proves that a second call can finish while the first is still waiting. The first reply is held
// by the fake and is released only after the second has come back. If the provider handled one
// call at a time, the second would wait for the first and the first for the release, and the test
// would not end.
TEST_F(OpenAICompatTest, ConcurrentCallsOnOneProvider) {
  fake.set_script(json::Array{json::parse(R"({"text": "slow", "hold": true})"),
                              json::parse(R"({"text": "fast"})")});
  auto p = provider(std::nullopt);
  std::vector<std::string> order;
  auto first = async::Task<std::string>::spawn(ctx.get_executor(), timed_chat(p.get(), &order));
  // The second call starts once the first request reached the fake; the first is answered once
  // the second has come back.
  auto second_then_release = [](LLMProvider* p, std::vector<std::string>* order,
                                testing::FakeOpenAIServer* fake) -> async::Awaitable<void> {
    // Everything used here comes in as a parameter. Parameters are copied into the coroutine's
    // frame, while captures would live in the lambda object, which may be gone before the
    // coroutine resumes.
    auto fast = co_await timed_chat(p, order);
    (void)fast;
    fake->release_held();
  };
  fake.on_request([&](const RecordedRequest&) {
    // The handler runs for both requests. Checking for the first one keeps the second request from
    // starting yet another call.
    if (fake.requests().size() == 1)
      async::Task<void>::spawn(ctx.get_executor(), second_then_release(p.get(), &order, &fake));
  });
  // Waiting for the first call is enough, because it cannot finish until the second has returned
  // and released it.
  std::string slow = async::run_until_complete(ctx, first.wait());
  EXPECT_EQ(slow, "slow");
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

TEST_F(OpenAICompatTest, RetryPolicyEndToEnd) {
  auto p = provider(std::nullopt);
  testing::ManualClock sleeps;
  // Retry waits are recorded on the manual clock, so the test checks their lengths without
  // spending that time.
  testing::record_sleeps(*p, sleeps);

  // Rate limited twice, then an answer.
  fake.set_script(json::Array{json::parse(R"({"status": 429})"), json::parse(R"({"status": 429})"),
                              json::Value("finally")});
  LLMResponse r = async::run_until_complete(ctx, p->chat_with_retry(kHello));
  EXPECT_EQ(r.content, "finally");
  // Two failures mean two waits, and the second is twice the first.
  EXPECT_EQ(sleeps.waited_seconds(), (std::vector<double>{1, 2}));
  EXPECT_EQ(fake.requests().size(), 3u);

  // A permanent failure of a request with an image: one more call with the image replaced.
  sleeps.clear_waited();
  // Clears the three requests from the first part, so the count of 2 below covers this part alone.
  fake.clear_requests();
  fake.set_script(json::Array{json::parse(R"({"status": 400, "body": "image not supported"})"),
                              json::Value("described")});
  json::Array with_image = msgs(R"([{"role": "user", "content": [
      {"type": "text", "text": "what is it"},
      {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"},
       "_meta": {"path": "/tmp/cat.png"}}]}])");
  r = async::run_until_complete(ctx, p->chat_with_retry(with_image));
  EXPECT_EQ(r.content, "described");
  // The call without the image follows at once. It is a changed request and not a repeat of the
  // failed one, so it uses no retry wait.
  EXPECT_TRUE(sleeps.waited().empty());
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The image block becomes a text block that names the path from _meta. That key is not sent to
  // the server, so the replacement has to be made from the caller's messages, before they are
  // cleaned for sending.
  EXPECT_EQ(requests[1].body.at("messages").at(0).at("content"), json::parse(R"([
      {"type": "text", "text": "what is it"}, {"type": "text", "text": "[image: /tmp/cat.png]"}])"));

  // Generation defaults fill what the caller left out.
  fake.clear_requests();
  // Set on the provider object, not in the options of a call; the call below passes messages only,
  // so all three values in the body must come from here.
  p->generation.max_tokens = 77;
  p->generation.temperature = 0.5;
  p->generation.reasoning_effort = "low";
  fake.push(json::Value("ok"));
  r = async::run_until_complete(ctx, p->chat_with_retry(kHello));
  json::Value body = fake.requests().at(0).body;
  EXPECT_EQ(body.at("max_tokens"), 77);
  EXPECT_EQ(body.at("temperature").as_double(), 0.5);
  EXPECT_EQ(body.at("reasoning_effort"), "low");
}

TEST_F(OpenAICompatTest, RefusedConnectionIsRetriedThenReturned) {
  OpenAICompatProvider refused(
      ctx.get_executor(), "k",
      "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1");
  testing::ManualClock sleeps;
  testing::record_sleeps(refused, sleeps);
  LLMResponse r = async::run_until_complete(ctx, refused.chat_with_retry(kHello));
  EXPECT_EQ(r.finish_reason, "error");
  // Three waits lie between four attempts. After the fourth failure the last error is returned as
  // a normal reply, not thrown.
  EXPECT_EQ(sleeps.waited_seconds(), (std::vector<double>{1, 2, 4}));
}

// Tool arguments that end inside a string or object were cut off; other repairs are not.
TEST_F(OpenAICompatTest, CutOffToolArgumentsAreFlagged) {
  // The first two rows stop inside a string and inside an open list. The last one also needs
  // repair, for single quotes and a trailing comma, but its object is closed, so it must not be
  // flagged.
  const struct {
    const char* arguments;
    bool cut_off;
  } cases[] = {
      {R"({"command": "echo hi)", true},
      {R"({"path": "a.txt", "lines": [1, 2)", true},
      {R"({"command": "echo hi"})", false},
      {R"({"command": 'echo hi',})", false},
  };
  auto p = provider(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The arguments are passed as a string, so the broken text reaches the provider as it is and
    // is not corrected by the JSON writer.
    json::Object call{{"name", "exec"}, {"arguments", c.arguments}};
    fake.push(json::Object{{"tool_calls", json::Array{call}}});
    LLMResponse r = chat(*p, kHello);
    ASSERT_EQ(r.tool_calls.size(), 1u) << r.content.value_or("");
    EXPECT_EQ(r.tool_calls[0].arguments_cut_off, c.cut_off);
    // The flag comes in addition to the repair: even arguments that were cut off keep the
    // parameter that could be read.
    EXPECT_TRUE(r.tool_calls[0].arguments.contains("command") ||
                r.tool_calls[0].arguments.contains("path"));
  }
}

// A misbehaving server against the retry policy and the call limits. Retry waits pass on a
// manual clock; time limits are small so a row that hangs ends quickly.
TEST_F(OpenAICompatTest, MisbehavingServerTable) {
  // One scenario: what the server does in turn, the limits in force, and what the caller must end
  // up with. Each step is JSON text that is parsed before use, so a plain text reply is written as
  // a quoted JSON string.
  struct Row {
    const char* what;
    std::vector<const char*> steps;
    CallLimits limits;
    const char* finish;          // finish reason of the final reply
    const char* content_has;     // a piece of its content
    size_t requests;             // attempts that reached the server
    std::vector<double> sleeps;  // waits between them
    // Upper bound in real time. Retry waits do not count towards it, since they pass on the manual
    // clock.
    std::chrono::milliseconds max_elapsed;
  };
  // The base limits, small enough for a hanging row to end quickly. The 5 s for the whole call
  // also cover retry waits: a Retry-After of 3 s fits, but one of 30 s does not, so that row
  // returns its first error at once and records no wait.
  CallLimits quick;
  quick.idle_timeout = 200ms;
  quick.call_timeout = 5s;
  CallLimits small_body = quick;
  small_body.max_response_bytes = 1 << 20;
  CallLimits short_call = quick;
  // The idle limit is set well above the call limit so that the call limit must be the one that
  // ends the hang.
  short_call.idle_timeout = 10s;
  short_call.call_timeout = 300ms;
  CallLimits roomy = quick;
  // Waits are capped at 60 s, which would not fit into the 5 s of the base limits. The rows that
  // test the cap need this longer limit, or they would end without a retry.
  roomy.call_timeout = 10min;
  // A Retry-After value replaces the usual first wait of 1 s: "3" gives 3, while "300" and a date
  // in 2099 both give the cap of 60. A status of 400 stays permanent even when its text mentions a
  // connection. The row that hangs twice has a third step, "never", which must not be reached: an
  // idle timeout gets one retry only, so the server sees 2 requests.
  const std::vector<Row> rows = {
      {"500 with a plain body is retried",
       {R"({"status": 500, "body": "boom"})", R"("ok")"},
       quick,
       "stop",
       "ok",
       2,
       {1},
       3s},
      {"503 twice, then an answer",
       {R"({"status": 503, "body": "down"})", R"({"status": 503, "body": "down"})", R"("ok")"},
       quick,
       "stop",
       "ok",
       3,
       {1, 2},
       3s},
      {"429 with Retry-After seconds",
       {R"({"status": 429, "body": "slow", "headers": {"Retry-After": "3"}})", R"("ok")"},
       quick,
       "stop",
       "ok",
       2,
       {3},
       3s},
      {"Retry-After past the cap waits the cap",
       {R"({"status": 429, "headers": {"Retry-After": "300"}})", R"("ok")"},
       roomy,
       "stop",
       "ok",
       2,
       {60},
       3s},
      {"Retry-After as an HTTP date",
       {R"({"status": 503, "headers": {"Retry-After": "Wed, 21 Oct 2099 07:28:00 GMT"}})",
        R"("ok")"},
       roomy,
       "stop",
       "ok",
       2,
       {60},
       3s},
      {"a wait past the call limit ends the call",
       {R"({"status": 503, "headers": {"Retry-After": "30"}})", R"("ok")"},
       quick,
       "error",
       "fake: error 503",
       1,
       {},
       3s},
      {"400 mentioning a connection is not retried",
       {R"({"status": 400, "body": "connection field invalid"})"},
       quick,
       "error",
       "connection field invalid",
       1,
       {},
       3s},
      {"401 is not retried",
       {R"({"status": 401, "body": "bad key"})"},
       quick,
       "error",
       "bad key",
       1,
       {},
       3s},
      {"reset mid-body is retried",
       {R"({"text": "lost", "reset": true})", R"("ok")"},
       quick,
       "stop",
       "ok",
       2,
       {1},
       3s},
      {"a hang hits the idle limit, retried once only",
       {R"({"hang": true})", R"({"hang": true})", R"("never")"},
       quick,
       "error",
       "TimeoutError",
       2,
       {1},
       3s},
      {"a hang ends with the whole call",
       {R"({"hang": true})"},
       short_call,
       "error",
       "took longer than 300 ms",
       1,
       {},
       3s},
      {"an endless body passes the size limit",
       {R"({"endless": true})"},
       small_body,
       "error",
       "ResponseTooLargeError",
       1,
       {},
       5s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    json::Array steps;
    for (const char* step : row.steps) steps.push_back(json::parse(step));
    // The script is set as a whole and not added to, because a row may end with steps unused, as
    // the one with "never" does.
    fake.set_script(std::move(steps));
    fake.clear_requests();
    auto p = provider(std::nullopt);
    p->limits = row.limits;
    // A new clock for each row, so the recorded waits start out empty.
    testing::ManualClock sleeps;
    testing::record_sleeps(*p, sleeps);
    auto started = std::chrono::steady_clock::now();
    LLMResponse r = async::run_until_complete(ctx, p->chat_with_retry(kHello));
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.finish_reason, row.finish);
    // A substring is enough here, since error texts carry more detail around the part that
    // matters.
    EXPECT_NE(r.content.value_or("").find(row.content_has), std::string::npos)
        << r.content.value_or("");
    EXPECT_EQ(fake.requests().size(), row.requests);
    EXPECT_EQ(sleeps.waited_seconds(), row.sleeps);
    EXPECT_LT(elapsed, row.max_elapsed);
  }
}

}  // namespace
}  // namespace corvane::providers
