// The streamed reader of hex-audio replies: whatever the pieces the bytes arrive in, it accepts
// or refuses alike, gives the same audio and the same rest of the document; what it accepts as
// JSON the strict parser accepts too, and the audio is the hex text's decoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/creative/audio_reply.hpp"
#include "corvane/json/json.hpp"
#include "corvane/util/encoding.hpp"

namespace {

struct Outcome {
  bool ok = false;
  std::string audio;
  std::string rest;
};

Outcome read(std::string_view text, size_t piece) {
  corvane::creative::AudioReplyReader reader("audio");
  Outcome out;
  for (size_t i = 0; i < text.size(); i += piece)
    if (!reader.feed(text.substr(i, piece))) return out;
  if (!reader.finish()) return out;
  out.ok = true;
  out.audio = reader.take_audio();
  out.rest = corvane::json::dump(reader.reply());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Outcome whole = read(text, text.size() + 1);
  Outcome small = read(text, 3);
  if (whole.ok != small.ok || whole.audio != small.audio || whole.rest != small.rest)
    __builtin_trap();
  if (!whole.ok) return 0;
  auto strict = corvane::json::try_parse(text);
  if (!strict) __builtin_trap();
  // When the only audio is a top-level member, it is exactly that member's decoding.
  const corvane::json::Value* top = corvane::json::find(*strict, "audio");
  const corvane::json::Value* data_member = corvane::json::find(*strict, "data");
  if (top && top->is_string() && !(data_member && corvane::json::find(*data_member, "audio"))) {
    auto decoded = corvane::util::hex_decode(top->get_string());
    if (!decoded || *decoded != whole.audio) __builtin_trap();
  }
  return 0;
}
