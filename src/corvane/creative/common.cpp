/*
 * Builds the addresses and headers of the creative services' calls, sends the JSON requests and
 * checks the replies. A client joins base and path, passes the result with its headers to
 * post_json, and gets back a parsed value or a ServiceFailure. MiniMax callers then hand that
 * value to check_minimax_envelope, because a reply with a good HTTP status can still carry an
 * error. The functions share no state, and the environment is read again on each call that needs
 * it.
 */
#include "corvane/creative/common.hpp"

#include <climits>
#include <cstdlib>

#include "corvane/util/media_type.hpp"
#include "corvane/util/random.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::creative {

std::string trimmed(std::string_view text) { return util::trim(text); }

std::string minimax_default_base() {
  const char* env = std::getenv("CORVANE_MINIMAX_API_BASE");
  // A blank variable counts as unset. "/v1" is appended whatever the value ends with, so the
  // variable must hold the host root alone.
  if (env && !util::trim(env).empty()) return without_trailing_slash(util::trim(env)) + "/v1";
  return "https://api.minimax.io/v1";
}

std::string without_trailing_slash(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string endpoint_with(std::string_view base, std::string_view path) {
  std::string root = without_trailing_slash(base);
  std::string suffix = "/" + std::string(path);
  // The leading "/" makes this match a whole path segment: a base ending in "/v1/image_generation"
  // is kept for "image_generation", while one ending in "/my_image_generation" still gets the path
  // added.
  if (root.ends_with(suffix)) return root;
  return root + suffix;
}

net::Headers bearer_headers(const CreativeCapabilityConfig& capability,
                            std::string_view credential) {
  net::Headers headers;
  headers.set("Authorization", "Bearer " + std::string(credential));
  if (capability.extra_headers)
    for (const auto& [name, value] : *capability.extra_headers) headers.set(name, value);
  return headers;
}

// The parameters are taken by value because the coroutine suspends: its frame then owns them,
// where references could dangle once the caller's temporaries are gone.
async::Awaitable<json::Value> post_json(ServiceContext ctx, std::string url, net::Headers headers,
                                        json::Value body, std::chrono::seconds timeout) {
  net::ClientRequest req;
  req.method = "POST";
  // Copied, not moved: the error messages below still name the address.
  req.url = url;
  req.json_body(body);
  for (const auto& [name, value] : headers) req.headers.set(name, value);
  req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  req.allowed_schemes = {"http", "https"};
  net::ClientResponse res;
  try {
    res = co_await ctx.http->send(std::move(req));
  } catch (const net::HttpError& e) {
    throw ServiceFailure("Request to " + url + " failed: " + e.what());
  }
  if (!res.ok()) {
    // An error body can be a whole page, so at most its first 300 bytes go into the message.
    std::string detail = res.body.substr(0, 300);
    throw ServiceFailure("HTTP " + std::to_string(res.status) + " from " + url +
                         (detail.empty() ? "" : ": " + detail));
  }
  std::string error;
  std::optional<json::Value> parsed = json::try_parse(res.body, &error);
  if (!parsed) throw ServiceFailure("Invalid JSON from " + url + ": " + error);
  co_return std::move(*parsed);
}

// A reply without a base_resp object, or with a missing or null status_code, passes as success. A
// code that whole_number cannot read does not: it falls through to the throw, just like a non-zero
// one.
void check_minimax_envelope(const json::Value& reply, std::string_view fallback) {
  const json::Value* base = json::find(reply, "base_resp");
  if (!base || !base->is_object()) return;
  const json::Value* code = json::find(*base, "status_code");
  if (!code || code->is_null()) return;
  std::optional<long long> number = json::whole_number(*code);
  if (number && *number == 0) return;
  std::string message = json::get_string(*base, "status_msg");
  if (util::trim(message).empty()) message = std::string(fallback);
  throw ServiceFailure(message);
}

std::optional<long long> integer_or_digits(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_int64()) return value->as_int64();
  if (value->is_uint64() && value->as_uint64() <= static_cast<unsigned long long>(LLONG_MAX))
    return static_cast<long long>(value->as_uint64());
  if (value->is_string()) {
    std::string_view s = value->get_string();
    // Eighteen digits reach at most 999999999999999999, below the long long limit, so stoll cannot
    // go out of range. Leading zeros count towards the length, and a sign is refused by the digit
    // check.
    if (s.empty() || s.size() > 18) return std::nullopt;
    for (char c : s)
      if (c < '0' || c > '9') return std::nullopt;
    return std::stoll(std::string(s));
  }
  return std::nullopt;
}

// Trimming serves the blank test alone; the text is returned with its surrounding spaces.
std::optional<std::string> nonblank_text(const json::Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string text(value->get_string());
  if (util::trim(text).empty()) return std::nullopt;
  return text;
}

std::string random_file_name(std::string_view prefix, std::string_view extension) {
  return std::string(prefix) + util::random_hex(8) + "." + std::string(extension);
}

std::string checked_media_type(std::string_view data, std::string_view claimed,
                               std::string_view family, std::string_view what) {
  std::optional<std::string> detected = util::sniff_media_type(data);
  std::string prefix = std::string(family) + "/";
  if (!detected || !detected->starts_with(prefix))
    throw ServiceFailure(std::string(what) + " returned data that is not " +
                         (family == "image" ? "an image" : "audio") + " (claimed " +
                         std::string(claimed) + ")");
  return *detected;
}

}  // namespace corvane::creative
