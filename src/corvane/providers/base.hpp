// The contract every language-model provider implements, the normalised reply record, the
// usage map, and the retry policy that turns provider failures into error replies.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/json/json.hpp"

namespace corvane::providers {

// One tool call requested by the model.
struct ToolCallRequest {
  std::string id;
  std::string name;
  json::Object arguments;
  // The arguments text ended inside a string, array or object (a reply cut short); what was
  // read is in `arguments`, but the call must not run.
  bool arguments_cut_off = false;
  std::optional<json::Object> provider_specific_fields;
  std::optional<json::Object> function_provider_specific_fields;
};

// The tool-call map stored in assistant messages; arguments as JSON text, non-ASCII unescaped.
json::Object to_openai_tool_call(const ToolCallRequest& call);

using Usage = std::map<std::string, long long>;

// The largest count a usage map holds (2^53): a reply claiming more is capped there, so sums of
// counts can never overflow.
inline constexpr long long kMaxUsageCount = 1LL << 53;

// The eight-key usage map from five per-dimension counts (negative counts become 0, larger ones
// than kMaxUsageCount become kMaxUsageCount).
Usage build_usage(long long input = 0, long long cache_read = 0, long long cache_write = 0,
                  long long output = 0, long long reasoning = 0);
// A count read from a provider document: numbers (truncated) and numeric strings, within
// -kMaxUsageCount..kMaxUsageCount; else 0.
long long usage_count(const json::Value* value);
json::Object usage_to_json(const Usage& usage);

struct LLMResponse {
  std::optional<std::string> content;
  std::vector<ToolCallRequest> tool_calls;
  std::string finish_reason = "stop";
  Usage usage;
  std::optional<std::string> reasoning_content;
  std::optional<json::Array> thinking_blocks;
  std::optional<int> error_status_code;
  std::optional<std::string> error_code;
  std::optional<double> retry_after_s;
  std::optional<bool> is_transient;
  // The call ran out of time (the idle limit, the attempt's limit or the whole call's limit).
  bool timed_out = false;

  bool has_tool_calls() const { return !tool_calls.empty(); }
};

struct GenerationSettings {
  double temperature = 0.7;
  int max_tokens = 4096;
  std::optional<std::string> reasoning_effort;
};

// Time and size limits of model calls.
struct CallLimits {
  // An attempt fails when no byte arrived for this long.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // chat_with_retry as a whole, every attempt and wait included.
  std::chrono::milliseconds call_timeout{std::chrono::minutes(10)};
  // A response body longer than this fails the attempt.
  size_t max_response_bytes = size_t{64} << 20;
};

// The longest wait a Retry-After header may impose.
inline constexpr double kMaxRetryAfterSeconds = 60;

// The seconds a Retry-After value asks for: a number of seconds, or an HTTP date (measured from
// `now`, a Unix time). Negative waits become 0; nullopt for an unreadable value.
std::optional<double> parse_retry_after_value(std::string_view value, long long now);
// The first Retry-After header of a list, read with the current time.
std::optional<double> retry_after_of(const std::vector<std::pair<std::string, std::string>>& h);
// Statuses worth another attempt: 429, 500, 502, 503, 504 and 529 (overloaded).
bool is_transient_status(int status);

// Arguments of one model call besides the messages.
struct ChatOptions {
  std::optional<json::Array> tools;  // function-tool definitions
  std::optional<std::string> model;  // absent: the provider's default
  int max_tokens = 4096;
  double temperature = 0.7;
  std::optional<std::string> reasoning_effort;
  // "auto", "required", "none", or {"type": "function", "function": {"name": ...}}.
  std::optional<json::Value> tool_choice;
};

// Arguments of chat_with_retry: unset generation values come from the provider's `generation`.
// `reasoning_effort` set to an empty optional passes "absent" explicitly.
struct RetryOptions {
  std::optional<json::Array> tools;
  std::optional<std::string> model;
  std::optional<int> max_tokens;
  std::optional<double> temperature;
  std::optional<std::optional<std::string>> reasoning_effort;
  std::optional<json::Value> tool_choice;
};

// A failed model call as concrete providers raise it: whatever of status, provider error code,
// response headers and body they know.
class ProviderError : public std::runtime_error {
 public:
  explicit ProviderError(const std::string& message) : std::runtime_error(message) {}
  std::optional<int> status;
  std::optional<std::string> code;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<json::Value> body;  // a document, or a string holding the response text
};

class LLMProvider {
 public:
  LLMProvider(std::optional<std::string> api_key = std::nullopt,
              std::optional<std::string> api_base = std::nullopt);
  virtual ~LLMProvider() = default;

  // Stable identifier for usage records and logs: by default the class name without a trailing
  // "Provider", lower-cased.
  virtual std::string provider_name() const;

  static json::Array _sanitize_empty_content(const json::Array& messages);
  static json::Array _sanitize_request_messages(const json::Array& messages,
                                                const std::set<std::string>& allowed_keys);

  // One model call. May throw (ProviderError, or anything else); callers that must not fail
  // use chat_with_retry. `messages` is read, never copied on the way down: the caller keeps it
  // alive and unchanged until the returned awaitable has completed (as with chat_with_retry).
  virtual async::Awaitable<LLMResponse> chat(const json::Array& messages, ChatOptions options) = 0;

  // Transient markers in an error text.
  static bool _is_transient_error(std::string_view content);
  static bool _is_transient_response(const LLMResponse& response);
  static LLMResponse _error_response_from_exception(const std::exception& error);
  // Messages with every image block replaced by a text block; nullopt when there was none.
  static std::optional<json::Array> _strip_image_content(const json::Array& messages);

  // chat() with every failure but cancellation converted into an error response.
  async::Awaitable<LLMResponse> _safe_chat(const json::Array& messages, ChatOptions options);
  // The retry policy: delays of 1, 2 and 4 seconds for transient failures (a Retry-After of the
  // reply replaces the delay, up to kMaxRetryAfterSeconds), one retry without images for a
  // permanent failure of a request that has images. A failure that timed out is retried once at
  // most; the whole call ends within limits.call_timeout. Never throws except on cancellation.
  async::Awaitable<LLMResponse> chat_with_retry(const json::Array& messages,
                                                RetryOptions options = {});

  virtual std::string get_default_model() const = 0;

  const std::optional<std::string>& api_key() const { return api_key_; }
  const std::optional<std::string>& api_base() const { return api_base_; }

  GenerationSettings generation;
  CallLimits limits;
  // The clock chat_with_retry measures its limit on and waits on between attempts. Not owned.
  async::TimeSource* clock = &async::real_time();

 private:
  // One attempt, cut off (as a timed-out error reply) when `deadline` passes.
  async::Awaitable<LLMResponse> attempt_until(const json::Array& messages, ChatOptions options,
                                              async::Clock::time_point deadline);

  std::optional<std::string> api_key_;
  std::optional<std::string> api_base_;
};

}  // namespace corvane::providers
