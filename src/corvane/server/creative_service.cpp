/*
 * Turns browser requests for music, cloned or designed voices and speech into provider calls,
 * stored audio and voice records. The generating calls share one path: take a settings snapshot,
 * pick a configured capability, build a short-lived service around the shared HTTP client and
 * downloader, await it, and shape the result as JSON. Audio lives in attachments_ and voice
 * records in voices_, linked by demo_attachment_id, so audio is stored and retained before the
 * record naming it is written. Music and speech reach their attachment through a store_to
 * callback, while voice demos are stored from bytes already in memory.
 */
#include "corvane/server/creative_service.hpp"

#include <algorithm>

#include "corvane/creative/music_generation.hpp"
#include "corvane/creative/speech.hpp"
#include "corvane/log/log.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/security/network_guard.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::server {

namespace {

using config::CreativeCapabilityConfig;

// Absent and blank text both become null, so records hold either real text or nothing: "  " gives
// null and " hi " gives "hi".
std::optional<std::string> trimmed_or_null(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = util::trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// An absent value is written as an explicit null, so the reply keeps the same keys whether or not
// the provider supplied the value.
json::Value or_null(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

json::Value or_null(const std::optional<long long>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

std::string cut(std::string_view text, size_t n) { return std::string(util::utf8_prefix(text, n)); }

}  // namespace

// Members are initialised in declaration order, and voices_ comes before options_. That is why
// options.clock can be read for the voice store before options is moved from; swapping the two
// declarations would break this.
CreativeService::CreativeService(async::Executor ex,
                                 std::shared_ptr<records::AttachmentStore> attachments,
                                 std::filesystem::path workspace, CreativeServiceOptions options)
    : http_(std::make_unique<net::HttpClient>(ex)),
      attachments_(std::move(attachments)),
      voices_(std::move(workspace), options.clock),
      options_(std::move(options)) {
  // Filling the gap once here means service_context() can hand out options_.download without
  // checking it.
  if (!options_.download)
    options_.download = records::guarded_downloader(std::make_shared<security::NetworkGuard>());
}

// Defined here because the header only forward-declares net::HttpClient, and destroying the
// unique_ptr needs the complete type.
CreativeService::~CreativeService() = default;

// Does not fail when the settings callback is absent, throws a standard exception or returns null:
// each case yields a default-constructed Config. Callers can therefore dereference the result
// unchecked, and a request made meanwhile is judged by the default capabilities.
std::shared_ptr<const config::Config> CreativeService::settings() const {
  std::shared_ptr<const config::Config> cfg;
  try {
    if (options_.settings) cfg = options_.settings();
  } catch (const std::exception& e) {
    log::warning("Settings could not be read, using the defaults: {}", e.what());
  }
  return cfg ? cfg : std::make_shared<const config::Config>();
}

creative::ServiceContext CreativeService::service_context() const {
  creative::ServiceContext ctx;
  // The context borrows the client as a raw pointer, so this CreativeService must outlive every
  // operation still running on a context it handed out.
  ctx.http = http_.get();
  ctx.download = options_.download;
  return ctx;
}

// Generates the songs one after another and collects a reference and a result for each. Like the
// other coroutines here it takes its parameters by value, so they live in the coroutine frame and
// survive suspension. An exception from any song ends the whole request.
async::Awaitable<json::Object> CreativeService::generate_music(MusicParams params) {
  // The capability below is a reference into this snapshot; holding cfg until the coroutine ends
  // keeps it valid across each co_await, even if the settings are replaced meanwhile.
  auto cfg = settings();
  // Only a reference with non-blank content selects the cover capability; an empty or
  // whitespace-only string counts as plain music.
  bool cover = params.reference_audio_base64 && !util::trim(*params.reference_audio_base64).empty();
  const CreativeCapabilityConfig& capability =
      cover ? cfg->creative.music_cover : cfg->creative.music;
  if (!creative::MusicGenerationService::is_configured(&capability))
    throw InvalidInput(cover ? "Music cover generation is not configured or enabled"
                             : "Music generation is not configured or enabled");
  // Out-of-range counts are adjusted, not rejected: 0 or -3 gives one song and 9 gives four.
  long long count = std::clamp<long long>(params.count, 1, 4);
  creative::MusicGenerationService service(capability, service_context());
  json::Array refs;
  json::Array results;
  for (long long i = 0; i < count; ++i) {
    // The request is rebuilt on every pass because generate() is handed it by move; params must
    // stay intact for the next song.
    creative::MusicRequest request;
    request.prompt = params.prompt;
    request.lyrics = params.lyrics;
    request.lyrics_optimizer = params.lyrics_optimizer;
    request.is_instrumental = params.is_instrumental;
    request.reference_audio_base64 = params.reference_audio_base64;
    // The song goes to its attachment file as it is decoded, never held in memory whole.
    request.store_to = [store = attachments_](const std::string& filename) {
      return store->begin_generated("creative:music", filename, std::string("creative-music"));
    };
    creative::GeneratedMusicResult music = co_await service.generate(std::move(request));
    if (!music.attachment) throw ServiceFailure("Music generation returned no attachment");
    refs.push_back(*music.attachment);
    json::Object result;
    result["filename"] = music.filename;
    result["mime_type"] = music.mime_type;
    result["model"] = music.model;
    result["provider"] = music.provider;
    result["duration_ms"] = or_null(music.duration_ms);
    result["trace_id"] = or_null(music.trace_id);
    result["reference_audio_name"] = or_null(params.reference_audio_name);
    results.push_back(std::move(result));
  }
  if (results.empty()) throw ServiceFailure("Music generation returned no results");
  json::Object out;
  // The singular keys repeat the first song beside the full lists. They have to be copied out
  // before the arrays are moved into the reply below.
  out["attachment"] = refs.front();
  out["result"] = results.front();
  out["attachments"] = std::move(refs);
  out["results"] = std::move(results);
  co_return out;
}

// Passes a voice sample to the provider and returns the file_id that create_clone later expects in
// its parameters. Nothing is written to the attachment store or the voice store at this stage.
async::Awaitable<json::Object> CreativeService::upload_clone_audio(
    std::string bytes, std::string filename, std::optional<std::string> content_type) {
  auto cfg = settings();
  const CreativeCapabilityConfig& capability = cfg->creative.voice_clone;
  if (!creative::SpeechCapability::is_configured(&capability))
    throw InvalidInput("Voice clone capability is not configured or enabled");
  // A blank upload name is replaced so that the provider call still gets a file name with an
  // extension.
  if (util::trim(filename).empty()) filename = "clone-sample.mp3";
  creative::VoiceCloneService service(capability, service_context());
  creative::UploadedCloneAudio uploaded =
      co_await service.upload_audio(std::move(bytes), std::move(filename), std::move(content_type));
  json::Object out;
  out["file_id"] = uploaded.file_id;
  out["filename"] = uploaded.filename;
  out["bytes"] = uploaded.bytes;
  out["created_at"] = or_null(uploaded.created_at);
  co_return out;
}

// Clones the voice, tries to archive the demo audio, then records the voice. Once the provider has
// created the voice, an ordinary failure to archive the demo must not lose it, so the record is
// still written, just without an attachment id.
async::Awaitable<json::Object> CreativeService::create_clone(CloneParams params) {
  auto cfg = settings();
  const CreativeCapabilityConfig& capability = cfg->creative.voice_clone;
  if (!creative::SpeechCapability::is_configured(&capability))
    throw InvalidInput("Voice clone capability is not configured or enabled");
  creative::VoiceCloneService service(capability, service_context());
  creative::ClonedVoiceResult cloned = co_await service.clone_voice(
      params.file_id, params.voice_id, params.preview_text, params.need_noise_reduction,
      params.need_volume_normalization, params.language_boost);

  std::optional<std::string> preview = trimmed_or_null(params.preview_text);
  std::optional<std::string> demo_id;
  if (cloned.demo_audio_url) {
    bool failed = false;
    try {
      std::string url = *cloned.demo_audio_url;
      std::pair<std::string, std::string> demo =
          co_await service.download_demo_audio(std::move(url));
      const std::string& bytes = demo.first;
      const std::string& mime = demo.second;
      // "audio/mpeg" becomes "mp3" and "audio/wav" becomes "wav". With no slash, rfind gives npos,
      // which wraps to 0 when 1 is added, so the whole string is used.
      std::string ext = mime.ends_with("mpeg") ? "mp3" : mime.substr(mime.rfind('/') + 1);
      json::Object ref = attachments_->create_generated(
          "creative:voice_clone", "voice-demo-" + cloned.voice_id + "." + ext, bytes, mime,
          "voice-clone-" + cloned.voice_id, preview);
      std::string id = json::get_string(ref, "id");
      attachments_->retain(id);
      // Assigned only after both creating and retaining have succeeded, so a failure in either
      // leaves the record without an attachment id.
      demo_id = id;
    } catch (const std::exception& e) {
      // Cancellation also arrives as an exception. It has to travel on, or a cancelled request
      // would carry on and store the record.
      if (async::is_cancelled(e)) throw;
      failed = true;
      log::warning("Failed to archive voice clone demo audio for voice_id {}: {}", cloned.voice_id,
                   e.what());
    }
    (void)failed;
  }

  creative::VoiceCloneRecord record;
  record.voice_id = cloned.voice_id;
  record.model = cloned.model;
  record.provider = cloned.provider;
  record.created_at = creative::utc_seconds(options_.clock->system_now());
  record.preview_text = preview;
  record.source_filename = params.source_filename;
  // The provider's address is kept even when archiving failed, so the record still says where the
  // demo came from.
  record.demo_audio_url = cloned.demo_audio_url;
  record.demo_attachment_id = demo_id;
  record.source = "clone";
  voices_.upsert(record);
  // The last three reply fields are added to the view only; they are not part of the stored
  // record.
  json::Object out = record.view();
  out["input_sensitive"] = cloned.input_sensitive;
  out["input_sensitive_type"] = or_null(cloned.input_sensitive_type);
  out["trace_id"] = or_null(cloned.trace_id);
  co_return out;
}

json::Object CreativeService::list_voices(const std::optional<std::string>& source) {
  json::Array items;
  for (const auto& r : voices_.list(source)) items.push_back(r.view());
  return json::Object{{"items", std::move(items)}};
}

// Uses the voice once with a very short text, then stamps its record. The record is looked up
// first, so an unknown voice costs no provider call, and the stamp comes only after the call has
// succeeded.
async::Awaitable<json::Object> CreativeService::keep_alive(std::string voice_id) {
  auto cfg = settings();
  const CreativeCapabilityConfig& capability = cfg->creative.voice_clone;
  if (!creative::SpeechCapability::is_configured(&capability))
    throw NotFound("Voice clone capability is not configured or enabled");
  if (!voices_.get(voice_id)) throw NotFound("Voice clone '" + voice_id + "' not found");
  creative::VoiceCloneService service(capability, service_context());
  std::string text = "你好";
  co_await service.keep_alive_voice(voice_id, std::move(text));
  co_return voices_.mark_kept_alive(voice_id).view();
}

// Removes the local record and expires its demo audio, without contacting the provider. The record
// is copied out first because it supplies both the attachment id and the reply.
json::Object CreativeService::delete_voice(const std::string& voice_id) {
  std::optional<creative::VoiceCloneRecord> record = voices_.get(voice_id);
  if (!record) throw NotFound("Voice clone not found");
  // The id may name an attachment the store no longer has; then there is nothing to expire and the
  // deletion goes on.
  if (record->demo_attachment_id && attachments_->get_record(*record->demo_attachment_id)) {
    // Failing to expire the demo is only logged, so a problem in the attachment store cannot keep
    // the voice from being deleted.
    try {
      attachments_->mark_expired(*record->demo_attachment_id);
    } catch (const std::exception& e) {
      log::warning("Failed to expire demo attachment {} for voice_id {}",
                   *record->demo_attachment_id, voice_id);
    }
  }
  std::optional<creative::VoiceCloneRecord> removed = voices_.remove(voice_id);
  // If remove() returns no record, the copy read at the start serves as the reply.
  return (removed ? *removed : *record).view();
}

// Designs a voice from a prompt, stores its trial audio and records it. Unlike the demo in
// create_clone, the audio is required here: if storing or retaining it throws, the request fails
// and no voice record is written.
async::Awaitable<json::Object> CreativeService::design_voice(DesignParams params) {
  auto cfg = settings();
  const CreativeCapabilityConfig* capability = nullptr;
  // The order is the preference: a configured voice_design wins, then voice_clone, then tts. With
  // only voice_clone and tts configured, voice_clone is used. The pointers refer into cfg, which
  // outlives the service.
  for (const CreativeCapabilityConfig* c :
       {&cfg->creative.voice_design, &cfg->creative.voice_clone, &cfg->creative.tts}) {
    if (creative::SpeechCapability::is_configured(c)) {
      capability = c;
      break;
    }
  }
  if (!capability) throw InvalidInput("Voice design is not configured or enabled");
  creative::VoiceDesignService service(*capability, service_context());
  creative::DesignedVoiceResult designed =
      co_await service.design_voice(params.prompt, params.preview_text, params.voice_id, false);
  std::optional<std::string> preview = trimmed_or_null(params.preview_text);
  json::Object ref = attachments_->create_generated(
      "creative:voice_design", "voice-design-" + designed.voice_id + ".mp3", designed.trial_audio,
      designed.mime_type, "voice-design-" + designed.voice_id, preview);
  std::string attachment_id = json::get_string(ref, "id");
  attachments_->retain(attachment_id);

  creative::VoiceCloneRecord record;
  record.voice_id = designed.voice_id;
  record.model = designed.model;
  record.provider = designed.provider;
  record.created_at = creative::utc_seconds(options_.clock->system_now());
  record.preview_text = preview;
  record.demo_attachment_id = attachment_id;
  record.notes = trimmed_or_null(params.prompt);
  // Cloned and designed voices share one store; this value is what tells them apart and what a
  // source filter can select on.
  record.source = "design";
  record.display_name = trimmed_or_null(params.display_name);
  voices_.upsert(record);
  json::Object out = record.view();
  out["trace_id"] = or_null(designed.trace_id);
  co_return out;
}

// Speaks the text with the tts capability, or with voice_clone when tts is not configured. The
// audio goes to its attachment through store_to, and is then retained by id before the reply is
// built.
async::Awaitable<json::Object> CreativeService::synthesize(SpeechParams params) {
  auto cfg = settings();
  const CreativeCapabilityConfig* capability = nullptr;
  if (creative::SpeechCapability::is_configured(&cfg->creative.tts))
    capability = &cfg->creative.tts;
  else if (creative::SpeechCapability::is_configured(&cfg->creative.voice_clone))
    capability = &cfg->creative.voice_clone;
  if (!capability) throw InvalidInput("Voice synthesis is not configured or enabled");
  creative::TtsService service(*capability, service_context());
  creative::SpeechRequest request;
  request.text = params.text;
  request.voice_id = params.voice_id;
  request.model = params.model;
  request.speed = params.speed;
  request.volume = params.volume;
  request.pitch = params.pitch;
  request.emotion = params.emotion;
  std::string preview = cut(util::trim(params.text), 500);
  // A voice id of " abc " gives the message id "tts-abc", so stray spaces do not split one voice's
  // speech over several messages.
  std::string message_id = "tts-" + util::trim(params.voice_id);
  // Everything is captured by value, including a shared_ptr to the store, so the callback depends
  // neither on this object nor on the locals when it runs.
  request.store_to = [store = attachments_, message_id, preview](const std::string& filename) {
    return store->begin_generated("creative:tts", filename, message_id, preview);
  };
  creative::GeneratedSpeechResult speech = co_await service.synthesize(std::move(request));
  if (!speech.attachment) throw ServiceFailure("Speech synthesis returned no attachment");
  std::string attachment_id = json::get_string(*speech.attachment, "id");
  // The reply carries the reference returned by retain(), not the earlier one from the speech
  // result.
  json::Object ref = attachments_->retain(attachment_id);
  json::Object out;
  out["voice_id"] = speech.voice_id;
  out["model"] = speech.model;
  out["provider"] = speech.provider;
  out["filename"] = speech.filename;
  out["mime_type"] = speech.mime_type;
  out["usage_characters"] = or_null(speech.usage_characters);
  out["trace_id"] = or_null(speech.trace_id);
  out["attachment_id"] = attachment_id;
  out["attachment"] = std::move(ref);
  co_return out;
}

// Lists stored and built-in voices in two arrays whose entries have the same keys, so the browser
// can treat them alike. A field added to one loop needs a counterpart in the other, null if it has
// no value.
json::Object CreativeService::voice_options() {
  json::Array cloned;
  for (const auto& r : voices_.list()) {
    json::Object o;
    o["kind"] = "cloned";
    o["voice_id"] = r.voice_id;
    // Stored voices use their id as the label; a chosen name travels separately in display_name.
    o["label"] = r.voice_id;
    o["gender"] = nullptr;
    o["description"] = nullptr;
    o["created_at"] = r.created_at;
    o["model"] = r.model;
    o["provider"] = r.provider;
    o["last_kept_alive_at"] = or_null(r.last_kept_alive_at);
    o["demo_attachment_id"] = or_null(r.demo_attachment_id);
    o["demo_audio_url"] = or_null(r.demo_audio_url);
    o["source_filename"] = or_null(r.source_filename);
    o["source"] = r.source;
    o["display_name"] = or_null(r.display_name);
    cloned.push_back(std::move(o));
  }
  json::Array system;
  for (const auto& v : creative::SYSTEM_VOICES) {
    json::Object o;
    o["kind"] = "system";
    o["voice_id"] = v.voice_id;
    o["label"] = v.label;
    o["gender"] = v.gender;
    o["description"] = v.description;
    for (const char* key :
         {"created_at", "model", "provider", "last_kept_alive_at", "demo_attachment_id",
          "demo_audio_url", "source_filename", "source", "display_name"})
      o[key] = nullptr;
    system.push_back(std::move(o));
  }
  return json::Object{{"cloned", std::move(cloned)}, {"system", std::move(system)}};
}

}  // namespace corvane::server
