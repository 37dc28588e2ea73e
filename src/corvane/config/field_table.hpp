// The field-descriptor machinery behind the settings tree (internal to the config module).
//
// Each record has one table (RecordSchema) listing its fields in declaration order. A field
// descriptor knows its two key spellings and carries type-erased accessors built from a
// pointer to member and the field type's Codec: read it from a JSON value, write it to one,
// and apply an environment value to it (possibly descending into a nested record or map).
// Reading, writing, validation and environment overrides are therefore written once, here,
// for every record.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "corvane/config/schema.hpp"
#include "corvane/json/json.hpp"

namespace corvane::config::detail {

enum class UnknownKeys {
  drop,    // silently ignored (and gone when the tree is written again)
  keep,    // stored in the record's `extra` object, written back after the fields
  reject,  // the whole config is invalid
};

// "a.b" + "c" -> "a.b.c"; "" + "c" -> "c".
std::string join_path(std::string_view path, std::string_view key);
// A readable name of a JSON value's kind for messages ("a string", "null", ...).
std::string kind_name(const json::Value& v);
[[noreturn]] void fail(std::string_view path, std::string_view problem);
[[noreturn]] void type_error(std::string_view path, std::string_view expected,
                             const json::Value& got);
// Sets a value inside a free-form object from an environment variable: the path names nested
// objects (created as needed); the text is stored as JSON when it parses, else as a string.
void set_free_form(json::Object& target, std::span<const std::string> path, std::string_view text);

template <class R>
struct FieldDesc {
  std::string snake;
  std::string camel;
  const std::type_info* type = nullptr;
  std::function<void*(R&)> address;
  std::function<void(R&, const json::Value&, const std::string&)> read;
  std::function<json::Value(const R&)> write;
  // (record, remaining lower-case path segments, text, field path)
  std::function<void(R&, std::span<const std::string>, std::string_view, const std::string&)> env;
};

template <class R>
struct RecordSchema {
  std::vector<FieldDesc<R>> fields;
  UnknownKeys unknown = UnknownKeys::drop;
  json::Object R::*extra = nullptr;  // required with UnknownKeys::keep

  // The field stored under `key` in either spelling.
  const FieldDesc<R>* by_key(std::string_view key) const {
    for (const auto& f : fields)
      if (f.camel == key || f.snake == key) return &f;
    return nullptr;
  }
  const FieldDesc<R>* by_snake(std::string_view snake) const {
    for (const auto& f : fields)
      if (f.snake == snake) return &f;
    return nullptr;
  }
  // The member of type T named `key` (either spelling), or null.
  template <class T>
  T* member(R& rec, std::string_view key) const {
    const FieldDesc<R>* f = by_key(key);
    if (!f || *f->type != typeid(T)) return nullptr;
    return static_cast<T*>(f->address(rec));
  }
};

// Lookup tag for a record's table; being declared here, it lets argument-dependent lookup find
// the schema_of overloads of this namespace.
template <class T>
struct Tag {};

// Codec<T>: read_into(T&, value, path), write(const T&), apply_env(T&, rest, text, path),
// kJsonEnv (environment text is JSON) and, for scalars, from_text(text, path).
// The primary template handles records: every record type has an overload
// `const RecordSchema<R>& schema_of(Tag<R>)` in this namespace.
template <class T>
struct Codec;

// Applies environment text to a whole value.
template <class T>
void set_from_env(T& target, std::string_view text, const std::string& path) {
  if constexpr (Codec<T>::kJsonEnv) {
    std::string error;
    std::optional<json::Value> parsed = json::try_parse(text, &error);
    if (!parsed) fail(path, "expected a JSON value (" + error + ")");
    Codec<T>::read_into(target, *parsed, path);
  } else {
    target = Codec<T>::from_text(text, path);
  }
}

// apply_env for values that have no named parts.
template <class T>
void leaf_env(T& target, std::span<const std::string> rest, std::string_view text,
              const std::string& path) {
  if (!rest.empty()) fail(join_path(path, rest.front()), "no such setting");
  set_from_env(target, text, path);
}

template <class T>
struct Codec {
  static constexpr bool kJsonEnv = true;

  static const RecordSchema<T>& schema() { return schema_of(Tag<T>{}); }

  // Reads an object onto `rec`: fields present in the object replace the current values.
  static void read_into(T& rec, const json::Value& v, const std::string& path) {
    const json::Object* obj = v.if_object();
    if (!obj) type_error(path, "an object", v);
    const RecordSchema<T>& s = schema();
    if (s.unknown != UnknownKeys::drop) {
      for (const auto& kv : *obj) {
        if (s.by_key(kv.key())) continue;
        if (s.unknown == UnknownKeys::reject) fail(join_path(path, kv.key()), "unknown key");
        (rec.*s.extra)[kv.key()] = kv.value();
      }
    }
    for (const auto& f : s.fields) {
      auto it = obj->find(f.camel);  // camelCase wins over snake_case
      if (it == obj->end() && f.snake != f.camel) it = obj->find(f.snake);
      if (it == obj->end()) continue;
      f.read(rec, it->value(), join_path(path, it->key()));
    }
  }

  static json::Value write(const T& rec) {
    const RecordSchema<T>& s = schema();
    json::Object out;
    for (const auto& f : s.fields) out.emplace(f.camel, f.write(rec));
    if (s.extra) {
      for (const auto& kv : rec.*s.extra)
        if (!s.by_key(kv.key())) out.emplace(kv.key(), kv.value());
    }
    return out;
  }

  static void apply_env(T& rec, std::span<const std::string> rest, std::string_view text,
                        const std::string& path) {
    if (rest.empty()) return set_from_env(rec, text, path);
    const RecordSchema<T>& s = schema();
    if (const FieldDesc<T>* f = s.by_snake(rest.front())) {
      return f->env(rec, rest.subspan(1), text, join_path(path, f->snake));
    }
    if (s.extra) return set_free_form(rec.*s.extra, rest, text);
    fail(join_path(path, rest.front()), "no such setting");
  }
};

template <>
struct Codec<std::string> {
  static constexpr bool kJsonEnv = false;
  static void read_into(std::string& target, const json::Value& v, const std::string& path);
  static json::Value write(const std::string& value);
  static std::string from_text(std::string_view text, const std::string& path);
  static void apply_env(std::string& t, std::span<const std::string> rest, std::string_view text,
                        const std::string& path) {
    leaf_env(t, rest, text, path);
  }
};

template <>
struct Codec<std::int64_t> {
  static constexpr bool kJsonEnv = false;
  static void read_into(std::int64_t& target, const json::Value& v, const std::string& path);
  static json::Value write(std::int64_t value);
  static std::int64_t from_text(std::string_view text, const std::string& path);
  static void apply_env(std::int64_t& t, std::span<const std::string> rest, std::string_view text,
                        const std::string& path) {
    leaf_env(t, rest, text, path);
  }
};

template <>
struct Codec<double> {
  static constexpr bool kJsonEnv = false;
  static void read_into(double& target, const json::Value& v, const std::string& path);
  static json::Value write(double value);
  static double from_text(std::string_view text, const std::string& path);
  static void apply_env(double& t, std::span<const std::string> rest, std::string_view text,
                        const std::string& path) {
    leaf_env(t, rest, text, path);
  }
};

template <>
struct Codec<bool> {
  static constexpr bool kJsonEnv = false;
  static void read_into(bool& target, const json::Value& v, const std::string& path);
  static json::Value write(bool value);
  static bool from_text(std::string_view text, const std::string& path);
  static void apply_env(bool& t, std::span<const std::string> rest, std::string_view text,
                        const std::string& path) {
    leaf_env(t, rest, text, path);
  }
};

// Nullable: JSON null is allowed and means "absent".
template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool kJsonEnv = Codec<T>::kJsonEnv;

  static void read_into(std::optional<T>& target, const json::Value& v, const std::string& path) {
    if (v.is_null()) {
      target.reset();
      return;
    }
    T value = target.value_or(T{});
    Codec<T>::read_into(value, v, path);
    target = std::move(value);
  }
  static json::Value write(const std::optional<T>& value) {
    if (!value) return nullptr;
    return Codec<T>::write(*value);
  }
  static std::optional<T> from_text(std::string_view text,
                                    const std::string& path) requires(!Codec<T>::kJsonEnv) {
    return Codec<T>::from_text(text, path);
  }
  static void apply_env(std::optional<T>& target, std::span<const std::string> rest,
                        std::string_view text, const std::string& path) {
    if (rest.empty()) return set_from_env(target, text, path);
    if (!target) target.emplace();
    Codec<T>::apply_env(*target, rest, text, path);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr bool kJsonEnv = true;

  static void read_into(std::vector<T>& target, const json::Value& v, const std::string& path) {
    const json::Array* arr = v.if_array();
    if (!arr) type_error(path, "a list", v);
    std::vector<T> out;
    out.reserve(arr->size());
    for (size_t i = 0; i < arr->size(); ++i) {
      T item{};
      Codec<T>::read_into(item, (*arr)[i], path + "[" + std::to_string(i) + "]");
      out.push_back(std::move(item));
    }
    target = std::move(out);
  }
  static json::Value write(const std::vector<T>& value) {
    json::Array out;
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(Codec<T>::write(item));
    return out;
  }
  static void apply_env(std::vector<T>& t, std::span<const std::string> rest, std::string_view text,
                        const std::string& path) {
    leaf_env(t, rest, text, path);
  }
};

// Maps keyed by user data: keys kept exactly, in order. A whole map read from JSON replaces
// the previous one; an environment path below the map addresses one entry.
template <class V>
struct Codec<OrderedMap<V>> {
  static constexpr bool kJsonEnv = true;

  static void read_into(OrderedMap<V>& target, const json::Value& v, const std::string& path) {
    const json::Object* obj = v.if_object();
    if (!obj) type_error(path, "an object", v);
    OrderedMap<V> out;
    for (const auto& kv : *obj) {
      V item{};
      Codec<V>::read_into(item, kv.value(), join_path(path, kv.key()));
      out.insert_or_assign(kv.key(), std::move(item));
    }
    target = std::move(out);
  }
  static json::Value write(const OrderedMap<V>& value) {
    json::Object out;
    for (const auto& [key, item] : value) out.emplace(key, Codec<V>::write(item));
    return out;
  }
  static void apply_env(OrderedMap<V>& target, std::span<const std::string> rest,
                        std::string_view text, const std::string& path) {
    if (rest.empty()) return set_from_env(target, text, path);
    Codec<V>::apply_env(target[rest.front()], rest.subspan(1), text, join_path(path, rest.front()));
  }
};

// An extra validation step run after a field was read or set from the environment.
template <class T>
using Check = std::function<void(const T&, const std::string&)>;

// Rejects a text outside `allowed` (null passes).
Check<std::optional<std::string>> one_of(std::vector<std::string> allowed);

template <class R, class T>
FieldDesc<R> field(T R::*member, std::string snake, Check<T> check = {}) {
  FieldDesc<R> d;
  d.camel = camel_case(snake);
  d.snake = std::move(snake);
  d.type = &typeid(T);
  d.address = [member](R& rec) -> void* { return &(rec.*member); };
  d.read = [member, check](R& rec, const json::Value& v, const std::string& path) {
    Codec<T>::read_into(rec.*member, v, path);
    if (check) check(rec.*member, path);
  };
  d.write = [member](const R& rec) { return Codec<T>::write(rec.*member); };
  d.env = [member, check](R& rec, std::span<const std::string> rest, std::string_view text,
                          const std::string& path) {
    Codec<T>::apply_env(rec.*member, rest, text, path);
    if (check) check(rec.*member, path);
  };
  return d;
}

}  // namespace corvane::config::detail
