/*
 * Exports a tool's description as a function schema, and casts and checks call arguments against
 * the tool's parameter schema. Casting never reports a problem: a value it cannot convert comes
 * back unchanged, and validation then names it. Arguments therefore have to be cast before they
 * are validated, or the string "5" sent for an integer would be refused. Both passes recurse
 * through objects and arrays and read types through resolve_type, so they agree on what a schema
 * means. They share no state beyond the error list that validate_value appends to.
 */
#include "corvane/tools/base.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "corvane/util/strings.hpp"

namespace corvane::tools {
namespace {

// The one type that casting and validation go by, plus whether null is accepted beside it.
struct ResolvedType {
  std::string type;  // "" when the schema names no type
  bool nullable = false;
};

// Reads "type" as a string or a list. In a list the first name other than "null" wins and later
// ones are ignored: ["null", "integer"] gives integer and nullable, while ["string", "integer"]
// counts as string, so a 5 is cast to "5".
ResolvedType resolve_type(const json::Value& schema) {
  ResolvedType r;
  const json::Value* t = json::find(schema, "type");
  if (!t) return r;
  if (t->is_string()) {
    r.type = std::string(t->get_string());
  } else if (t->is_array()) {
    for (const auto& entry : t->get_array()) {
      if (!entry.is_string()) continue;
      if (entry.get_string() == "null")
        r.nullable = true;
      else if (r.type.empty())
        r.type = std::string(entry.get_string());
    }
  }
  return r;
}

bool is_integer(const json::Value& v) { return v.is_int64() || v.is_uint64(); }
bool is_number(const json::Value& v) { return is_integer(v) || v.is_double(); }

// Accepts an optional sign and decimal digits after trimming: " +42 " gives 42, while "4.0",
// "12abc" and "-" give nullopt. The digits are checked first because strtoll would stop at the
// first other character and still return 12 for "12abc".
std::optional<long long> parse_int(std::string_view text) {
  std::string t = util::trim(text);
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (size_t j = i; j < t.size(); ++j)
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
  // strtoll reports overflow only through errno and does not clear it on success, so an old ERANGE
  // would reject a good number.
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

std::optional<double> parse_float(std::string_view text) {
  std::string t = util::trim(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // The whole trimmed text must be consumed: "2.5kg" stops at "k" and is refused.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

// Text form used when a value is cast to "string" (str() of the value).
std::string text_form(const json::Value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json::python_repr(v);
}

// The empty path stands for the argument object itself, which has no key to show in a message.
std::string label_of(const std::string& path) { return path.empty() ? "parameter" : path; }

}  // namespace

json::Object Tool::to_schema() const {
  json::Object function;
  function["name"] = name();
  function["description"] = description();
  function["parameters"] = parameters();
  json::Object out;
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

// Returns a copy that fits the schema where a conversion is known, otherwise the value as it came.
// A schema without a type converts nothing, and a double sent for an integer, even 3.0, stays a
// double and fails validation.
json::Value Tool::cast_value(const json::Value& value, const json::Value& schema) {
  const std::string t = resolve_type(schema).type;
  if (t == "boolean" && value.is_bool()) return value;
  if (t == "integer" && is_integer(value)) return value;
  // A boolean passes through here for "number" without becoming 0 or 1, and validate_value then
  // refuses it because is_number excludes booleans.
  if ((t == "string" && value.is_string()) ||
      (t == "number" && (is_number(value) || value.is_bool())))
    return value;
  if (t == "integer" && value.is_string()) {
    if (auto v = parse_int(value.get_string())) return json::Value(*v);
    return value;
  }
  if (t == "number" && value.is_string()) {
    if (auto v = parse_float(value.get_string())) return json::Value(*v);
    return value;
  }
  if (t == "string") {
    // Null is kept rather than turned into text, so that validation can accept it for a nullable
    // string and refuse it otherwise.
    if (value.is_null()) return value;
    return json::Value(text_form(value));
  }
  if (t == "boolean" && value.is_string()) {
    // Case is ignored, so "Yes" becomes true. Only strings are converted: the number 1 stays a
    // number and fails the boolean check.
    std::string lower = util::to_lower(value.get_string());
    if (lower == "true" || lower == "1" || lower == "yes") return json::Value(true);
    if (lower == "false" || lower == "0" || lower == "no") return json::Value(false);
    return value;
  }
  if (t == "array" && value.is_array()) {
    const json::Value* items = json::find(schema, "items");
    if (!items) return value;
    json::Array out;
    out.reserve(value.get_array().size());
    for (const auto& element : value.get_array()) out.push_back(cast_value(element, *items));
    return out;
  }
  if (t == "object" && value.is_object()) {
    const json::Value* props = json::find(schema, "properties");
    json::Object out;
    for (const auto& kv : value.get_object()) {
      // Keys without a declared property are copied as they are, so casting never drops an
      // argument.
      const json::Value* prop =
          (props && props->is_object()) ? json::find(*props, kv.key()) : nullptr;
      out[kv.key()] = prop ? cast_value(kv.value(), *prop) : kv.value();
    }
    return out;
  }
  return value;
}

json::Value Tool::cast_params(const json::Value& params) const {
  // Works on a copy, since parameters() returns a const reference and the type is overwritten
  // below.
  json::Value schema = parameters();
  std::string t = resolve_type(schema).type;
  if (t.empty()) t = "object";
  if (t != "object") return params;
  // cast_value enters its object branch only when the type reads "object", so an absent type has
  // to be filled in first. Params that are not an object still come back unchanged.
  schema.as_object()["type"] = "object";
  return cast_value(params, schema);
}

// Appends one message per problem and carries on with siblings, so a single call can report
// several bad arguments. The path grows on the way down, as in "items[2].name", and prefixes each
// message.
void Tool::validate_value(const json::Value& value, const json::Value& schema,
                          const std::string& path, std::vector<std::string>& errors) {
  const ResolvedType rt = resolve_type(schema);
  const std::string& t = rt.type;
  const std::string label = label_of(path);
  // Null ends the check before the enum is read, so a nullable enum need not list null among its
  // options.
  if (rt.nullable && value.is_null()) return;

  bool type_ok = true;
  if (t == "integer")
    type_ok = is_integer(value);
  else if (t == "number")
    type_ok = is_number(value);
  else if (t == "string")
    type_ok = value.is_string();
  else if (t == "boolean")
    type_ok = value.is_bool();
  else if (t == "array")
    type_ok = value.is_array();
  else if (t == "object")
    type_ok = value.is_object();
  // Stops at a type mismatch because the checks below call typed getters such as get_string and
  // get_object, which need the matching kind.
  if (!type_ok) {
    errors.push_back(label + " should be " + t);
    return;
  }

  // Also applies when the schema names no type. A miss does not return, so the range or length
  // checks can add further messages for the same value.
  if (const json::Value* options = json::find(schema, "enum"); options && options->is_array()) {
    bool found = false;
    for (const auto& option : options->get_array()) {
      // 1 and 1.0 are the same value; booleans never equal numbers.
      if (option == value ||
          (is_number(option) && is_number(value) && !option.is_bool() &&
           boost::json::value_to<double>(option) == boost::json::value_to<double>(value))) {
        found = true;
        break;
      }
    }
    if (!found) errors.push_back(label + " must be one of " + json::python_repr(*options));
  }

  if (t == "integer" || t == "number") {
    double v = boost::json::value_to<double>(value);
    if (const json::Value* min = json::find(schema, "minimum"); min && is_number(*min)) {
      // Both bounds are inclusive: with minimum 1, the value 1 passes and 0 is reported.
      if (v < boost::json::value_to<double>(*min))
        errors.push_back(label + " must be >= " + json::python_repr(*min));
    }
    if (const json::Value* max = json::find(schema, "maximum"); max && is_number(*max)) {
      if (v > boost::json::value_to<double>(*max))
        errors.push_back(label + " must be <= " + json::python_repr(*max));
    }
  }

  if (t == "string") {
    size_t len = util::utf8_length(value.get_string());
    if (const json::Value* min = json::find(schema, "minLength"); min && is_integer(*min)) {
      // The length is made signed so that a negative minLength is not converted to a huge unsigned
      // number.
      if (static_cast<long long>(len) < boost::json::value_to<long long>(*min))
        errors.push_back(label + " must be at least " + json::python_repr(*min) + " chars");
    }
    if (const json::Value* max = json::find(schema, "maxLength"); max && is_integer(*max)) {
      if (static_cast<long long>(len) > boost::json::value_to<long long>(*max))
        errors.push_back(label + " must be at most " + json::python_repr(*max) + " chars");
    }
  }

  if (t == "object") {
    const json::Object& obj = value.get_object();
    if (const json::Value* required = json::find(schema, "required");
        required && required->is_array()) {
      for (const auto& key : required->get_array()) {
        if (!key.is_string()) continue;
        // Only presence counts here. A required key holding null passes this test and is judged by
        // its own property schema below.
        if (!obj.contains(key.get_string())) {
          std::string k(key.get_string());
          errors.push_back("missing required " + (path.empty() ? k : path + "." + k));
        }
      }
    }
    const json::Value* props = json::find(schema, "properties");
    if (props && props->is_object()) {
      // Walks the supplied keys, not the declared ones: absent optional properties and undeclared
      // keys produce no error.
      for (const auto& kv : obj) {
        const json::Value* prop = json::find(*props, kv.key());
        if (!prop) continue;
        std::string k(kv.key());
        validate_value(kv.value(), *prop, path.empty() ? k : path + "." + k, errors);
      }
    }
  }

  if (t == "array") {
    if (const json::Value* items = json::find(schema, "items")) {
      const json::Array& arr = value.get_array();
      for (size_t i = 0; i < arr.size(); ++i)
        validate_value(arr[i], *items, path + "[" + std::to_string(i) + "]", errors);
    }
  }
}

std::vector<std::string> Tool::validate_params(const json::Value& params) const {
  // Checked before the schema is touched, so a list or a string sent as the arguments yields one
  // message instead of a cast error.
  if (!params.is_object())
    return {std::string("parameters must be an object, got ") + json::python_type_name(params)};
  json::Value schema = parameters();
  std::string t = resolve_type(schema).type;
  if (t.empty()) t = "object";
  // A non-object schema is a mistake in the tool, not in the arguments, so it is thrown rather
  // than returned among the errors.
  if (t != "object") throw std::invalid_argument("Schema must be object type, got '" + t + "'");
  schema.as_object()["type"] = "object";
  std::vector<std::string> errors;
  validate_value(params, schema, "", errors);
  return errors;
}

}  // namespace corvane::tools
