// Reads a JSON reply that carries generated audio as one long hexadecimal text (MiniMax's
// "hex" output format) while it arrives: the audio member is decoded piece by piece into bytes,
// never held as text, and everything else is built into an ordinary JSON value. A 10 MB song is
// then one 10 MB buffer in memory, not a 20 MB body, a 20 MB parsed copy and the bytes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/creative/common.hpp"

namespace corvane::creative {

class AudioReplyReader {
 public:
  // `field`: the member holding the audio, as data.<field> or a top-level <field>.
  explicit AudioReplyReader(std::string field);
  ~AudioReplyReader();
  AudioReplyReader(AudioReplyReader&&) noexcept;
  AudioReplyReader& operator=(AudioReplyReader&&) noexcept;

  // False once the bytes stop being JSON or the audio text stops being hexadecimal.
  bool feed(std::string_view chunk);
  bool finish();
  const std::string& error() const;

  // After finish(): the reply with the audio member(s) left as empty texts.
  json::Value& reply();
  // data.<field> when present and not empty, else the top-level <field> (the other way round
  // with `top_first`); "" when neither.
  std::string take_audio(bool top_first = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// POSTs `body` and reads the reply with an AudioReplyReader. HTTP error statuses, transfer
// failures and malformed replies throw ServiceFailure.
async::Awaitable<AudioReplyReader> post_json_for_audio(ServiceContext ctx, std::string url,
                                                       net::Headers headers, json::Value body,
                                                       std::chrono::seconds timeout,
                                                       std::string field);

}  // namespace corvane::creative
