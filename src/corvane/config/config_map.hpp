// The building blocks of every settings section: the ordered text-keyed map and the error
// raised when a document does not fit the settings tree.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/util/errors.hpp"

namespace corvane::config {

// A document (or environment value) that does not fit the schema. what() starts with the
// dotted path of the offending field, e.g. "providers.openai.apiKey: null is not allowed".
class ConfigError : public InvalidInput {
 public:
  explicit ConfigError(const std::string& message) : InvalidInput(message) {}
};

// A small insertion-ordered map with text keys (linear lookup; these maps hold a handful of
// entries). Keys are compared exactly.
template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> items) {
    for (const auto& item : items) insert_or_assign(item.first, item.second);
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  V* find(std::string_view key) {
    for (auto& item : items_)
      if (item.first == key) return &item.second;
    return nullptr;
  }
  const V* find(std::string_view key) const {
    for (const auto& item : items_)
      if (item.first == key) return &item.second;
    return nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Throws std::out_of_range when missing.
  const V& at(std::string_view key) const {
    const V* v = find(key);
    if (!v) throw std::out_of_range("no entry named '" + std::string(key) + "'");
    return *v;
  }
  // The entry for `key`, appended with a default value when missing.
  V& operator[](std::string_view key) {
    if (V* v = find(key)) return *v;
    items_.emplace_back(std::string(key), V{});
    return items_.back().second;
  }
  // Replaces the value in place (the position is kept) or appends a new entry.
  void insert_or_assign(std::string_view key, V value) { (*this)[key] = std::move(value); }
  bool erase(std::string_view key) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == key) {
        items_.erase(it);
        return true;
      }
    }
    return false;
  }

  bool operator==(const OrderedMap&) const = default;

 private:
  std::vector<value_type> items_;
};

using StringMap = OrderedMap<std::string>;

}  // namespace corvane::config
