/*
 * Produces a song, an instrumental or a cover over MiniMax's HTTP interface. The request is
 * checked locally first, so a bad one fails before any network traffic. Plain music takes one
 * call; a cover takes two, because the second needs the feature id, and often the lyrics, that the
 * first returns. Both paths finish in read_generation, which checks the reply, takes the audio
 * from an attachment file or from memory, and commits the file at the end.
 */
#include "corvane/creative/music_generation.hpp"

#include "corvane/creative/audio_reply.hpp"
#include "corvane/providers/registry.hpp"
#include "corvane/util/encoding.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::creative {

namespace {

constexpr auto kTimeout = std::chrono::seconds(180);
// These limits count characters through util::utf8_length, not bytes: ten Chinese characters
// satisfy a minimum of 10 although they fill 30 bytes.
constexpr size_t kMinReferencePrompt = 10;
constexpr size_t kMinCoverLyrics = 10;
constexpr size_t kMaxCoverLyrics = 1000;

// Used for plain music and covers alike. The mp3 format has to agree with the file extension
// chosen in generate and the audio/mpeg type claimed in read_generation.
json::Object audio_setting() {
  return json::Object{{"sample_rate", 44100}, {"bitrate", 256000}, {"format", "mp3"}};
}

// Absent, empty and whitespace-only text all count as blank.
bool blank(const std::optional<std::string>& text) { return !text || util::trim(*text).empty(); }

}  // namespace

MusicGenerationService::MusicGenerationService(CreativeCapabilityConfig capability,
                                               ServiceContext ctx)
    : capability_(std::move(capability)), ctx_(std::move(ctx)) {}

// A null capability is simply not configured, and a provider or key made only of whitespace counts
// as missing.
bool MusicGenerationService::is_configured(const CreativeCapabilityConfig* capability) {
  return capability && capability->enabled && !trimmed(capability->provider).empty() &&
         !trimmed(capability->api_key).empty();
}

std::string MusicGenerationService::provider() const { return trimmed(capability_.provider); }

std::string MusicGenerationService::model() const {
  std::string model = trimmed(capability_.model);
  return model.empty() ? "music-2.6" : model;
}

// A configured base wins, then the default belonging to the provider; a provider without a known
// default falls back to MiniMax's. The result may carry a trailing slash.
std::string MusicGenerationService::base_address() const {
  std::string base = trimmed(capability_.api_base.value_or(""));
  if (!base.empty()) return base;
  if (provider() == "minimax") return minimax_default_base();
  const providers::ProviderSpec* spec = providers::find_by_name(provider());
  if (spec && !spec->default_api_base.empty()) return spec->default_api_base;
  return minimax_default_base();
}

std::string MusicGenerationService::generation_endpoint() const {
  return endpoint_with(base_address(), "music_generation");
}

std::string MusicGenerationService::preprocess_endpoint() const {
  std::string base = without_trailing_slash(base_address());
  if (base.ends_with("/music_cover_preprocess")) return base;
  // The configured base may already be the full generation endpoint. One ending in
  // "/v1/music_generation" is cut back to "/v1" and becomes "/v1/music_cover_preprocess"; without
  // the cut both names would end up in the path.
  if (base.ends_with("/music_generation"))
    base.resize(base.size() - std::string_view("/music_generation").size());
  return base + "/music_cover_preprocess";
}

async::Awaitable<GeneratedMusicResult> MusicGenerationService::generate(MusicRequest request) {
  if (!is_configured(&capability_))
    throw InvalidInput("Music generation is not configured or enabled");
  std::string prompt = util::trim(request.prompt);
  if (prompt.empty()) throw InvalidInput("Prompt cannot be empty");
  // A non-blank recording alone selects the cover path; is_instrumental and lyrics_optimizer are
  // not consulted there.
  bool cover = !blank(request.reference_audio_base64);
  if (cover && util::utf8_length(prompt) < kMinReferencePrompt)
    throw InvalidInput(
        "Reference-audio generation requires a style prompt of at least 10 characters");
  if (!cover && !request.is_instrumental && !request.lyrics_optimizer && blank(request.lyrics))
    throw InvalidInput("Lyrics are required unless auto lyrics or instrumental mode is enabled");
  if (provider() != "minimax")
    throw InvalidInput("Music provider '" + provider() + "' is not supported yet");

  net::Headers headers = bearer_headers(capability_, trimmed(capability_.api_key));
  ServiceContext ctx = ctx_;
  std::string url = generation_endpoint();
  // Chosen before the request so that the attachment file and result.filename carry the same name.
  std::string filename = random_file_name("generated-music-", "mp3");
  // Left empty without store_to, in which case read_generation finds the audio in memory. The
  // lambda captures copies and so does not depend on the request's lifetime.
  std::function<records::AttachmentWriter()> open;
  if (request.store_to)
    open = [store_to = request.store_to, filename] { return store_to(filename); };
  if (!cover) {
    json::Object body;
    body["model"] = model();
    body["prompt"] = prompt;
    body["output_format"] = "hex";
    body["audio_setting"] = audio_setting();
    // An instrumental request sends neither lyrics nor lyrics_optimizer, even if the caller filled
    // them in.
    if (request.is_instrumental) {
      body["is_instrumental"] = true;
    } else {
      if (!blank(request.lyrics)) body["lyrics"] = util::trim(*request.lyrics);
      body["lyrics_optimizer"] = request.lyrics_optimizer;
    }
    json::Value payload = std::move(body);
    std::string field = "audio";
    AudioReplyReader reply =
        co_await post_json_for_audio(ctx, url, headers, std::move(payload), kTimeout, field, open);
    co_return read_generation(reply, model(), filename);
  }

  // The optional holds a value here, because cover is true only for a non-blank recording.
  std::string recording = util::trim(*request.reference_audio_base64);
  // Removes a data URL header: "data:audio/mp3;base64,SUQz" becomes "SUQz". Text without a comma
  // is left whole.
  if (util::to_lower(recording.substr(0, 5)) == "data:" && recording.find(',') != std::string::npos)
    recording = recording.substr(recording.find(',') + 1);
  // Decoded only as a check; the service receives the base64 text itself.
  if (!util::base64_decode(recording)) throw InvalidInput("Reference audio must be valid base64");
  // Only the "-free" ending of the configured model matters: "music-2.6-free" selects
  // "music-cover-free", while the default "music-2.6" selects "music-cover".
  std::string cover_model = model().ends_with("-free") ? "music-cover-free" : "music-cover";

  json::Object pre;
  pre["model"] = cover_model;
  pre["audio_base64"] = std::move(recording);
  json::Value pre_payload = std::move(pre);
  std::string pre_url = preprocess_endpoint();
  json::Value prepared =
      co_await post_json(ctx, pre_url, headers, std::move(pre_payload), kTimeout);
  // Comes before the fields are read, so that an error reported inside the JSON is not mistaken
  // for a missing cover_feature_id.
  check_minimax_envelope(prepared, "MiniMax music cover preprocess returned an error");
  std::optional<std::string> feature = nonblank_text(json::find(prepared, "cover_feature_id"));
  if (!feature) throw ServiceFailure("MiniMax music cover preprocess returned no cover_feature_id");
  // The caller's lyrics take precedence over those recognised by preprocessing. The length rules
  // below apply to either source.
  std::string lyrics =
      blank(request.lyrics) ? json::get_string(prepared, "formatted_lyrics") : *request.lyrics;
  lyrics = util::trim(lyrics);
  if (util::utf8_length(lyrics) < kMinCoverLyrics)
    throw ServiceFailure("MiniMax music cover preprocess returned no usable lyrics");
  // Long lyrics are shortened to 1000 characters, not refused.
  lyrics = std::string(util::utf8_prefix(lyrics, kMaxCoverLyrics));

  json::Object body;
  body["model"] = cover_model;
  body["cover_feature_id"] = *feature;
  body["lyrics"] = lyrics;
  body["prompt"] = prompt;
  body["output_format"] = "hex";
  body["audio_setting"] = audio_setting();
  json::Value payload = std::move(body);
  std::string field = "audio";
  AudioReplyReader reply =
      co_await post_json_for_audio(ctx, url, headers, std::move(payload), kTimeout, field, open);
  co_return read_generation(reply, cover_model, filename);
}

GeneratedMusicResult MusicGenerationService::read_generation(AudioReplyReader& reader,
                                                             const std::string& model,
                                                             const std::string& filename) const {
  // This reference points into reader and is read again below for the duration and trace_id, so
  // the reader has to outlive the whole function.
  const json::Value& reply = reader.reply();
  check_minimax_envelope(reply, "MiniMax music API returned an error");
  GeneratedMusicResult result;
  // Holds a value when the audio went to an attachment file; otherwise the bytes are taken from
  // memory and must not be empty.
  std::optional<records::AttachmentWriter> file = reader.take_file();
  if (file) {
    result.mime_type = checked_media_type(file->head(), "audio/mpeg", "audio", "MiniMax music API");
    result.size = file->size();
  } else {
    result.data = reader.take_audio();
    if (result.data.empty()) throw ServiceFailure("MiniMax music API returned no audio");
    result.mime_type = checked_media_type(result.data, "audio/mpeg", "audio", "MiniMax music API");
    result.size = static_cast<std::int64_t>(result.data.size());
  }
  result.filename = filename;
  result.model = model;
  result.provider = provider();
  const json::Value* data = json::find(reply, "data");
  const json::Value* duration = nullptr;
  // When "data" is an object, only its own duration counts, and the top level is not tried as a
  // fallback. A duration that is not an integer leaves duration_ms unset.
  if (data && data->is_object())
    duration = json::find(*data, "duration");
  else
    duration = json::find(reply, "duration");
  if (duration && (duration->is_int64() || duration->is_uint64()))
    result.duration_ms = json::whole_number(*duration);
  result.trace_id = nonblank_text(json::find(reply, "trace_id"));
  // Last: only a result that is complete in every other respect is registered.
  if (file) result.attachment = file->commit(result.mime_type);
  return result;
}

}  // namespace corvane::creative
