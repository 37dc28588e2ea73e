// The Anthropic provider against the Messages fake on 127.0.0.1: request bodies and headers as
// the fake recorded them, reply parsing, error texts and the retry policy.
#include "corvane/providers/anthropic.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "provider_test_support.hpp"
#include "support/fake_anthropic.hpp"

namespace corvane::providers {
namespace {

using testing::FakeAnthropicServer;
using testing::RecordedRequest;

json::Array msgs(std::string_view text) { return json::parse(text).as_array(); }

const json::Array kHello = json::Array{json::Object{{"role", "user"}, {"content", "hi"}}};

class AnthropicTest : public ::testing::Test {
 protected:
  boost::asio::io_context ctx;
  FakeAnthropicServer fake{ctx.get_executor()};

  void SetUp() override { fake.start(); }
  void TearDown() override { async::run_until_complete(ctx, fake.stop()); }

  std::unique_ptr<AnthropicProvider> provider(
      std::string default_model = "anthropic/claude-opus-4-5",
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return std::make_unique<AnthropicProvider>(ctx.get_executor(), "sk-ant-test", fake.base_url(),
                                               default_model, std::move(headers));
  }

  LLMResponse chat(LLMProvider& p, json::Array messages, ChatOptions options = {}) {
    return async::run_until_complete(ctx, p.chat(std::move(messages), std::move(options)));
  }

  RecordedRequest sent(LLMProvider& p, json::Array messages, ChatOptions options) {
    fake.clear_requests();
    fake.push(json::Value("ok"));
    LLMResponse r = chat(p, std::move(messages), std::move(options));
    EXPECT_EQ(r.content, "ok");
    auto requests = fake.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    EXPECT_EQ(requests[0].path, "/v1/messages");
    return requests[0];
  }
};

const json::Array kTools = json::parse(R"([
  {"type": "function", "function": {"name": "read_file", "description": "Read a file",
   "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}}},
  {"type": "function", "function": {"name": "list_dir", "description": ""}}
])")
                               .as_array();

struct RequestCase {
  const char* what;
  std::function<void(json::Array&, ChatOptions&)> setup;
  std::function<void(const json::Object& body, const net::Headers& headers)> check;
};

TEST_F(AnthropicTest, RequestBodiesAndHeaders) {
  const json::Value ephemeral = json::parse(R"({"type": "ephemeral"})");
  const std::vector<RequestCase> cases = {
      {"plain: model prefix removed, temperature, no beta, fixed headers",
       [](json::Array&, ChatOptions& o) { o.temperature = 0.3; },
       [](const json::Object& b, const net::Headers& h) {
         std::vector<std::string> keys;
         for (const auto& kv : b) keys.emplace_back(kv.key());
         EXPECT_EQ(keys,
                   (std::vector<std::string>{"model", "max_tokens", "messages", "temperature"}));
         EXPECT_EQ(b.at("model"), "claude-opus-4-5");
         EXPECT_EQ(b.at("max_tokens"), 4096);
         EXPECT_EQ(b.at("temperature").as_double(), 0.3);
         EXPECT_EQ(b.at("messages"), json::parse(R"([{"role": "user", "content": "hi"}])"));
         EXPECT_EQ(h.get("x-api-key"), "sk-ant-test");
         EXPECT_EQ(h.get("anthropic-version"), "2023-06-01");
         EXPECT_EQ(h.get("content-type"), "application/json");
         EXPECT_EQ(h.get("x-session-affinity").value_or("").size(), 32u);
         EXPECT_FALSE(h.has("anthropic-beta"));
         EXPECT_FALSE(h.has("authorization"));
       }},
      {"medium effort with 8192 tokens",
       [](json::Array&, ChatOptions& o) {
         o.reasoning_effort = "medium";
         o.max_tokens = 8192;
       },
       [](const json::Object& b, const net::Headers& h) {
         EXPECT_EQ(b.at("thinking"), json::parse(R"({"type": "enabled", "budget_tokens": 4096})"));
         EXPECT_FALSE(b.contains("temperature"));
         EXPECT_EQ(h.get("anthropic-beta"), "interleaved-thinking-2025-05-14");
       }},
      {"high effort with 4096 tokens",
       [](json::Array&, ChatOptions& o) {
         o.reasoning_effort = "HIGH";
         o.max_tokens = 4096;
       },
       [](const json::Object& b, const net::Headers&) {
         EXPECT_EQ(b.at("thinking").at("budget_tokens"), 3584);
       }},
      {"low effort with 1024 tokens: no thinking, beta header anyway",
       [](json::Array&, ChatOptions& o) {
         o.reasoning_effort = "low";
         o.max_tokens = 1024;
       },
       [](const json::Object& b, const net::Headers& h) {
         EXPECT_FALSE(b.contains("thinking"));
         EXPECT_TRUE(b.contains("temperature"));
         EXPECT_EQ(h.get("anthropic-beta"), "interleaved-thinking-2025-05-14");
       }},
      {"thinking blocks replayed first, beta header without effort",
       [](json::Array& m, ChatOptions&) {
         m = msgs(R"([{"role": "user", "content": "q"},
           {"role": "assistant", "content": "answer",
            "thinking_blocks": [{"type": "thinking", "thinking": "hmm", "signature": "s1"},
                                {"type": "redacted_thinking", "data": "xyz"}],
            "tool_calls": [{"id": "t1", "type": "function",
                            "function": {"name": "ls", "arguments": "{\"d\": \".\"}"}},
                           {"id": "t2", "type": "function",
                            "function": {"name": "pwd", "arguments": ""}}]}])");
       },
       [](const json::Object& b, const net::Headers& h) {
         EXPECT_EQ(b.at("messages").at(1), json::parse(R"({"role": "assistant", "content": [
           {"type": "thinking", "thinking": "hmm", "signature": "s1"},
           {"type": "redacted_thinking", "data": "xyz"},
           {"type": "text", "text": "answer"},
           {"type": "tool_use", "id": "t1", "name": "ls", "input": {"d": "."}},
           {"type": "tool_use", "id": "t2", "name": "pwd", "input": {}}]})"));
         EXPECT_EQ(h.get("anthropic-beta"), "interleaved-thinking-2025-05-14");
         EXPECT_TRUE(b.contains("temperature"));
       }},
      {"tool results merged into one user message",
       [](json::Array& m, ChatOptions&) {
         m = msgs(R"([{"role": "user", "content": "go"},
           {"role": "assistant", "content": null, "tool_calls": [
             {"id": "a", "type": "function", "function": {"name": "f", "arguments": "{}"}},
             {"id": "b", "type": "function", "function": {"name": "f", "arguments": "{}"}},
             {"id": "c", "type": "function", "function": {"name": "f", "arguments": "{}"}}]},
           {"role": "tool", "tool_call_id": "a", "name": "f", "content": "ra"},
           {"role": "tool", "tool_call_id": "b", "name": "f", "content": 42},
           {"role": "tool", "tool_call_id": "c", "name": "f", "content": null},
           {"role": "user", "content": "next"}])");
       },
       [](const json::Object& b, const net::Headers&) {
         const json::Array& m = b.at("messages").as_array();
         ASSERT_EQ(m.size(), 4u);
         EXPECT_EQ(m[2], json::parse(R"({"role": "user", "content": [
           {"type": "tool_result", "tool_use_id": "a", "content": "ra"},
           {"type": "tool_result", "tool_use_id": "b", "content": "42"},
           {"type": "tool_result", "tool_use_id": "c", "content": ""}]})"));
         EXPECT_EQ(m[3], json::parse(R"({"role": "user", "content": "next"})"));
       }},
      {"trailing tool results flushed at the end",
       [](json::Array& m, ChatOptions&) {
         m = msgs(R"([{"role": "user", "content": "go"},
           {"role": "assistant", "content": "", "tool_calls": [
             {"id": "a", "type": "function", "function": {"name": "f", "arguments": "{}"}}]},
           {"role": "tool", "tool_call_id": "a", "name": "f", "content": "ra"},
           {"role": "narrator", "content": "dropped"}])");
       },
       [](const json::Object& b, const net::Headers&) {
         const json::Array& m = b.at("messages").as_array();
         ASSERT_EQ(m.size(), 3u);
         EXPECT_EQ(m[1].at("content"),
                   json::parse(R"([{"type": "tool_use", "id": "a", "name": "f", "input": {}}])"));
         EXPECT_EQ(m[2].at("content").at(0).at("type"), "tool_result");
       }},
      {"images: data URLs become base64 sources, others a note",
       [](json::Array& m, ChatOptions&) {
         m = msgs(R"([{"role": "user", "content": [
           {"type": "text", "text": "compare"},
           {"type": "text", "text": ""},
           {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,/9j/AA=="},
            "_meta": {"path": "/tmp/a.jpg"}},
           {"type": "image_url", "image_url": {"url": "data:;base64,QUJD"}},
           {"type": "image_url", "image_url": {"url": "https://example.invalid/b.png"}},
           {"type": "audio", "data": "x"}]}])");
       },
       [](const json::Object& b, const net::Headers&) {
         EXPECT_EQ(b.at("messages").at(0).at("content"), json::parse(R"([
           {"type": "text", "text": "compare"},
           {"type": "image", "source": {"type": "base64", "media_type": "image/jpeg", "data": "/9j/AA=="}},
           {"type": "image", "source": {"type": "base64", "media_type": "application/octet-stream", "data": "QUJD"}},
           {"type": "text", "text": "[image omitted: only data URLs are supported for Anthropic history]"}])"));
       }},
      {"user content edge values",
       [](json::Array& m, ChatOptions&) {
         m = msgs(R"([{"role": "user", "content": [{"type": "audio"}]},
                      {"role": "user", "content": ""},
                      {"role": "user", "content": {"type": "text", "text": "wrapped"}}])");
       },
       [](const json::Object& b, const net::Headers&) {
         EXPECT_EQ(b.at("messages"), json::parse(R"j([
           {"role": "user", "content": ""},
           {"role": "user", "content": "(empty)"},
           {"role": "user", "content": [{"type": "text", "text": "wrapped"}]}])j"));
       }},
      {"system text becomes one marked block",
       [](json::Array& m, ChatOptions&) {
         m = msgs(
             R"([{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"}])");
       },
       [&ephemeral](const json::Object& b, const net::Headers&) {
         EXPECT_EQ(b.at("system"), json::parse(R"([
           {"type": "text", "text": "be brief", "cache_control": {"type": "ephemeral"}}])"));
         EXPECT_EQ(b.at("system").at(0).at("cache_control"), ephemeral);
         EXPECT_EQ(b.at("messages").as_array().size(), 1u);
       }},
      {"system list keeps its blocks, marker on the last",
       [](json::Array& m, ChatOptions&) {
         m = msgs(R"([{"role": "system", "content": [{"type": "text", "text": "one"},
                                                      {"type": "text", "text": "two"}]},
                      {"role": "user", "content": "hi"}])");
       },
       [](const json::Object& b, const net::Headers&) {
         EXPECT_EQ(b.at("system"), json::parse(R"([{"type": "text", "text": "one"},
           {"type": "text", "text": "two", "cache_control": {"type": "ephemeral"}}])"));
       }},
      {"empty system text gives a plain field",
       [](json::Array& m, ChatOptions&) {
         m = msgs(R"([{"role": "system", "content": ""}, {"role": "user", "content": "hi"}])");
       },
       [](const json::Object& b, const net::Headers&) { EXPECT_EQ(b.at("system"), "(empty)"); }},
      {"tools converted, last one marked", [](json::Array&, ChatOptions& o) { o.tools = kTools; },
       [](const json::Object& b, const net::Headers&) {
         EXPECT_EQ(b.at("tools"), json::parse(R"([
           {"name": "read_file", "input_schema": {"type": "object", "properties": {"path": {"type": "string"}}},
            "description": "Read a file"},
           {"name": "list_dir", "input_schema": {"type": "object", "properties": {}},
            "cache_control": {"type": "ephemeral"}}])"));
         EXPECT_FALSE(b.contains("tool_choice"));
       }},
      {"max_tokens raised to 1", [](json::Array&, ChatOptions& o) { o.max_tokens = -5; },
       [](const json::Object& b, const net::Headers&) { EXPECT_EQ(b.at("max_tokens"), 1); }},
      {"call model without maker prefix kept",
       [](json::Array&, ChatOptions& o) { o.model = "claude-sonnet-4-5"; },
       [](const json::Object& b, const net::Headers&) {
         EXPECT_EQ(b.at("model"), "claude-sonnet-4-5");
       }},
      {"other maker prefix kept", [](json::Array&, ChatOptions& o) { o.model = "bedrock/claude"; },
       [](const json::Object& b, const net::Headers&) {
         EXPECT_EQ(b.at("model"), "bedrock/claude");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = provider();
    json::Array messages = kHello;
    ChatOptions options;
    if (c.setup) c.setup(messages, options);
    RecordedRequest request = sent(*p, messages, options);
    ASSERT_TRUE(request.body.is_object());
    c.check(request.body.as_object(), request.headers);
  }
}

TEST_F(AnthropicTest, ToolChoiceMapping) {
  struct Case {
    std::optional<json::Value> choice;
    std::optional<json::Value> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {json::Value("auto"), std::nullopt},
      {json::Value("required"), json::parse(R"({"type": "any"})")},
      {json::Value("none"), json::parse(R"({"type": "none"})")},
      {json::parse(R"({"type": "function", "function": {"name": "read_file"}})"),
       json::parse(R"({"type": "tool", "name": "read_file"})")},
      {json::Value("sometimes"), std::nullopt},
  };
  auto p = provider();
  for (const auto& c : cases) {
    ChatOptions options;
    options.tools = kTools;
    options.tool_choice = c.choice;
    RecordedRequest request = sent(*p, kHello, options);
    const json::Value* got = json::find(request.body, "tool_choice");
    if (c.expected) {
      ASSERT_NE(got, nullptr) << json::dump(*c.choice);
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got, nullptr) << (c.choice ? json::dump(*c.choice) : "absent");
    }
  }
}

TEST_F(AnthropicTest, HeadersPerRequestAndExtraHeaders) {
  auto p = provider(
      "claude-x",
      {{"X-Team", "blue"}, {"anthropic-beta", "user-beta"}, {"anthropic-version", "2099-01-01"}});
  RecordedRequest first = sent(*p, kHello, {});
  RecordedRequest second = sent(*p, kHello, {});
  EXPECT_NE(first.headers.get("x-session-affinity"), second.headers.get("x-session-affinity"));
  EXPECT_EQ(first.headers.get("x-team"), "blue");
  EXPECT_EQ(first.headers.get("anthropic-version"), "2099-01-01");
  EXPECT_EQ(first.headers.get_all("anthropic-beta"), std::vector<std::string>{"user-beta"});

  ChatOptions thinking;
  thinking.reasoning_effort = "medium";
  RecordedRequest third = sent(*p, kHello, thinking);
  EXPECT_EQ(third.headers.get_all("anthropic-beta"),
            std::vector<std::string>{"interleaved-thinking-2025-05-14"});
}

TEST(AnthropicSetup, CredentialAndEndpoint) {
  boost::asio::io_context ctx;
  try {
    AnthropicProvider p(ctx.get_executor(), "");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Anthropic api_key is required");
  }
  AnthropicProvider defaults(ctx.get_executor(), "k");
  EXPECT_EQ(defaults.endpoint(), "https://api.anthropic.com/v1/");
  EXPECT_EQ(defaults.get_default_model(), "anthropic/claude-opus-4-5");
  EXPECT_EQ(defaults.provider_name(), "anthropic");
  EXPECT_EQ(AnthropicProvider(ctx.get_executor(), "k", "").endpoint(),
            "https://api.anthropic.com/v1/");
  EXPECT_EQ(AnthropicProvider(ctx.get_executor(), "k", "http://127.0.0.1:1/x").endpoint(),
            "http://127.0.0.1:1/x/");
  EXPECT_EQ(AnthropicProvider(ctx.get_executor(), "k", "http://127.0.0.1:1/x/").endpoint(),
            "http://127.0.0.1:1/x/");
}

TEST(AnthropicThinking, BudgetRules) {
  struct Case {
    std::optional<std::string> effort;
    int max_tokens;
    std::optional<int> budget;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 8192, std::nullopt},
      {"medium", 8192, 4096},
      {"high", 4096, 3584},
      {"low", 1024, std::nullopt},
      {"low", 1025, 1024},
      {"low", 1100, 1024},
      {"high", 20000, 8192},
      {"extreme", 8192, std::nullopt},
      {"", 8192, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = anthropic::thinking_config(c.effort, c.max_tokens);
    std::optional<int> budget;
    if (got) budget = static_cast<int>(got->at("budget_tokens").as_int64());
    EXPECT_EQ(budget, c.budget) << c.effort.value_or("(none)") << " " << c.max_tokens;
  }
}

TEST_F(AnthropicTest, ReplyParsing) {
  struct Case {
    const char* what;
    const char* step;
    std::function<void(const LLMResponse&)> check;
  };
  const std::vector<Case> cases = {
      {"text blocks joined and trimmed, thinking kept, tool uses",
       R"({"content": [
           {"type": "thinking", "thinking": "hmm", "signature": "s"},
           {"type": "text", "text": "  first"},
           {"type": "text", "text": ""},
           {"type": "redacted_thinking", "data": "r"},
           {"type": "text", "text": "second  "},
           {"type": "tool_use", "id": "tu1", "name": "ls", "input": {"d": "."}},
           {"type": "tool_use", "id": "tu2", "name": "pwd"}],
          "stop_reason": "tool_use",
          "usage": {"input_tokens": 100, "cache_read_input_tokens": 20,
                    "cache_creation_input_tokens": 5, "output_tokens": 50}})",
       [](const LLMResponse& r) {
         EXPECT_EQ(r.content, "first\nsecond");
         ASSERT_TRUE(r.thinking_blocks);
         EXPECT_EQ(*r.thinking_blocks, json::parse(R"([
           {"type": "thinking", "thinking": "hmm", "signature": "s"},
           {"type": "redacted_thinking", "data": "r"}])"));
         ASSERT_EQ(r.tool_calls.size(), 2u);
         EXPECT_EQ(r.tool_calls[0].id, "tu1");
         EXPECT_EQ(r.tool_calls[0].arguments, json::parse(R"({"d": "."})"));
         EXPECT_EQ(r.tool_calls[1].arguments, json::Object());
         EXPECT_EQ(r.finish_reason, "tool_calls");
         EXPECT_EQ(r.usage, build_usage(100, 20, 5, 50));
         EXPECT_EQ(r.usage.at("prompt_tokens"), 125);
       }},
      {"cut at the token limit is a stop",
       R"({"text": "partial", "stop_reason": "max_tokens", "usage": {"input_tokens": 3}})",
       [](const LLMResponse& r) {
         EXPECT_EQ(r.finish_reason, "stop");
         EXPECT_EQ(r.content, "partial");
         EXPECT_EQ(r.thinking_blocks, std::nullopt);
         EXPECT_EQ(r.usage, build_usage(3, 0, 0, 0));
       }},
      {"no text gives null content", R"({"content": []})",
       [](const LLMResponse& r) {
         EXPECT_EQ(r.content, std::nullopt);
         EXPECT_EQ(r.finish_reason, "stop");
       }},
      {"content that is not a list",
       R"({"status": 200, "body": {"type": "message", "content": "nope"}})",
       [](const LLMResponse& r) {
         EXPECT_EQ(r.finish_reason, "error");
         EXPECT_EQ(r.content, "Error parsing Anthropic response: invalid content blocks");
       }},
      {"absent content counts as empty", R"({"status": 200, "body": {"type": "message"}})",
       [](const LLMResponse& r) {
         EXPECT_EQ(r.finish_reason, "stop");
         EXPECT_EQ(r.content, std::nullopt);
       }},
  };
  auto p = provider();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.push(json::parse(c.step));
    c.check(chat(*p, kHello));
  }
}

TEST_F(AnthropicTest, ErrorTexts) {
  struct Case {
    const char* what;
    const char* step;
    std::string content;
    bool transient;
  };
  const std::vector<Case> cases = {
      {"rate limited", R"({"status": 429, "body": "{\"type\":\"error\"}"})",
       R"(Anthropic API Error 429: {"type":"error"})", true},
      {"overloaded", R"({"status": 529, "body": "Overloaded"})",
       "Anthropic API Error 529: Overloaded", true},
      {"bad request", R"({"status": 400, "body": "bad image"})",
       "Anthropic API Error 400: bad image", false},
      {"other success status", R"({"status": 201, "body": "{}"})", "Anthropic API Error 201: {}",
       false},
  };
  auto p = provider();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.push(json::parse(c.step));
    LLMResponse r = chat(*p, kHello);
    EXPECT_EQ(r.finish_reason, "error");
    EXPECT_EQ(r.content, c.content);
    EXPECT_EQ(r.error_status_code, static_cast<int>(json::parse(c.step).at("status").as_int64()));
    EXPECT_EQ(LLMProvider::_is_transient_response(r), c.transient);
  }

  fake.push(json::parse(R"({"status": 200, "body": "not json"})"));
  LLMResponse unreadable = chat(*p, kHello);
  EXPECT_TRUE(unreadable.content->starts_with("Error calling Anthropic: JSONDecodeError: "))
      << *unreadable.content;

  AnthropicProvider refused(ctx.get_executor(), "k",
                            "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1");
  LLMResponse r = chat(refused, kHello);
  EXPECT_EQ(r.finish_reason, "error");
  EXPECT_TRUE(r.content->starts_with("Error calling Anthropic: ConnectionError: ")) << *r.content;
  EXPECT_TRUE(LLMProvider::_is_transient_response(r));
}

TEST_F(AnthropicTest, RetryPolicyEndToEnd) {
  auto p = provider();
  testing::ManualClock sleeps;
  testing::record_sleeps(*p, sleeps);
  fake.set_script(json::Array{json::parse(R"({"status": 529, "body": "overloaded_error"})"),
                              json::parse(R"({"status": 500})"), json::Value("done")});
  LLMResponse r = async::run_until_complete(ctx, p->chat_with_retry(kHello));
  EXPECT_EQ(r.content, "done");
  EXPECT_EQ(sleeps.waited_seconds(), (std::vector<double>{1, 2}));

  sleeps.clear_waited();
  fake.clear_requests();
  fake.set_script(json::Array{json::parse(R"({"status": 400, "body": "invalid image"})"),
                              json::Value("described")});
  json::Array with_image = msgs(R"([{"role": "user", "content": [
      {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"},
       "_meta": {"path": "/tmp/cat.png"}}]}])");
  r = async::run_until_complete(ctx, p->chat_with_retry(with_image));
  EXPECT_EQ(r.content, "described");
  EXPECT_TRUE(sleeps.waited().empty());
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body.at("messages").at(0).at("content").at(0).at("type"), "image");
  EXPECT_EQ(requests[1].body.at("messages").at(0).at("content"),
            json::parse(R"([{"type": "text", "text": "[image: /tmp/cat.png]"}])"));
}

}  // namespace
}  // namespace corvane::providers
