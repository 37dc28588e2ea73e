// Reads a JSON reply that carries generated audio as one long hexadecimal text (MiniMax's
// "hex" output format) while it arrives: the audio member is decoded piece by piece into bytes,
// never held as text, and everything else is built into an ordinary JSON value. A 10 MB song is
// then one 10 MB buffer in memory, not a 20 MB body, a 20 MB parsed copy and the bytes; with a
// file opener it goes to an attachment file as it is decoded and is not held at all.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/creative/common.hpp"

namespace corvane::creative {

class AudioReplyReader {
 public:
  // `field`: the member holding the audio, as data.<field> or a top-level <field>. With `open`,
  // each audio member that is not empty is decoded into a file it opens on the member's first
  // bytes (take_file), and take_audio() answers "".
  explicit AudioReplyReader(std::string field,
                            std::function<records::AttachmentWriter()> open = {});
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
  // The same choice of member, as the uncommitted file it was written to; nullopt when that
  // member was absent or empty. A file not taken is deleted with the reader.
  std::optional<records::AttachmentWriter> take_file(bool top_first = false);
  // The reply was refused because the audio could not be written (error() tells why).
  bool store_failed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// POSTs `body` and reads the reply with an AudioReplyReader (writing the audio to files from
// `open` when given). HTTP error statuses, transfer failures, malformed replies and failures to
// write the audio throw ServiceFailure; a file begun for a refused reply is deleted.
async::Awaitable<AudioReplyReader> post_json_for_audio(
    ServiceContext ctx, std::string url, net::Headers headers, json::Value body,
    std::chrono::seconds timeout, std::string field,
    std::function<records::AttachmentWriter()> open);
// The same, keeping the audio in memory.
async::Awaitable<AudioReplyReader> post_json_for_audio(ServiceContext ctx, std::string url,
                                                       net::Headers headers, json::Value body,
                                                       std::chrono::seconds timeout,
                                                       std::string field);

}  // namespace corvane::creative
