/*
 * Shared groundwork for model providers: it cleans messages before a request, normalises token
 * counts and turns failures into error responses. A call runs from chat_with_retry() through
 * attempt_until(), which applies the time limit, to _safe_chat(), which calls the provider's own
 * chat() and converts exceptions. What comes back is an LLMResponse whose finish_reason,
 * is_transient, retry_after_s and timed_out fields steer the retry loop. One deadline, taken from
 * the provider's clock at the start, covers the attempts and the pauses between them.
 */
#include "corvane/providers/base.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <typeinfo>

#include "corvane/log/log.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::providers {
namespace {

constexpr int kTransientStatuses[] = {429, 500, 502, 503, 504, 529};
constexpr const char* kTransientMarkers[] = {
    "429",       "rate limit", "500",          "502",
    "503",       "504",        "overloaded",   "timeout",
    "timed out", "connection", "server error", "temporarily unavailable"};

bool is_text_block(const json::Object& block) {
  const json::Value* type = json::find(block, "type");
  if (!type || !type->is_string()) return false;
  auto t = type->get_string();
  return t == "text" || t == "input_text" || t == "output_text";
}

// An empty tool_calls array counts as no calls, while a value that is neither an array nor null
// counts as having some. The sanitizer uses this to choose between null content and a placeholder.
bool assistant_with_tool_calls(const json::Object& msg) {
  const json::Value* role = json::find(msg, "role");
  if (!role || !role->is_string() || role->get_string() != "assistant") return false;
  const json::Value* calls = json::find(msg, "tool_calls");
  if (!calls) return false;
  if (calls->is_array()) return !calls->get_array().empty();
  return !calls->is_null();
}

std::string class_name_of(const std::type_info& info) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : info.name();
  // __cxa_demangle allocates its result with malloc, so it is released with free once copied; on
  // failure the pointer is null and free does nothing.
  std::free(demangled);
  if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
  return name;
}

// Seconds since the epoch of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<long long> parse_http_date(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops where the format ends, so any trailing text has to be refused separately.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return static_cast<long long>(timegm(&tm));
}

}  // namespace

bool is_transient_status(int status) {
  for (int s : kTransientStatuses)
    if (s == status) return true;
  return false;
}

// Accepts a number of seconds or an HTTP date and returns the seconds still to wait, never below
// zero. "120" gives 120; a date that falls at 1030 with now at 1000 gives 30, and one already past
// gives 0.
std::optional<double> parse_retry_after_value(std::string_view value, long long now) {
  std::string text = util::trim(value);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The number must span the whole text. strtod also reads "inf" and "nan", which isfinite turns
  // away; they then fail as dates too.
  if (end == text.c_str() + text.size() && std::isfinite(v)) return std::max(0.0, v);
  if (auto when = parse_http_date(text)) return std::max(0.0, static_cast<double>(*when - now));
  return std::nullopt;
}

// The first matching header decides: if its value cannot be read the result is nullopt, and later
// duplicates are not tried.
std::optional<double> retry_after_of(const std::vector<std::pair<std::string, std::string>>& h) {
  for (const auto& [name, value] : h)
    if (util::iequals(name, "retry-after"))
      return parse_retry_after_value(value, static_cast<long long>(std::time(nullptr)));
  return std::nullopt;
}

json::Object to_openai_tool_call(const ToolCallRequest& call) {
  json::Object function;
  function["name"] = call.name;
  // The arguments travel as a string of JSON text inside the function object, not as a nested
  // object.
  function["arguments"] = json::dump_spaced(call.arguments, /*ensure_ascii=*/false);
  if (call.function_provider_specific_fields && !call.function_provider_specific_fields->empty())
    function["provider_specific_fields"] = *call.function_provider_specific_fields;
  json::Object out;
  out["id"] = call.id;
  out["type"] = "function";
  out["function"] = std::move(function);
  if (call.provider_specific_fields && !call.provider_specific_fields->empty())
    out["provider_specific_fields"] = *call.provider_specific_fields;
  return out;
}

// Here input excludes cached tokens, and the prompt total adds them back. With input 100, cache
// read 50, cache write 10 and output 20, the prompt is 160 and the total 180. Negative counts
// become 0 before the sums are made.
Usage build_usage(long long input, long long cache_read, long long cache_write, long long output,
                  long long reasoning) {
  auto clamp = [](long long v) { return std::clamp(v, 0LL, kMaxUsageCount); };
  input = clamp(input);
  cache_read = clamp(cache_read);
  cache_write = clamp(cache_write);
  output = clamp(output);
  reasoning = clamp(reasoning);
  long long prompt = input + cache_read + cache_write;
  return Usage{{"prompt_tokens", prompt},           {"completion_tokens", output},
               {"total_tokens", prompt + output},   {"input_tokens", input},
               {"cached_input_tokens", cache_read}, {"cache_write_tokens", cache_write},
               {"output_tokens", output},           {"reasoning_tokens", reasoning}};
}

// Reads a count from whatever JSON type the reply used; a missing value or another type gives 0.
// Fractions are cut off, so 12.7 and "12.7" both give 12. A negative count passes through here and
// is raised to 0 by build_usage().
long long usage_count(const json::Value* value) {
  if (!value) return 0;
  // Clamped as a double first: converting a double outside the range of long long is undefined.
  auto from_double = [](double d) {
    if (!std::isfinite(d)) return 0LL;
    const double limit = static_cast<double>(kMaxUsageCount);
    return static_cast<long long>(std::clamp(d, -limit, limit));
  };
  switch (value->kind()) {
    case json::Kind::int64:
      return std::clamp<long long>(value->get_int64(), -kMaxUsageCount, kMaxUsageCount);
    case json::Kind::uint64:
      return static_cast<long long>(std::min<std::uint64_t>(value->get_uint64(), kMaxUsageCount));
    case json::Kind::double_:
      return from_double(value->get_double());
    case json::Kind::string: {
      std::string text = util::trim(value->get_string());
      char* end = nullptr;
      double d = std::strtod(text.c_str(), &end);
      // The whole string must be numeric: "12 tokens" gives 0, not 12.
      if (text.empty() || end != text.c_str() + text.size()) return 0;
      return from_double(d);
    }
    default:
      return 0;
  }
}

json::Object usage_to_json(const Usage& usage) {
  json::Object out;
  for (const auto& [k, v] : usage) out[k] = v;
  return out;
}

LLMProvider::LLMProvider(std::optional<std::string> api_key, std::optional<std::string> api_base)
    : api_key_(std::move(api_key)), api_base_(std::move(api_base)) {}

// typeid on *this yields the most derived class, so a subclass gets its own name without
// overriding anything: AnthropicProvider becomes "anthropic". A class called just Provider keeps
// its full name, since stripping the suffix would leave nothing.
std::string LLMProvider::provider_name() const {
  std::string name = class_name_of(typeid(*this));
  constexpr std::string_view suffix = "Provider";
  if (name.size() > suffix.size() && name.ends_with(suffix))
    name.resize(name.size() - suffix.size());
  return util::to_lower(name);
}

// Returns a cleaned copy and leaves the caller's messages untouched. Empty text becomes null on an
// assistant message with tool calls and "(empty)" on others.
json::Array LLMProvider::_sanitize_empty_content(const json::Array& messages) {
  json::Array out;
  out.reserve(messages.size());
  for (const auto& item : messages) {
    if (!item.is_object()) {
      out.push_back(item);
      continue;
    }
    json::Object msg = item.get_object();
    json::Value* content = msg.if_contains("content");
    if (content && content->is_string() && content->get_string().empty()) {
      *content = assistant_with_tool_calls(msg) ? json::Value(nullptr) : json::Value("(empty)");
    } else if (content && content->is_array()) {
      bool changed = false;
      json::Array kept;
      for (const auto& block_value : content->get_array()) {
        if (block_value.is_object()) {
          const json::Object& block = block_value.get_object();
          if (is_text_block(block)) {
            const json::Value* text = json::find(block, "text");
            // A text block without a non-empty string is dropped, even if it carries other keys.
            if (!text || !text->is_string() || text->get_string().empty()) {
              changed = true;
              continue;
            }
          }
          // _meta is internal to the message list and is removed from a copy of the block.
          // _strip_image_content() reads the image path from it, so that function needs messages
          // that still have it.
          if (block.contains("_meta")) {
            json::Object copy = block;
            copy.erase("_meta");
            kept.push_back(std::move(copy));
            changed = true;
            continue;
          }
        }
        kept.push_back(block_value);
      }
      // An array from which nothing was removed stays as it is. If removal emptied it, the same
      // null or "(empty)" rule applies as for empty text.
      if (changed) {
        if (kept.empty())
          *content = assistant_with_tool_calls(msg) ? json::Value(nullptr) : json::Value("(empty)");
        else
          *content = std::move(kept);
      }
    } else if (content && content->is_object()) {
      // A lone block object becomes an array of one. It is copied into the array before the
      // assignment, because content points at the very value being replaced.
      json::Array wrapped;
      wrapped.push_back(*content);
      *content = std::move(wrapped);
    }
    out.push_back(std::move(msg));
  }
  return out;
}

// Keeps just the allowed keys of each message; items that are not objects pass through unchanged.
json::Array LLMProvider::_sanitize_request_messages(const json::Array& messages,
                                                    const std::set<std::string>& allowed_keys) {
  json::Array out;
  out.reserve(messages.size());
  for (const auto& item : messages) {
    if (!item.is_object()) {
      out.push_back(item);
      continue;
    }
    const json::Object& msg = item.get_object();
    json::Object clean;
    for (const auto& kv : msg)
      if (allowed_keys.count(std::string(kv.key()))) clean[kv.key()] = kv.value();
    // The role is looked up in the filtered copy, so the null content is added only when "role"
    // itself is among the allowed keys.
    const json::Value* role = json::find(clean, "role");
    if (role && role->is_string() && role->get_string() == "assistant" &&
        !clean.contains("content"))
      clean["content"] = nullptr;
    out.push_back(std::move(clean));
  }
  return out;
}

bool LLMProvider::_is_transient_error(std::string_view content) {
  // The text is lowered once and searched for substrings, so any marker added to the table must be
  // in lower case.
  std::string lower = util::to_lower(content);
  for (const char* marker : kTransientMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

bool LLMProvider::_is_transient_response(const LLMResponse& response) {
  // An explicit verdict comes first, and false is as final as true. The response built by
  // call_timed_out() depends on this: its text contains "TimeoutError", which the marker search
  // below would take for a transient error.
  if (response.is_transient) return *response.is_transient;
  if (response.error_status_code && is_transient_status(*response.error_status_code)) return true;
  if (response.retry_after_s && response.finish_reason == "error") return true;
  return _is_transient_error(response.content.value_or(""));
}

// Content comes from the reply body when there is a non-blank one, since it usually says more than
// what(). Exceptions other than ProviderError carry no status or headers here and fall back to
// what().
LLMResponse LLMProvider::_error_response_from_exception(const std::exception& error) {
  LLMResponse r;
  r.finish_reason = "error";
  const auto* pe = dynamic_cast<const ProviderError*>(&error);
  std::string body_text;
  if (pe) {
    r.retry_after_s = retry_after_of(pe->headers);
    if (pe->body) {
      body_text = pe->body->is_string() ? std::string(pe->body->get_string())
                                        : json::dump_spaced(*pe->body, false);
    }
    r.error_status_code = pe->status;
    r.error_code = pe->code;
  }
  std::string trimmed = util::trim(body_text);
  if (!trimmed.empty())
    r.content = "Error: " + std::string(util::utf8_prefix(trimmed, 500));
  else
    r.content = std::string("Error calling LLM: ") + error.what();
  // The status outranks the header: a 400 with Retry-After is still not transient. With neither
  // present is_transient stays unset, and _is_transient_response() judges by the text.
  if (r.error_status_code)
    r.is_transient = is_transient_status(*r.error_status_code);
  else if (r.retry_after_s)
    r.is_transient = true;
  return r;
}

// Replaces image_url blocks with a text note, such as "[image: a.png]" when _meta holds the path
// a.png. Returns nullopt when there was no image, which tells the caller that a second try would
// send the same request.
std::optional<json::Array> LLMProvider::_strip_image_content(const json::Array& messages) {
  bool found = false;
  json::Array out;
  out.reserve(messages.size());
  for (const auto& item : messages) {
    const json::Value* content = item.is_object() ? json::find(item, "content") : nullptr;
    if (!content || !content->is_array()) {
      out.push_back(item);
      continue;
    }
    json::Array blocks;
    for (const auto& block : content->get_array()) {
      const json::Value* type = json::find(block, "type");
      if (type && type->is_string() && type->get_string() == "image_url") {
        found = true;
        std::string path;
        if (const json::Value* meta = json::find(block, "_meta"))
          path = json::get_string(*meta, "path");
        json::Object text;
        text["type"] = "text";
        text["text"] = path.empty() ? std::string("[image omitted]") : "[image: " + path + "]";
        blocks.push_back(std::move(text));
      } else {
        blocks.push_back(block);
      }
    }
    json::Object msg = item.get_object();
    msg["content"] = std::move(blocks);
    out.push_back(std::move(msg));
  }
  if (!found) return std::nullopt;
  return out;
}

async::Awaitable<LLMResponse> LLMProvider::_safe_chat(const json::Array& messages,
                                                      ChatOptions options) {
  std::exception_ptr failure;
  try {
    auto response = co_await chat(messages, std::move(options));
    co_return response;
  } catch (const std::exception& e) {
    // Cancellation must keep unwinding; turned into a response, it would look like a failed call
    // and the retry loop would carry on.
    if (async::is_cancelled(e)) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    co_return _error_response_from_exception(e);
  } catch (...) {
    co_return _error_response_from_exception(std::runtime_error("unknown failure"));
  }
}

namespace {

// Marked not transient because the time budget shared by all attempts is spent. A limit of 60000
// ms reads "60 s", and 1500 ms reads "1500 ms".
LLMResponse call_timed_out(std::chrono::milliseconds limit) {
  LLMResponse r;
  r.finish_reason = "error";
  std::string span = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                               : std::to_string(limit.count()) + " ms";
  r.content = "Error calling LLM: TimeoutError: the model call took longer than " + span;
  r.is_transient = false;
  r.timed_out = true;
  return r;
}

}  // namespace

// The deadline is an absolute time, so a later attempt gets only what earlier ones left over. A
// timeout message still quotes the full call_timeout, not that remainder.
async::Awaitable<LLMResponse> LLMProvider::attempt_until(const json::Array& messages,
                                                         ChatOptions options,
                                                         async::Clock::time_point deadline) {
  auto remaining = deadline - clock->now();
  if (remaining <= async::Duration::zero()) co_return call_timed_out(limits.call_timeout);
  auto attempt = _safe_chat(messages, std::move(options));
  std::optional<LLMResponse> response = co_await async::with_timeout(std::move(attempt), remaining);
  if (!response) co_return call_timed_out(limits.call_timeout);
  co_return std::move(*response);
}

// Makes up to three attempts with a pause after each transient failure, then a last one whose
// result is returned whatever it is. Unset options fall back to the provider's generation
// settings. Failures normally come back as responses with finish_reason "error", while
// cancellation is thrown.
async::Awaitable<LLMResponse> LLMProvider::chat_with_retry(const json::Array& messages,
                                                           RetryOptions options) {
  ChatOptions chat_options;
  chat_options.tools = std::move(options.tools);
  chat_options.model = std::move(options.model);
  chat_options.max_tokens = options.max_tokens.value_or(generation.max_tokens);
  chat_options.temperature = options.temperature.value_or(generation.temperature);
  chat_options.reasoning_effort =
      options.reasoning_effort ? *options.reasoning_effort : generation.reasoning_effort;
  chat_options.tool_choice = std::move(options.tool_choice);

  const async::Clock::time_point deadline = clock->now() + limits.call_timeout;
  constexpr int kDelays[] = {1, 2, 4};
  constexpr int kAttempts = 3;
  int timeouts = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // chat_options is passed by copy, so it is still intact for the next attempt.
    auto response = co_await attempt_until(messages, chat_options, deadline);
    if (response.finish_reason != "error") co_return response;
    if (!_is_transient_response(response)) {
      // A permanent error may be caused by the images, so the call is made once more without them.
      // That second result is final, even if it is a transient error. After a timeout there is no
      // such try.
      auto stripped = _strip_image_content(messages);
      if (stripped && !response.timed_out) {
        log::warning("Non-transient LLM error with image content, retrying without images");
        auto retried = co_await attempt_until(*stripped, chat_options, deadline);
        co_return retried;
      }
      co_return response;
    }
    if (response.timed_out && ++timeouts > 1) co_return response;
    // The server's wait is used up to a cap; without one the pauses are 1, 2 and 4 seconds.
    double delay = response.retry_after_s ? std::min(*response.retry_after_s, kMaxRetryAfterSeconds)
                                          : static_cast<double>(kDelays[attempt - 1]);
    auto wait = std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(delay));
    // Sleeping up to the deadline would leave no time for another call. With 3 s left and a delay
    // of 4 s, the present error is returned at once instead of a timeout later.
    if (clock->now() + wait >= deadline) co_return response;
    std::string text = util::to_lower(util::utf8_prefix(response.content.value_or(""), 120));
    log::warning("LLM transient error (attempt {}/{}), retrying in {}s: {}", attempt, kAttempts,
                 delay, text);
    co_await async::sleep(wait, *clock);
  }
  // Reached after the third pause, so this is the fourth call; neither the retry nor the image
  // fallback follows it.
  auto last = co_await attempt_until(messages, chat_options, deadline);
  co_return last;
}

}  // namespace corvane::providers
