// Speech through MiniMax's speech APIs: text to speech with a built-in or a custom voice
// (TtsService), custom voices cloned from an uploaded sample and kept alive
// (VoiceCloneService), and custom voices designed from a written description
// (VoiceDesignService). Each is built from one capability (creative.tts, creative.voiceClone,
// creative.voiceDesign).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/creative/common.hpp"

namespace corvane::creative {

inline constexpr const char* kDefaultSpeechModel = "speech-2.8-hd";
inline constexpr size_t kTtsTextLimit = 10000;

extern const std::vector<std::string> SUPPORTED_MODELS;
extern const std::vector<std::string> SUPPORTED_EMOTIONS;

struct SystemVoice {
  std::string voice_id;
  std::string label;
  std::string gender;
  std::string description;
};
extern const std::vector<SystemVoice> SYSTEM_VOICES;

// A letter, then 7 to 255 letters, digits, "-" or "_".
bool is_valid_voice_id(std::string_view voice_id);

struct GeneratedSpeechResult {
  std::string filename;
  std::string mime_type;
  std::string data;  // empty when the request gave `store_to`
  // Written through `store_to`: the committed attachment's message reference.
  std::optional<json::Object> attachment;
  std::int64_t size = 0;  // bytes of audio
  std::string model;
  std::string provider;
  std::string voice_id;
  std::optional<long long> usage_characters;
  std::optional<std::string> trace_id;
  json::Object extra;
};

struct UploadedCloneAudio {
  long long file_id = 0;
  std::string filename;
  long long bytes = 0;
  std::optional<long long> created_at;
};

struct ClonedVoiceResult {
  std::string voice_id;
  std::string model;
  std::string provider;
  std::optional<std::string> demo_audio_url;
  bool input_sensitive = false;
  std::optional<long long> input_sensitive_type;
  std::optional<std::string> trace_id;
};

struct DesignedVoiceResult {
  std::string voice_id;
  std::string model;
  std::string provider;
  std::string trial_audio;
  std::string mime_type = "audio/mpeg";
  std::optional<std::string> trace_id;
};

// Settings shared by the three services, derived from the capability on every use.
class SpeechCapability {
 public:
  SpeechCapability(CreativeCapabilityConfig capability, ServiceContext ctx);

  // Exists, enabled, with a provider and a credential.
  static bool is_configured(const CreativeCapabilityConfig* capability);

  std::string provider() const;
  std::string model() const;
  std::string base_address() const;
  std::string endpoint(std::string_view path) const;
  net::Headers headers() const;
  const CreativeCapabilityConfig& capability() const { return capability_; }

 protected:
  CreativeCapabilityConfig capability_;
  ServiceContext ctx_;
};

struct SpeechRequest {
  std::string text;
  std::string voice_id;
  std::optional<std::string> model;
  double speed = 1.0;
  double volume = 1.0;
  int pitch = 0;
  std::optional<std::string> emotion;
  int sample_rate = 32000;
  int bitrate = 128000;
  std::string audio_format = "mp3";
  // Set: the audio goes to an attachment file as it is decoded instead of into `data`.
  AudioAttachmentOpener store_to;
};

class TtsService : public SpeechCapability {
 public:
  using SpeechCapability::SpeechCapability;
  async::Awaitable<GeneratedSpeechResult> synthesize(SpeechRequest request);
};

class VoiceCloneService : public SpeechCapability {
 public:
  using SpeechCapability::SpeechCapability;
  async::Awaitable<UploadedCloneAudio> upload_audio(std::string audio_bytes, std::string filename,
                                                    std::optional<std::string> content_type);
  async::Awaitable<ClonedVoiceResult> clone_voice(long long file_id,
                                                  std::optional<std::string> voice_id,
                                                  std::optional<std::string> preview_text,
                                                  bool need_noise_reduction,
                                                  bool need_volume_normalization,
                                                  std::optional<std::string> language_boost);
  async::Awaitable<void> keep_alive_voice(std::string voice_id, std::string text = "你好");
  // The demo audio of a cloned voice (through the network guard); bytes and MIME type.
  async::Awaitable<std::pair<std::string, std::string>> download_demo_audio(std::string url);
};

class VoiceDesignService : public SpeechCapability {
 public:
  using SpeechCapability::SpeechCapability;
  async::Awaitable<DesignedVoiceResult> design_voice(std::string prompt, std::string preview_text,
                                                     std::optional<std::string> voice_id,
                                                     bool aigc_watermark = false);
};

}  // namespace corvane::creative
