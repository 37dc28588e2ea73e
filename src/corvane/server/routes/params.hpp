// Typed fields of request bodies and query strings beyond the plain texts of routes.hpp. A value
// of the wrong type answers 422 (RequestInvalid) naming the field.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/json/json.hpp"
#include "corvane/net/http_types.hpp"

namespace corvane::server::routes {

// Booleans: JSON true/false, 0/1, or the texts true/false, yes/no, on/off, 1/0 (any case).
bool required_bool(const json::Object& body, std::string_view field);
std::optional<bool> optional_bool(const json::Object& body, std::string_view field);
// Whole numbers (a number without fraction, or its text); null counts as absent.
std::optional<long long> optional_int(const json::Object& body, std::string_view field);

std::optional<bool> query_bool(const net::HttpRequest& req, std::string_view name);
std::optional<long long> query_int(const net::HttpRequest& req, std::string_view name);

}  // namespace corvane::server::routes
