/*
 * Turns configuration, limits and failures into the forms that provider requests and LLMResponse
 * use, and adds prompt-cache markers to outgoing JSON. The functions hold no shared state apart
 * from a random engine per thread. The marker functions work on copies, so a caller's message and
 * tool lists stay as they were.
 */
#include "corvane/providers/wire.hpp"

#include <cstdint>
#include <random>

namespace corvane::providers {
namespace {

json::Object ephemeral() { return json::Object{{"type", "ephemeral"}}; }

// A missing or non-string role compares as no match instead of throwing.
bool is_role(const json::Value& msg, std::string_view role) {
  const json::Value* r = json::find(msg, "role");
  return r && r->is_string() && r->get_string() == role;
}

}  // namespace

std::string random_uuid_hex() {
  // The engine is seeded once per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seq{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seq);
  }()};
  uint64_t high = engine();
  uint64_t low = engine();
  // The masks clear four bits of the high half and two of the low half before setting them. In the
  // output, digit index 12 is therefore '4' and index 16 is one of 8, 9, a or b.
  high = (high & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  low = (low & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;    // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  // Digits are taken from the lowest nibble up, so they are stored from the right end of each
  // 16-digit half.
  for (int i = 0; i < 16; ++i) {
    out[15 - i] = kDigits[(high >> (4 * i)) & 0xf];
    out[31 - i] = kDigits[(low >> (4 * i)) & 0xf];
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> header_list(
    const std::optional<config::StringMap>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!headers) return out;
  for (const auto& [name, value] : *headers) out.emplace_back(name, value);
  return out;
}

const char* transport_error_name(net::HttpErrorKind kind) {
  switch (kind) {
    case net::HttpErrorKind::connect:
      return "ConnectionError";
    case net::HttpErrorKind::timeout:
    case net::HttpErrorKind::idle_timeout:
      return "TimeoutError";
    case net::HttpErrorKind::tls:
      return "SSLError";
    case net::HttpErrorKind::too_large:
      return "ResponseTooLargeError";
    case net::HttpErrorKind::protocol:
      return "ProtocolError";
    case net::HttpErrorKind::other:
      break;
  }
  return "HttpError";
}

void mark_http_failure(LLMResponse& r, int status, const net::Headers& headers) {
  r.error_status_code = status;
  r.is_transient = is_transient_status(status);
  std::vector<std::pair<std::string, std::string>> pairs;
  // Just this one header is handed on; without it the pair list stays empty.
  if (auto value = headers.get("Retry-After")) pairs.emplace_back("Retry-After", *value);
  r.retry_after_s = retry_after_of(pairs);
}

void mark_transport_failure(LLMResponse& r, net::HttpErrorKind kind) {
  switch (kind) {
    case net::HttpErrorKind::timeout:
    case net::HttpErrorKind::idle_timeout:
      r.timed_out = true;
      r.is_transient = true;
      break;
    case net::HttpErrorKind::connect:
    case net::HttpErrorKind::protocol:
      r.is_transient = true;
      break;
    case net::HttpErrorKind::too_large:
    case net::HttpErrorKind::tls:
      r.is_transient = false;
      break;
    // is_transient keeps the value it had before the call.
    case net::HttpErrorKind::other:
      break;
  }
}

void apply_limits(net::ClientRequest& req, const CallLimits& limits,
                  std::chrono::milliseconds attempt_timeout) {
  req.total_timeout = attempt_timeout;
  // Zero or negative limits mean "not set" and leave the request's own default in place.
  if (limits.idle_timeout.count() > 0) req.idle_timeout = limits.idle_timeout;
  if (limits.max_response_bytes > 0) req.max_response_size = limits.max_response_bytes;
}

json::Array with_system_cache_markers(const json::Array& messages) {
  json::Array out;
  out.reserve(messages.size());
  for (const auto& item : messages) {
    if (!item.is_object() || !is_role(item, "system")) {
      out.push_back(item);
      continue;
    }
    // The message is copied before editing because the input is const and shared with the caller.
    json::Object msg = item.get_object();
    json::Value* content = msg.if_contains("content");
    if (content && content->is_string()) {
      json::Object block{{"type", "text"}, {"text", content->get_string()}};
      block["cache_control"] = ephemeral();
      *content = json::Array{std::move(block)};
    } else if (content && content->is_array() && !content->get_array().empty() &&
               content->get_array().back().is_object()) {
      content->get_array().back().get_object()["cache_control"] = ephemeral();
    }
    out.push_back(std::move(msg));
  }
  return out;
}

json::Array with_tool_cache_marker(const json::Array& tools) {
  json::Array out = tools;
  // An empty list is returned as is; back() on it would be undefined.
  if (!out.empty() && out.back().is_object())
    out.back().get_object()["cache_control"] = ephemeral();
  return out;
}

}  // namespace corvane::providers
