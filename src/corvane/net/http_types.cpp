/*
 * Implements the header list, the lookups on a request and the builders for common responses.
 * Headers are kept in a plain vector and searched linearly, ignoring case, so order and repeated
 * names survive.
 */
#include "corvane/net/http_types.hpp"

#include <algorithm>

#include "corvane/util/errors.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::net {

void Headers::set(std::string name, std::string value) {
  // Must run before name is moved from. The new entry goes to the end of the list, not to the
  // place of the one it replaces.
  remove(name);
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return util::iequals(e.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : entries_)
    if (util::iequals(key, name)) return value;
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : entries_)
    if (util::iequals(key, name)) out.push_back(value);
  return out;
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  for (const auto& [key, value] : query)
    if (key == name) return value;
  return std::nullopt;
}

std::string HttpRequest::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  // An absent parameter and an empty one look the same to the caller.
  return it == params.end() ? std::string() : it->second;
}

json::Value HttpRequest::json() const {
  std::string error;
  auto value = json::try_parse(body, &error);
  // Thrown inside a route handler, this becomes a 422 response through the router's error mapping.
  if (!value) throw InvalidInput("Request body is not valid JSON: " + error, 422);
  return std::move(*value);
}

HttpResponse HttpResponse::json(const json::Value& value, int status) {
  HttpResponse res;
  res.status = status;
  res.headers.set("Content-Type", "application/json");
  res.body = json::dump(value);
  return res;
}

HttpResponse HttpResponse::text(std::string body, int status, std::string content_type) {
  HttpResponse res;
  res.status = status;
  res.headers.set("Content-Type", std::move(content_type));
  res.body = std::move(body);
  return res;
}

HttpResponse HttpResponse::error(int status, std::string_view detail) {
  json::Object obj;
  obj["detail"] = detail;
  // Calls the static json() builder above, which also sets the Content-Type.
  return json(obj, status);
}

}  // namespace corvane::net
