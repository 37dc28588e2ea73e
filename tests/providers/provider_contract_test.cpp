/*
 * Checks what the provider base class does for its derived classes: usage counts, message
 * clean-up, turning exceptions into error responses, and the retry loop. The clean-up and
 * classification tests call the static helpers directly, mostly through tables of cases. The retry
 * tests queue steps on a scripted provider, push messages through chat_with_retry on a private
 * event loop, and then look at three traces: the messages seen, the options seen and the delays
 * waited. Delays run on a manual clock, so back-off is checked without real waiting.
 */
#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "corvane/log/log.hpp"
#include "corvane/providers/base.hpp"
#include "support/manual_clock.hpp"

namespace async = corvane::async;
namespace json = corvane::json;
using corvane::providers::ChatOptions;
using corvane::providers::LLMProvider;
using corvane::providers::LLMResponse;
using corvane::providers::ProviderError;
using corvane::providers::RetryOptions;

namespace {

// A provider whose calls follow a script: each step either answers or throws.
class ScriptedProvider : public LLMProvider {
 public:
  // Exactly one of the two members is meant to be set. A step with fail has no reply to fall back
  // on, so its function must throw; otherwise chat would dereference an empty optional.
  struct Step {
    std::optional<LLMResponse> reply;
    std::function<void()> fail;
  };
  // Consumed from the front, one step per call to chat, so the queue order is the order of the
  // attempts.
  std::deque<Step> steps;
  // Full copies, one per call, so a test can compare what the first attempt and a later one were
  // sent.
  std::vector<json::Array> seen_messages;
  std::vector<ChatOptions> seen_options;
  // The back-off jumps over its delays; sleeps.waited_seconds() lists them.
  corvane::testing::ManualClock sleeps;

  ScriptedProvider() {
    // Auto-advance has to be on before a retry sleeps, since nothing in these tests moves the
    // clock by hand. The base class gets a pointer to a member of this same object, so the tests
    // build the provider in place and pass it on by reference.
    sleeps.set_auto_advance(true);
    clock = &sleeps;
  }

  async::Awaitable<LLMResponse> chat(const json::Array& messages, ChatOptions options) override {
    // Recording comes before the script is consulted, so attempts that throw are counted too. Four
    // failing steps therefore leave four entries.
    seen_messages.push_back(messages);
    seen_options.push_back(options);
    if (steps.empty()) throw std::runtime_error("script exhausted");
    // The step is moved out before pop_front destroys the queue's element; a reference to the
    // front would dangle in the lines below.
    Step step = std::move(steps.front());
    steps.pop_front();
    if (step.fail) step.fail();
    co_return *step.reply;
  }
  std::string get_default_model() const override { return "scripted-model"; }
};

// Without a body the error carries only its message, "HTTP 429" for status 429, and that text is
// what the converted response then shows. A given body is stored as a JSON string, not parsed.
ProviderError http_error(int status, std::optional<std::string> body = std::nullopt,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  ProviderError e("HTTP " + std::to_string(status));
  e.status = status;
  if (body) e.body = json::Value(*body);
  e.headers = std::move(headers);
  return e;
}

// The error is captured by value because the step runs long after this function has returned.
ScriptedProvider::Step failing(ProviderError e) {
  return {std::nullopt, [e] { throw e; }};
}
ScriptedProvider::Step answer(std::string text) {
  LLMResponse r;
  r.content = std::move(text);
  return {r, nullptr};
}

json::Array user_text(std::string text) {
  return json::Array{json::Object{{"role", "user"}, {"content", std::move(text)}}};
}

// The image is the second block, after the text, and carries its local path under _meta. The retry
// test relies on both: it looks at index 1 and expects the path in the replacement text.
json::Array user_with_image() {
  json::Object image{{"type", "image_url"},
                     {"image_url", json::Object{{"url", "data:image/png;base64,AAAA"}}},
                     {"_meta", json::Object{{"path", "/tmp/cat.png"}}}};
  json::Array blocks{json::Object{{"type", "text"}, {"text", "what is this"}}, image};
  return json::Array{json::Object{{"role", "user"}, {"content", blocks}}};
}

// Each call gets its own event loop and drives the coroutine to its end, so one provider can be
// run several times in a test. Messages are taken by value, which leaves the caller's array
// available for comparison.
LLMResponse run(ScriptedProvider& p, json::Array messages, RetryOptions options = {}) {
  boost::asio::io_context ctx;
  return async::run_until_complete(ctx, p.chat_with_retry(std::move(messages), std::move(options)));
}

}  // namespace

TEST(BuildUsage, SumsDimensionsAndClampsNegatives) {
  // The prompt total is plain input plus cached input plus cache writes: 100 + 20 + 5 = 125.
  // Adding the output of 50 gives 175. The 30 reasoning tokens are reported but not added to the
  // total.
  auto u = corvane::providers::build_usage(100, 20, 5, 50, 30);
  EXPECT_EQ(u.at("prompt_tokens"), 125);
  EXPECT_EQ(u.at("total_tokens"), 175);
  EXPECT_EQ(u.at("completion_tokens"), 50);
  EXPECT_EQ(u.at("output_tokens"), 50);
  EXPECT_EQ(u.at("reasoning_tokens"), 30);
  EXPECT_EQ(u.at("input_tokens"), 100);
  EXPECT_EQ(u.at("cached_input_tokens"), 20);
  EXPECT_EQ(u.at("cache_write_tokens"), 5);
  EXPECT_EQ(u.size(), 8u);
  auto neg = corvane::providers::build_usage(-5, 0, 0, -1, -2);
  for (const auto& [k, v] : neg) EXPECT_EQ(v, 0) << k;

  // Fractions are truncated, so 12.9 gives 12 and not 13, and numeric text is read as a number.
  // Null, other text and a missing key all count as 0.
  json::Value n = json::parse(R"j({"a": 12.9, "b": "7", "c": null, "d": "x"})j");
  EXPECT_EQ(corvane::providers::usage_count(json::find(n, "a")), 12);
  EXPECT_EQ(corvane::providers::usage_count(json::find(n, "b")), 7);
  EXPECT_EQ(corvane::providers::usage_count(json::find(n, "c")), 0);
  EXPECT_EQ(corvane::providers::usage_count(json::find(n, "d")), 0);
  EXPECT_EQ(corvane::providers::usage_count(json::find(n, "missing")), 0);
}

// Counts a reply can claim beyond any real one: read capped instead of overflowing, and the sums
// of the usage map stay exact.
TEST(BuildUsage, CapsHugeCounts) {
  using corvane::providers::kMaxUsageCount;
  using corvane::providers::usage_count;
  // Covers a double far outside the integer range, the same number as text, the largest unsigned
  // 64-bit value and both ends of the signed range. Negative values are capped at the negative
  // limit here, not at zero; raising negatives to zero happens in build_usage.
  json::Value n = json::parse(R"j({"big": 1e300, "neg": -1e300, "text": "1e300",
      "u": 18446744073709551615, "i": 9223372036854775807, "low": -9223372036854775808})j");
  EXPECT_EQ(usage_count(json::find(n, "big")), kMaxUsageCount);
  EXPECT_EQ(usage_count(json::find(n, "neg")), -kMaxUsageCount);
  EXPECT_EQ(usage_count(json::find(n, "text")), kMaxUsageCount);
  EXPECT_EQ(usage_count(json::find(n, "u")), kMaxUsageCount);
  EXPECT_EQ(usage_count(json::find(n, "i")), kMaxUsageCount);
  EXPECT_EQ(usage_count(json::find(n, "low")), -kMaxUsageCount);

  // Each count has to be capped before it is added, because summing the raw maximums would
  // overflow a signed integer. The expected totals show the order: three capped parts make the
  // prompt, and the capped output makes it four.
  const long long huge = std::numeric_limits<long long>::max();
  auto u = corvane::providers::build_usage(huge, huge, huge, huge, huge);
  EXPECT_EQ(u.at("input_tokens"), kMaxUsageCount);
  EXPECT_EQ(u.at("prompt_tokens"), 3 * kMaxUsageCount);
  EXPECT_EQ(u.at("total_tokens"), 4 * kMaxUsageCount);
  EXPECT_EQ(u.at("reasoning_tokens"), kMaxUsageCount);
}

TEST(ToolCallSerialisation, ArgumentsKeepNonAsciiAndProviderFields) {
  corvane::providers::ToolCallRequest call{"call_1", "write_file",
                                           json::Object{{"path", "笔记.md"}, {"n", 2}}};
  auto plain = corvane::providers::to_openai_tool_call(call);
  EXPECT_EQ(
      json::dump_compact(plain),
      R"j({"id":"call_1","type":"function","function":{"name":"write_file","arguments":"{\"path\": \"笔记.md\", \"n\": 2}"}})j");
  // The two maps end up at different levels: the first beside "function" in the call, the second
  // inside the "function" object.
  call.provider_specific_fields = json::Object{{"sig", "abc"}};
  call.function_provider_specific_fields = json::Object{{"thought", true}};
  auto extra = corvane::providers::to_openai_tool_call(call);
  EXPECT_EQ(extra.at("provider_specific_fields").at("sig").as_string(), "abc");
  EXPECT_TRUE(extra.at("function").at("provider_specific_fields").at("thought").as_bool());
  call.provider_specific_fields = json::Object{};  // empty maps are left out
  EXPECT_FALSE(corvane::providers::to_openai_tool_call(call).contains("provider_specific_fields"));
}

TEST(SanitizeEmptyContent, Table) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // What replaces empty content depends on the message: an assistant message with tool calls gets
  // null, while the user messages get "(empty)". Empty text blocks are dropped from a list, and
  // the replacement applies only when no block is left. A block without a "text" key counts as
  // empty as well.
  const Case cases[] = {
      {"assistant with tool calls",
       R"j({"role":"assistant","content":"","tool_calls":[{"id":"1"}]})j",
       R"j({"role":"assistant","content":null,"tool_calls":[{"id":"1"}]})j"},
      {"empty user text", R"j({"role":"user","content":""})j",
       R"j({"role":"user","content":"(empty)"})j"},
      {"only empty text block", R"j({"role":"user","content":[{"type":"text","text":""}]})j",
       R"j({"role":"user","content":"(empty)"})j"},
      {"assistant blocks all empty",
       R"j({"role":"assistant","content":[{"type":"output_text"}],"tool_calls":[{"id":"1"}]})j",
       R"j({"role":"assistant","content":null,"tool_calls":[{"id":"1"}]})j"},
      {"meta removed, empty dropped",
       R"j({"role":"user","content":[{"type":"input_text","text":""},{"type":"image_url","image_url":{"url":"u"},"_meta":{"path":"/p"}}]})j",
       R"j({"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]})j"},
      {"single block map wrapped", R"j({"role":"user","content":{"type":"text","text":"hi"}})j",
       R"j({"role":"user","content":[{"type":"text","text":"hi"}]})j"},
      {"untouched", R"j({"role":"tool","tool_call_id":"1","name":"x","content":"ok"})j",
       R"j({"role":"tool","tool_call_id":"1","name":"x","content":"ok"})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Array in{json::parse(c.in)};
    auto out = LLMProvider::_sanitize_empty_content(in);
    // Compared as text, so key order matters too: replaced content must stay in its original
    // position.
    EXPECT_EQ(json::dump_compact(out.at(0)), c.out);
    EXPECT_EQ(json::dump_compact(in.at(0)), json::dump_compact(json::parse(c.in)));  // a copy
  }
}

TEST(SanitizeRequestMessages, KeepsAllowedKeysAndGivesAssistantNullContent) {
  // "timestamp" and "attachments" are not in the allowed list and disappear. The assistant message
  // has no content key, so a null one is appended after the kept keys, even though its tool_calls
  // list is empty.
  json::Array in =
      json::parse(
          R"j([{"role":"assistant","tool_calls":[],"timestamp":"t"},{"role":"user","content":"x","attachments":[]}])j")
          .as_array();
  auto out = LLMProvider::_sanitize_request_messages(in, {"role", "content", "tool_calls"});
  EXPECT_EQ(
      json::dump_compact(out),
      R"j([{"role":"assistant","tool_calls":[],"content":null},{"role":"user","content":"x"}])j");
}

TEST(ErrorConversion, Table) {
  struct Case {
    const char* name;
    ProviderError error;
    std::string content;
    std::optional<int> status;
    std::optional<bool> transient;
    std::optional<double> retry_after;
  };
  // 600 characters against a limit of 500, so the expected text is the prefix "Error: " plus the
  // first 500. The limit covers the body alone, not the prefix.
  std::string long_body(600, 'x');
  ProviderError bare("connection reset by peer");
  std::vector<Case> cases = {
      {"429 without body", http_error(429), "Error calling LLM: HTTP 429", 429, true, std::nullopt},
      {"400 with body", http_error(400, std::string("  bad request  ")), "Error: bad request", 400,
       false, std::nullopt},
      {"body cut at 500", http_error(500, long_body), "Error: " + long_body.substr(0, 500), 500,
       true, std::nullopt},
      {"retry-after number", http_error(503, std::nullopt, {{"Retry-After", "2.5"}}),
       "Error calling LLM: HTTP 503", 503, true, 2.5},
      {"retry-after garbage", http_error(400, std::nullopt, {{"retry-after", "abc"}}),
       "Error calling LLM: HTTP 400", 400, false, std::nullopt},
      {"no status", bare, "Error calling LLM: connection reset by peer", std::nullopt, std::nullopt,
       std::nullopt},
  };
  // Three spellings of the header name occur in this test, and the lookup must accept them all.
  // With no status to go by, a usable delay alone marks the error as transient, whereas the bare
  // error above leaves that flag unset.
  ProviderError only_retry("slow down");
  only_retry.headers = {{"RETRY-AFTER", "3"}};
  cases.push_back(
      {"retry-after alone", only_retry, "Error calling LLM: slow down", std::nullopt, true, 3.0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LLMProvider::_error_response_from_exception(c.error);
    EXPECT_EQ(r.finish_reason, "error");
    EXPECT_EQ(r.content.value_or(""), c.content);
    EXPECT_EQ(r.error_status_code, c.status);
    EXPECT_EQ(r.is_transient, c.transient);
    EXPECT_EQ(r.retry_after_s, c.retry_after);
  }
  // A structured body is shown as its JSON text, with spaces after the colons.
  json::Value doc = json::Object{{"error", json::Object{{"message", "nope"}}}};
  ProviderError with_doc("HTTP 401");
  with_doc.status = 401;
  with_doc.body = doc;
  EXPECT_EQ(LLMProvider::_error_response_from_exception(with_doc).content.value_or(""),
            R"j(Error: {"error": {"message": "nope"}})j");
}

TEST(TransientClassification, Table) {
  struct Case {
    const char* name;
    LLMResponse r;
    bool transient;
  };
  auto make = [](std::string content, std::optional<int> status = std::nullopt,
                 std::optional<bool> flag = std::nullopt,
                 std::optional<double> retry = std::nullopt) {
    LLMResponse r;
    r.finish_reason = "error";
    r.content = std::move(content);
    r.error_status_code = status;
    r.is_transient = flag;
    r.retry_after_s = retry;
    return r;
  };
  // The first case sets signs against each other: status 503 would suggest a retry, but the
  // explicit false decides. The "whatever" cases have neutral text, so the status or the delay
  // must decide alone. The marker cases have neither, and their mixed capitals show that the text
  // match ignores case.
  const Case cases[] = {
      {"explicit flag wins", make("Error: 503 overloaded", 503, false), false},
      {"transient status", make("Error: whatever", 529), true},
      {"retry-after", make("Error: whatever", std::nullopt, std::nullopt, 1.0), true},
      {"connection marker", make("Error calling LLM: Connection reset"), true},
      {"timed out marker", make("Error calling LLM: request Timed Out"), true},
      {"invalid key", make("Error calling LLM: invalid API key"), false},
      {"permanent status", make("Error: bad", 401), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LLMProvider::_is_transient_response(c.r), c.transient);
  }
}

TEST(ChatWithRetry, TransientFailuresRetryAfterOneTwoFourSecondsThenReturnTheFourth) {
  corvane::log::Capture capture;
  ScriptedProvider p;
  // One first attempt plus three retries uses up all four steps; a fifth call would find the
  // script empty.
  for (int i = 0; i < 4; ++i) p.steps.push_back(failing(http_error(429)));
  auto r = run(p, user_text("hi"));
  EXPECT_EQ(p.seen_messages.size(), 4u);
  // Three delays for four attempts: nothing is waited after the last failure, whose response is
  // returned as it stands.
  EXPECT_EQ(p.sleeps.waited_seconds(), (std::vector<double>{1, 2, 4}));
  EXPECT_EQ(r.finish_reason, "error");
  EXPECT_EQ(r.content.value_or(""), "Error calling LLM: HTTP 429");
  // The logged error text is in lower case, while the returned content checked above keeps its
  // capitals.
  EXPECT_TRUE(capture.contains(
      "warning", "LLM transient error (attempt 1/3), retrying in 1s: error calling llm: http 429"));
  EXPECT_TRUE(capture.contains("warning", "(attempt 3/3), retrying in 4s"));
}

TEST(ChatWithRetry, RecoversAfterTransientFailures) {
  ScriptedProvider p;
  p.steps.push_back(failing(http_error(503)));
  p.steps.push_back(answer("hello"));
  auto r = run(p, user_text("hi"));
  EXPECT_EQ(r.content.value_or(""), "hello");
  EXPECT_EQ(p.sleeps.waited_seconds(), (std::vector<double>{1}));
}

TEST(ChatWithRetry, PermanentFailureWithImageRetriesOnceWithoutImage) {
  corvane::log::Capture capture;
  ScriptedProvider p;
  // Status 400 is not transient, so this retry is not part of the back-off: it follows at once and
  // the list of waits stays empty.
  p.steps.push_back(failing(http_error(400, std::string("image not supported"))));
  p.steps.push_back(failing(http_error(400, std::string("still bad"))));
  auto messages = user_with_image();
  auto r = run(p, messages);
  ASSERT_EQ(p.seen_messages.size(), 2u);
  EXPECT_TRUE(p.sleeps.waited().empty());
  EXPECT_EQ(r.content.value_or(""), "Error: still bad");  // the one retry's result, whatever it is
  auto blocks = p.seen_messages[1].at(0).at("content").as_array();
  EXPECT_EQ(json::dump_compact(blocks[1]), R"j({"type":"text","text":"[image: /tmp/cat.png]"})j");
  EXPECT_TRUE(capture.contains(
      "warning", "Non-transient LLM error with image content, retrying without images"));
  // The caller's messages are untouched.
  EXPECT_EQ(messages.at(0).at("content").as_array()[1].at("type").as_string(), "image_url");
}

TEST(ChatWithRetry, PermanentFailureWithoutImageIsReturnedAfterOneCall) {
  ScriptedProvider p;
  // With no image to remove, a second attempt would send the same request again, so the first
  // error is returned directly.
  p.steps.push_back(failing(http_error(400, std::string("bad request"))));
  auto r = run(p, user_text("hi"));
  EXPECT_EQ(p.seen_messages.size(), 1u);
  EXPECT_EQ(r.content.value_or(""), "Error: bad request");
}

TEST(ChatWithRetry, GenerationDefaultsAndExplicitAbsentReasoning) {
  ScriptedProvider p;
  // Provider-wide defaults, used for whatever a call leaves unset. The first run passes no options
  // and must see all three values.
  p.generation = {0.2, 1234, std::string("high")};
  p.steps.push_back(answer("a"));
  p.steps.push_back(answer("b"));
  run(p, user_text("x"));
  RetryOptions explicit_none;
  // Assigning an empty optional differs from leaving the field alone: it says "no reasoning
  // effort" and overrides the default "high". If the two were confused, the second call would
  // still see "high".
  explicit_none.reasoning_effort = std::optional<std::string>{};
  explicit_none.max_tokens = 10;
  run(p, user_text("x"), explicit_none);
  ASSERT_EQ(p.seen_options.size(), 2u);
  EXPECT_EQ(p.seen_options[0].max_tokens, 1234);
  EXPECT_DOUBLE_EQ(p.seen_options[0].temperature, 0.2);
  EXPECT_EQ(p.seen_options[0].reasoning_effort, "high");
  EXPECT_EQ(p.seen_options[1].max_tokens, 10);
  EXPECT_FALSE(p.seen_options[1].reasoning_effort.has_value());
}

TEST(ChatWithRetry, CancellationPassesThrough) {
  ScriptedProvider p;
  // Cancellation must leave chat_with_retry as an exception. Turned into an error response, it
  // could be retried or mistaken for a provider failure.
  p.steps.push_back({std::nullopt, [] { throw corvane::async::Cancelled(); }});
  EXPECT_THROW(run(p, user_text("x")), corvane::async::Cancelled);
}

TEST(StripImageContent, NoImageMeansAbsentAndMissingPathIsOmitted) {
  // An absent result means there was nothing to strip, which lets a caller tell a pointless retry
  // from a useful one.
  EXPECT_FALSE(LLMProvider::_strip_image_content(user_text("x")).has_value());
  // This image has no _meta path, so its placeholder is the general "[image omitted]" instead of
  // one naming a file.
  json::Array msgs =
      json::parse(R"j([{"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]}])j")
          .as_array();
  auto out = LLMProvider::_strip_image_content(msgs);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(json::dump_compact(*out),
            R"j([{"role":"user","content":[{"type":"text","text":"[image omitted]"}]}])j");
}

TEST(ProviderName, DefaultsToClassNameWithoutProviderSuffix) {
  ScriptedProvider p;
  // The test class does not override the name, so the default is derived from ScriptedProvider:
  // the suffix is dropped and the rest put in lower case.
  EXPECT_EQ(p.provider_name(), "scripted");
}
