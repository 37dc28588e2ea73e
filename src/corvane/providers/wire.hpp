// Small pieces shared by the HTTP-based providers.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/config/config_map.hpp"
#include "corvane/json/json.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/providers/base.hpp"

namespace corvane::providers {

// A random (version 4) UUID as 32 lower-case hexadecimal digits.
std::string random_uuid_hex();

// Header pairs from the configuration's optional header map.
std::vector<std::pair<std::string, std::string>> header_list(
    const std::optional<config::StringMap>& headers);

// A short class-like name for a transport failure ("ConnectionError", "TimeoutError", ...).
const char* transport_error_name(net::HttpErrorKind kind);

// The status of a failed HTTP reply decides whether it is worth another attempt; its
// Retry-After header (seconds or an HTTP date) is kept.
void mark_http_failure(LLMResponse& r, int status, const net::Headers& headers);
// A transport failure: connection failures, cut-off replies and time-outs are worth another
// attempt (time-outs are flagged as such); a reply over the size limit or a refused TLS peer is
// not. Other failures keep being judged by their text.
void mark_transport_failure(LLMResponse& r, net::HttpErrorKind kind);
// The idle limit, the size limit and the attempt's limit of a request from `limits`.
void apply_limits(net::ClientRequest& req, const CallLimits& limits,
                  std::chrono::milliseconds attempt_timeout);

// Copies of a system message / tool list with the "ephemeral" prompt-cache marker added: a text
// system content becomes one marked text block; a non-empty list gets the marker on its last
// block when that block is a map. Other messages pass unchanged.
json::Array with_system_cache_markers(const json::Array& messages);
// The tool list with the marker added at the top level of its last definition (when a map).
json::Array with_tool_cache_marker(const json::Array& tools);

}  // namespace corvane::providers
