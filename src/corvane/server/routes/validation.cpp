/*
 * Reads typed values out of request bodies and queries, and turns whatever does not fit into one
 * error format. A handler calls json_body first and then hands the resulting object to the field
 * readers. A bad field throws RequestInvalid with a single entry, so the first problem found ends
 * the request.
 */
#include "corvane/server/routes/routes.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::server::routes {

namespace {

json::Object problem(std::string_view where, std::string_view field, std::string msg,
                     std::string type) {
  json::Object p;
  json::Array loc;
  loc.push_back(json::Value(where));
  loc.push_back(json::Value(field));
  p["loc"] = std::move(loc);
  p["msg"] = std::move(msg);
  p["type"] = std::move(type);
  return p;
}

[[noreturn]] void invalid(std::string_view where, std::string_view field, std::string msg,
                          std::string type) {
  json::Array detail;
  detail.push_back(problem(where, field, std::move(msg), std::move(type)));
  throw RequestInvalid(std::move(detail));
}

}  // namespace

json::Object json_body(const net::HttpRequest& req) {
  std::string type = util::to_lower(req.headers.get("Content-Type").value_or(""));
  std::string base = util::trim(type.substr(0, type.find(';')));
  // The type has been lowercased and cut at the semicolon, so "Application/JSON; charset=utf-8"
  // passes, as does "application/problem+json". The length test matters: for a four-letter type,
  // size() - 5 wraps round to npos, which is also what rfind returns when it finds nothing.
  bool is_json =
      base == "application/json" || (base.size() > 5 && base.rfind("+json") == base.size() - 5);
  if (!is_json) throw InvalidInput("Content-Type must be application/json", 415);
  auto parsed = json::try_parse(req.body);
  if (!parsed) invalid("body", "", "JSON decode error", "json_invalid");
  if (!parsed->is_object()) invalid("body", "", "Input should be a valid dictionary", "dict_type");
  return std::move(parsed->as_object());
}

// An empty string passes; callers that need text test for it themselves. A null is present but not
// a string, so it gives string_type and not missing.
std::string required_text(const json::Object& body, std::string_view field) {
  const json::Value* v = json::find(body, field);
  if (!v) invalid("body", field, "Field required", "missing");
  if (!v->is_string()) invalid("body", field, "Input should be a valid string", "string_type");
  return std::string(v->get_string());
}

std::optional<std::string> optional_text(const json::Object& body, std::string_view field) {
  const json::Value* v = json::find(body, field);
  // Null and absent mean the same here, so a client may send its unused fields as null.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) invalid("body", field, "Input should be a valid string", "string_type");
  return std::string(v->get_string());
}

json::Array optional_list(const json::Object& body, std::string_view field) {
  const json::Value* v = json::find(body, field);
  // A missing list and an empty one look alike to the caller, while null is refused as a wrong
  // type.
  if (!v) return {};
  if (!v->is_array()) invalid("body", field, "Input should be a valid list", "list_type");
  return v->get_array();
}

std::string required_query(const net::HttpRequest& req, std::string_view name) {
  auto v = req.query_param(name);
  if (!v) invalid("query", name, "Field required", "missing");
  return *v;
}

}  // namespace corvane::server::routes
