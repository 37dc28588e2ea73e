// Music through MiniMax's music API from the `creative.music` capability (or `creative.musicCover`
// with a reference recording): a song from a style prompt and lyrics, an instrumental piece, or a
// cover of the recording (preprocessing, then generation).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/creative/common.hpp"

namespace corvane::creative {

class AudioReplyReader;

struct GeneratedMusicResult {
  std::string filename;  // "generated-music-" + 8 hex digits + ".mp3"
  std::string mime_type = "audio/mpeg";
  std::string data;  // empty when the request gave `store_to`
  // Written through `store_to`: the committed attachment's message reference.
  std::optional<json::Object> attachment;
  std::int64_t size = 0;  // bytes of audio
  std::string model;
  std::string provider;
  std::optional<long long> duration_ms;
  std::optional<std::string> trace_id;
};

struct MusicRequest {
  std::string prompt;
  std::optional<std::string> lyrics;
  bool lyrics_optimizer = false;
  bool is_instrumental = false;
  std::optional<std::string> reference_audio_base64;
  // Set: the audio goes to an attachment file as it is decoded instead of into `data`.
  AudioAttachmentOpener store_to;
};

class MusicGenerationService {
 public:
  MusicGenerationService(CreativeCapabilityConfig capability, ServiceContext ctx);

  // Enabled with a provider and a credential.
  static bool is_configured(const CreativeCapabilityConfig* capability);

  std::string provider() const;
  std::string model() const;
  std::string base_address() const;
  std::string generation_endpoint() const;
  std::string preprocess_endpoint() const;

  // Throws InvalidInput for requests that cannot be made, ServiceFailure for the service's
  // failures and for audio that is not audio.
  async::Awaitable<GeneratedMusicResult> generate(MusicRequest request);

 private:
  GeneratedMusicResult read_generation(AudioReplyReader& reader, const std::string& model,
                                       const std::string& filename) const;

  CreativeCapabilityConfig capability_;
  ServiceContext ctx_;
};

}  // namespace corvane::creative
