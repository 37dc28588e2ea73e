// The strict parser on arbitrary bytes: a document it accepts serialises (in every layout) to
// text that it accepts again and that serialises identically, and the lenient parser reads a
// valid document exactly as the strict one does.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/json/json.hpp"

namespace {

// Aborting is what makes the fuzzer record the input. As it does not return, callers can
// dereference a result right after checking it.
[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s\n%s\n", what, text.c_str());
  std::abort();
}

// Counts nested containers: a scalar is 0, an empty array 1, and [1, {"a": []}] is 3.
int depth(const corvane::json::Value& v) {
  int deepest = 0;
  if (v.is_array()) {
    for (const auto& item : v.get_array()) deepest = std::max(deepest, depth(item));
    return deepest + 1;
  }
  if (v.is_object()) {
    for (const auto& item : v.get_object()) deepest = std::max(deepest, depth(item.value()));
    return deepest + 1;
  }
  return 0;
}

// Compares the two serialised texts under the same options, so a difference in member order or
// number format shows as well.
void check_round_trip(const corvane::json::Value& value,
                      const corvane::json::DumpOptions& options) {
  const std::string text = corvane::json::dump(value, options);
  std::string error;
  const auto back = corvane::json::try_parse(text, &error);
  if (!back) fail(("serialised document rejected: " + error).c_str(), text);
  if (corvane::json::dump(*back, options) != text) fail("serialisation is not stable", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto value = corvane::json::try_parse(text, &error);
  bool threw = false;
  try {
    (void)corvane::json::parse(text);
  } catch (const corvane::json::ParseError&) {
    threw = true;
  }
  // Exactly one of the two must hold: a value, or an exception. Equal flags mean one parser
  // accepted what the other refused.
  if (threw == value.has_value()) fail("parse and try_parse disagree", std::string(text));
  if (!value) return 0;

  check_round_trip(*value, {});
  check_round_trip(*value, {std::nullopt, true, true});
  check_round_trip(*value, {2, false, false});

  // The comparison covers nesting up to and including kMaxRepairDepth; deeper documents get only
  // the round-trip checks above.
  if (depth(*value) <= corvane::json::kMaxRepairDepth) {
    const auto repaired = corvane::json::repair_parse(text);
    if (!repaired || corvane::json::dump(*repaired) != corvane::json::dump(*value))
      fail("the lenient parser reads a valid document differently", std::string(text));
  }
  return 0;
}
