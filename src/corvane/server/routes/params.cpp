/*
 * Reads booleans and whole numbers from JSON bodies and query strings, accepting several spellings
 * of each. The private converters never throw for a value they can't read but return nullopt. The
 * public functions then decide what that means: an absent optional value gives nullopt to the
 * caller, while a present but unreadable one ends in a RequestInvalid built by `invalid`.
 */
#include "corvane/server/routes/params.hpp"

#include <charconv>

#include "corvane/server/routes/routes.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::server::routes {

namespace {

// Builds a one-entry detail list whose `loc` is the pair of place and field, such as ["body",
// "enabled"]. It never returns, which is why callers may dereference their optional straight after
// the check.
[[noreturn]] void invalid(std::string_view where, std::string_view field, std::string msg,
                          std::string type) {
  json::Object p;
  json::Array loc;
  loc.push_back(json::Value(where));
  loc.push_back(json::Value(field));
  p["loc"] = std::move(loc);
  p["msg"] = std::move(msg);
  p["type"] = std::move(type);
  json::Array detail;
  detail.push_back(std::move(p));
  throw RequestInvalid(std::move(detail));
}

// Surrounding blanks and case are ignored, so " Yes " reads as true. Empty text matches neither
// list and gives nullopt.
std::optional<bool> bool_text(std::string_view text) {
  std::string t = util::to_lower(util::trim(text));
  if (t == "true" || t == "1" || t == "yes" || t == "on" || t == "y" || t == "t") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off" || t == "n" || t == "f") return false;
  return std::nullopt;
}

std::optional<long long> int_text(std::string_view text) {
  std::string t = util::trim(text);
  long long v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character it can't use, so the end check is what refuses "12px"
  // and "1.0". A value beyond long long sets `ec`, and a leading plus sign is not accepted either.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

std::optional<bool> bool_value(const json::Value& v) {
  if (v.is_bool()) return v.get_bool();
  // Only 0 and 1 count as booleans; a 2 falls through to nullopt and so to a 422.
  if (auto n = json::whole_number(v); n && (*n == 0 || *n == 1)) return *n == 1;
  if (v.is_string()) return bool_text(v.get_string());
  return std::nullopt;
}

}  // namespace

bool required_bool(const json::Object& body, std::string_view field) {
  const json::Value* v = json::find(body, field);
  if (!v) invalid("body", field, "Field required", "missing");
  // An explicit null is not taken as absent here, unlike in optional_bool; it goes to the
  // converter like other values.
  auto b = bool_value(*v);
  if (!b) invalid("body", field, "Input should be a valid boolean", "bool_type");
  return *b;
}

std::optional<bool> optional_bool(const json::Object& body, std::string_view field) {
  const json::Value* v = json::find(body, field);
  if (!v || v->is_null()) return std::nullopt;
  auto b = bool_value(*v);
  if (!b) invalid("body", field, "Input should be a valid boolean", "bool_type");
  return b;
}

std::optional<long long> optional_int(const json::Object& body, std::string_view field) {
  const json::Value* v = json::find(body, field);
  if (!v || v->is_null()) return std::nullopt;
  std::optional<long long> n;
  if (v->is_string()) {
    // Text and numbers take separate paths, and a boolean takes neither, so `true` is refused
    // instead of passing as 1.
    n = int_text(v->get_string());
  } else if (!v->is_bool()) {
    n = json::whole_number(*v);
  }
  if (!n) invalid("body", field, "Input should be a valid integer", "int_type");
  return n;
}

std::optional<bool> query_bool(const net::HttpRequest& req, std::string_view name) {
  auto v = req.query_param(name);
  if (!v) return std::nullopt;
  auto b = bool_text(*v);
  if (!b) invalid("query", name, "Input should be a valid boolean", "bool_parsing");
  return b;
}

std::optional<long long> query_int(const net::HttpRequest& req, std::string_view name) {
  auto v = req.query_param(name);
  // Only a missing parameter counts as absent. One that is present but empty, as in `?limit=`,
  // reaches int_text and is answered with 422.
  if (!v) return std::nullopt;
  auto n = int_text(*v);
  if (!n) invalid("query", name, "Input should be a valid integer", "int_parsing");
  return n;
}

}  // namespace corvane::server::routes
