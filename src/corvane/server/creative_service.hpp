// The creative side of the web server: music, voice cloning, voice design and speech for the
// browser. Settings are read afresh on every request; every generated audio file becomes an
// assistant attachment of one of the creative pseudo-sessions, where the asset library finds it:
//
//   creative:music         message "creative-music"          generated music
//   creative:voice_clone   message "voice-clone-{voice_id}"  demo audio of a cloned voice
//   creative:voice_design  message "voice-design-{voice_id}" trial audio of a designed voice
//   creative:tts           message "tts-{voice_id}"          synthesised speech
//
// Failures: InvalidInput for configuration and validation problems, NotFound for unknown
// voices, anything else for service failures; the routes map them to their statuses.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane/async/async.hpp"
#include "corvane/async/clock.hpp"
#include "corvane/config/schema.hpp"
#include "corvane/creative/common.hpp"
#include "corvane/creative/voice_clone_store.hpp"
#include "corvane/json/json.hpp"
#include "corvane/records/attachment_store.hpp"

namespace corvane::net {
class HttpClient;
}

namespace corvane::server {

struct CreativeServiceOptions {
  // The current settings, read afresh for every request.
  std::function<std::shared_ptr<const config::Config>()> settings;
  // Fetches the demo audio addresses a voice clone answers with. Absent: through the network
  // guard with its size cap and time limit.
  records::AttachmentDownloader download;
  async::TimeSource* clock = &async::real_time();  // not owned
};

struct MusicParams {
  std::string prompt;
  std::optional<std::string> lyrics;
  bool lyrics_optimizer = false;
  bool is_instrumental = false;
  long long count = 1;
  std::optional<std::string> reference_audio_base64;
  std::optional<std::string> reference_audio_name;
};

struct CloneParams {
  long long file_id = 0;
  std::optional<std::string> voice_id;
  std::optional<std::string> preview_text;
  bool need_noise_reduction = false;
  bool need_volume_normalization = false;
  std::optional<std::string> language_boost;
  std::optional<std::string> source_filename;
};

struct DesignParams {
  std::string prompt;
  std::string preview_text;
  std::optional<std::string> voice_id;
  std::optional<std::string> display_name;
};

struct SpeechParams {
  std::string text;
  std::string voice_id;
  std::optional<std::string> model;
  double speed = 1.0;
  double volume = 1.0;
  int pitch = 0;
  std::optional<std::string> emotion;
};

class CreativeService {
 public:
  CreativeService(async::Executor ex, std::shared_ptr<records::AttachmentStore> attachments,
                  std::filesystem::path workspace, CreativeServiceOptions options);
  ~CreativeService();

  async::Awaitable<json::Object> generate_music(MusicParams params);
  async::Awaitable<json::Object> upload_clone_audio(std::string bytes, std::string filename,
                                                    std::optional<std::string> content_type);
  async::Awaitable<json::Object> create_clone(CloneParams params);
  json::Object list_voices(const std::optional<std::string>& source);
  async::Awaitable<json::Object> keep_alive(std::string voice_id);
  json::Object delete_voice(const std::string& voice_id);
  async::Awaitable<json::Object> design_voice(DesignParams params);
  async::Awaitable<json::Object> synthesize(SpeechParams params);
  json::Object voice_options();

  creative::VoiceCloneStore& voices() { return voices_; }

 private:
  std::shared_ptr<const config::Config> settings() const;
  creative::ServiceContext service_context() const;

  std::unique_ptr<net::HttpClient> http_;
  std::shared_ptr<records::AttachmentStore> attachments_;
  creative::VoiceCloneStore voices_;
  CreativeServiceOptions options_;
};

}  // namespace corvane::server
