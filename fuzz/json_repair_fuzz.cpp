// Lenient parsing of arbitrary bytes: it must never crash, and whatever it yields must serialise
// to text that the strict parser accepts and that reads back to the same serialisation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "corvane/json/json.hpp"

namespace {

void check_round_trip(const corvane::json::Value& value,
                      const corvane::json::DumpOptions& options) {
  const std::string text = corvane::json::dump(value, options);
  std::string error;
  const auto back = corvane::json::try_parse(text, &error);
  if (!back) {
    std::fprintf(stderr, "dump output rejected by strict parse: %s\n%s\n", error.c_str(),
                 text.c_str());
    std::abort();
  }
  if (corvane::json::dump(*back, options) != text) {
    std::fprintf(stderr, "dump is not stable across a round trip:\n%s\n", text.c_str());
    std::abort();
  }
  if (options.ensure_ascii) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        std::fprintf(stderr, "non-ASCII byte under ensure_ascii:\n%s\n", text.c_str());
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = corvane::json::repair_parse(text);
  if (!value) return 0;
  check_round_trip(*value, {});
  check_round_trip(*value, {std::nullopt, true, true});
  check_round_trip(*value, {2, false, false});
  return 0;
}
