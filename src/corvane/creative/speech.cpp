/*
 * Synthesizes speech and creates, refreshes and designs voices over MiniMax's HTTP interface. The
 * services share SpeechCapability for the provider, model, address and headers. Requests are
 * checked before they are sent, with InvalidInput for what the caller got wrong and ServiceFailure
 * for replies that cannot be used, and a reply's envelope is checked before its fields are
 * trusted. Cloning runs in order: upload_audio yields the file_id that clone_voice needs, and the
 * demo address clone_voice may return can be passed to download_demo_audio.
 */
#include "corvane/creative/speech.hpp"

#include <algorithm>
#include <cmath>

#include "corvane/creative/audio_reply.hpp"
#include "corvane/providers/registry.hpp"
#include "corvane/util/random.hpp"
#include "corvane/util/regex.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::creative {

const std::vector<std::string> SUPPORTED_MODELS{
    "speech-2.8-hd", "speech-2.8-turbo", "speech-2.6-hd", "speech-2.6-turbo",
    "speech-02-hd",  "speech-02-turbo",  "speech-01-hd",  "speech-01-turbo"};

// Entries must be lower case, because synthesize lower-cases the requested emotion before looking
// it up here.
const std::vector<std::string> SUPPORTED_EMOTIONS{
    "happy", "sad", "angry", "fearful", "disgusted", "surprised", "calm", "fluent", "whisper"};

const std::vector<SystemVoice> SYSTEM_VOICES{
    {"male-qn-qingse", "青涩青年", "male", "清爽年轻的男声"},
    {"male-qn-jingying", "精英青年", "male", "沉稳干练的男声"},
    {"male-qn-badao", "霸道总裁", "male", "强势有气场的男声"},
    {"female-shaonv", "少女", "female", "甜美温柔的少女音"},
    {"female-yujie", "御姐", "female", "知性有磁性的女声"},
    {"female-chengshu", "成熟女性", "female", "稳重温和的女声"},
    {"audiobook_male_1", "有声书 · 男声", "male", "适合朗读的低沉男声"},
    {"audiobook_female_1", "有声书 · 女声", "female", "适合朗读的轻柔女声"},
    {"presenter_male", "主持人 · 男", "male", "清晰稳健的主持风格"},
    {"presenter_female", "主持人 · 女", "female", "亲切专业的主持风格"},
};

namespace {

constexpr auto kTtsTimeout = std::chrono::seconds(120);
constexpr auto kUploadTimeout = std::chrono::seconds(120);
constexpr auto kCloneTimeout = std::chrono::seconds(180);
constexpr auto kKeepAliveTimeout = std::chrono::seconds(60);
constexpr auto kDesignTimeout = std::chrono::seconds(180);
// Both limits count characters after trimming, and kDesignLimit covers the description as well as
// the preview text. The messages in design_voice spell out 5 and 500, so they have to change along
// with these values.
constexpr size_t kDesignPromptMin = 5;
constexpr size_t kDesignLimit = 500;

const char* kVoiceIdRule =
    "voice_id must start with a letter and be 8-256 characters long; only letters, digits, '-' "
    "and '_' are allowed";

// Takes the shared base class so that cloning and design can both use it; what only supplies the
// start of the message.
void require_minimax(const SpeechCapability& s, std::string_view what) {
  if (s.provider() != "minimax")
    throw InvalidInput(std::string(what) + " provider '" + s.provider() + "' is not supported yet");
}

double clamp(double v, double lo, double hi) {
  // NaN needs its own case: every comparison with it is false, so std::max and std::min would hand
  // it through unchanged. As a speed it becomes 0.5, while an ordinary 5.0 is cut to 2.0.
  if (std::isnan(v)) return lo;
  return std::min(std::max(v, lo), hi);
}

// Folds absent and whitespace-only text into nullopt, which lets callers supply a default with
// value_or or leave a field out.
std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = util::trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

bool is_valid_voice_id(std::string_view voice_id) {
  // One letter plus 7 to 255 further characters gives the 8 to 256 of kVoiceIdRule: "voice-01" has
  // eight and passes, "voice-1" has seven and fails. Without the anchors, search would accept a
  // valid stretch inside a longer string.
  static const util::Regex rule("^[A-Za-z][A-Za-z0-9_-]{7,255}$", util::RegexOptions{.utf = false});
  return rule.search(voice_id);
}

SpeechCapability::SpeechCapability(CreativeCapabilityConfig capability, ServiceContext ctx)
    : capability_(std::move(capability)), ctx_(std::move(ctx)) {}

bool SpeechCapability::is_configured(const CreativeCapabilityConfig* capability) {
  return capability && capability->enabled && !trimmed(capability->provider).empty() &&
         !trimmed(capability->api_key).empty();
}

std::string SpeechCapability::provider() const { return trimmed(capability_.provider); }

// The configured model, or kDefaultSpeechModel when that is blank.
std::string SpeechCapability::model() const {
  std::string model = trimmed(capability_.model);
  return model.empty() ? kDefaultSpeechModel : model;
}

// Configured and registry addresses lose their trailing slash because endpoint adds its own: a
// base ending in "/v1/" gives "/v1/t2a_v2" rather than a double slash. An unknown provider falls
// back to MiniMax's default.
std::string SpeechCapability::base_address() const {
  std::string base = without_trailing_slash(trimmed(capability_.api_base.value_or("")));
  if (!base.empty()) return base;
  if (provider() == "minimax") return minimax_default_base();
  const providers::ProviderSpec* spec = providers::find_by_name(provider());
  if (spec && !spec->default_api_base.empty())
    return without_trailing_slash(spec->default_api_base);
  return minimax_default_base();
}

// The path is appended unconditionally, so api_base has to be the root of the interface and not a
// complete endpoint.
std::string SpeechCapability::endpoint(std::string_view path) const {
  return base_address() + "/" + std::string(path);
}

net::Headers SpeechCapability::headers() const {
  return bearer_headers(capability_, trimmed(capability_.api_key));
}

async::Awaitable<GeneratedSpeechResult> TtsService::synthesize(SpeechRequest request) {
  if (!is_configured(&capability_)) throw InvalidInput("TTS is not configured or enabled");
  if (trimmed(capability_.api_key).empty()) throw InvalidInput("TTS capability is missing api_key");
  std::string text = util::trim(request.text);
  if (text.empty()) throw InvalidInput("Text cannot be empty");
  // Counted in characters after trimming, so surrounding whitespace does not use up the limit. The
  // message states the number itself and must follow kTtsTextLimit.
  if (util::utf8_length(text) > kTtsTextLimit)
    throw InvalidInput("Text exceeds the 10000-character limit");
  std::string voice_id = util::trim(request.voice_id);
  if (voice_id.empty()) throw InvalidInput("voice_id is required");
  if (provider() != "minimax")
    throw InvalidInput("TTS provider '" + provider() + "' is not supported yet");
  std::string model = util::trim(request.model.value_or(""));
  // The request's model comes first, then the configured one, then the default. The local variable
  // hides the method, hence this->.
  if (model.empty()) model = this->model();
  std::optional<std::string> emotion;
  if (request.emotion) {
    std::string e = util::to_lower(util::trim(*request.emotion));
    // A blank emotion is treated as none given, not as an unsupported one.
    if (!e.empty()) {
      if (std::find(SUPPORTED_EMOTIONS.begin(), SUPPORTED_EMOTIONS.end(), e) ==
          SUPPORTED_EMOTIONS.end())
        throw InvalidInput("Unsupported emotion: " + *request.emotion);
      std::string m = util::to_lower(model);
      // Both sides are lower case by now, so " Whisper " with "Speech-2.8-HD" is refused, while
      // the same emotion with "speech-2.6-hd" goes through.
      if ((m == "speech-2.8-hd" || m == "speech-2.8-turbo") && e == "whisper")
        throw InvalidInput("Model " + model + " does not support emotion: " + *request.emotion);
      emotion = e;
    }
  }

  json::Object voice;
  voice["voice_id"] = voice_id;
  // Out-of-range settings are moved to the nearest bound instead of being refused: speed 3.0 is
  // sent as 2.0, volume 0 as 0.01 and pitch 20 as 12. Pitch is an integer, so std::clamp is enough
  // for it.
  voice["speed"] = clamp(request.speed, 0.5, 2.0);
  voice["vol"] = clamp(request.volume, 0.01, 10.0);
  voice["pitch"] = std::clamp(request.pitch, -12, 12);
  if (emotion) voice["emotion"] = *emotion;
  // The lower-cased name feeds the request, the file extension and the claimed media type; the
  // comparisons with "mp3" and "pcm" below depend on it.
  std::string format = util::to_lower(request.audio_format);
  json::Object body;
  body["model"] = model;
  body["text"] = text;
  body["output_format"] = "hex";
  body["voice_setting"] = std::move(voice);
  body["audio_setting"] = json::Object{
      {"sample_rate", request.sample_rate}, {"bitrate", request.bitrate}, {"format", format}};

  // The payload, address, headers and field name are named locals, so they live in the coroutine
  // frame until the awaited call is done.
  json::Value payload = std::move(body);
  ServiceContext ctx = ctx_;
  std::string url = endpoint("t2a_v2");
  net::Headers h = headers();
  std::string field = "audio";
  std::string filename = random_file_name("tts-", format);
  // Stays empty without store_to, and the audio is then collected in memory. With it, the file is
  // opened under the same name that the result reports.
  std::function<records::AttachmentWriter()> open;
  if (request.store_to)
    open = [store_to = request.store_to, filename] { return store_to(filename); };
  AudioReplyReader reader =
      co_await post_json_for_audio(ctx, url, h, std::move(payload), kTtsTimeout, field, open);
  const json::Value& reply = reader.reply();
  check_minimax_envelope(reply, "MiniMax TTS returned an error");
  GeneratedSpeechResult result;
  // The audio arrives in exactly one place: the attachment file, or result.data, which must then
  // not be empty.
  std::optional<records::AttachmentWriter> file = reader.take_file();
  if (!file) {
    result.data = reader.take_audio();
    if (result.data.empty()) throw ServiceFailure("MiniMax TTS returned no audio");
  }
  // A view into the file's head or into result.data, so neither may change before the media type
  // has been checked.
  std::string_view audio = file ? file->head() : std::string_view(result.data);
  result.size = file ? file->size() : static_cast<std::int64_t>(result.data.size());
  // "mp3" is the one format whose media type differs from its name; "wav", for instance, becomes
  // "audio/wav".
  std::string claimed = format == "mp3" ? "audio/mpeg" : "audio/" + format;
  // Raw PCM has no signature to check.
  result.mime_type =
      format == "pcm" ? claimed : checked_media_type(audio, claimed, "audio", "MiniMax TTS");
  result.filename = filename;
  result.model = model;
  result.provider = provider();
  result.voice_id = voice_id;
  const json::Value* extra = json::find(reply, "extra_info");
  if (extra && extra->is_object()) result.extra = extra->as_object();
  // The first candidate that yields a number wins: usage_characters in extra_info, then
  // character_count there, then usage_characters at the top level. If none does, the count stays
  // unset.
  for (const json::Value* candidate : {extra ? json::find(*extra, "usage_characters") : nullptr,
                                       extra ? json::find(*extra, "character_count") : nullptr,
                                       json::find(reply, "usage_characters")}) {
    if (auto n = integer_or_digits(candidate)) {
      result.usage_characters = n;
      break;
    }
  }
  result.trace_id = nonblank_text(json::find(reply, "trace_id"));
  // Last: only a result that is complete in every other respect is registered.
  if (file) result.attachment = file->commit(result.mime_type);
  co_return result;
}

// Sends the recording as a multipart form and returns the file_id under which the service keeps
// it. The audio is taken by value and moved into the request, not copied.
async::Awaitable<UploadedCloneAudio> VoiceCloneService::upload_audio(
    std::string audio_bytes, std::string filename, std::optional<std::string> content_type) {
  if (trimmed(capability_.api_key).empty())
    throw InvalidInput("Voice clone capability is missing api_key");
  if (audio_bytes.empty()) throw InvalidInput("Audio file is empty");
  std::string name = util::trim(filename);
  if (name.empty()) name = random_file_name("clone-", "mp3");
  require_minimax(*this, "Voice clone");

  net::ClientRequest req;
  req.method = "POST";
  req.url = endpoint("files/upload");
  for (const auto& [k, v] : headers()) req.headers.set(k, v);
  req.parts.push_back(net::FormPart::field("purpose", "voice_clone"));
  // Read before the bytes are moved away on the next statement; it later stands in for a size
  // missing from the reply.
  long long size = static_cast<long long>(audio_bytes.size());
  req.parts.push_back(net::FormPart::file_data(
      "file", name, std::move(audio_bytes),
      content_type && !content_type->empty() ? *content_type : "application/octet-stream"));
  req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kUploadTimeout);
  req.allowed_schemes = {"http", "https"};
  // Kept for the error messages, since req is moved into send.
  std::string url = req.url;
  net::ClientResponse res;
  try {
    res = co_await ctx_.http->send(std::move(req));
  } catch (const net::HttpError& e) {
    throw ServiceFailure("Request to " + url + " failed: " + e.what());
  }
  // The message quotes at most the first 300 bytes of the body, which keeps a long error page out
  // of it.
  if (!res.ok())
    throw ServiceFailure("HTTP " + std::to_string(res.status) + " from " + url + ": " +
                         res.body.substr(0, 300));
  std::optional<json::Value> reply = json::try_parse(res.body);
  if (!reply) throw ServiceFailure("Invalid JSON from " + url);
  check_minimax_envelope(*reply, "MiniMax voice clone upload returned an error");
  const json::Value* file = json::find(*reply, "file");
  // A missing "file" object and a missing file_id end in the same error. The id must be a JSON
  // integer; digits in a string are refused.
  const json::Value* id = file ? json::find(*file, "file_id") : nullptr;
  if (!id || !(id->is_int64() || id->is_uint64()))
    throw ServiceFailure("MiniMax voice clone upload did not return a file_id");
  UploadedCloneAudio out;
  out.file_id = *json::whole_number(*id);
  // Name and size fall back to what was sent when the reply leaves them out, whereas created_at
  // simply stays unset.
  out.filename = nonblank_text(json::find(*file, "filename")).value_or(name);
  const json::Value* bytes = json::find(*file, "bytes");
  out.bytes = bytes ? json::whole_number(*bytes).value_or(size) : size;
  const json::Value* created = json::find(*file, "created_at");
  if (created && (created->is_int64() || created->is_uint64()))
    out.created_at = json::whole_number(*created);
  co_return out;
}

async::Awaitable<ClonedVoiceResult> VoiceCloneService::clone_voice(
    long long file_id, std::optional<std::string> voice_id, std::optional<std::string> preview_text,
    bool need_noise_reduction, bool need_volume_normalization,
    std::optional<std::string> language_boost) {
  if (trimmed(capability_.api_key).empty())
    throw InvalidInput("Voice clone capability is missing api_key");
  if (file_id <= 0) throw InvalidInput("file_id must be a positive integer");
  require_minimax(*this, "Voice clone");
  // Without a caller's id one is generated: "clone_" followed by hex digits starts with a letter
  // and uses only permitted characters. Both kinds go through the same check.
  std::string id = trimmed_nonblank(voice_id).value_or("clone_" + util::random_hex(12));
  if (!is_valid_voice_id(id)) throw InvalidInput(kVoiceIdRule);

  json::Object body;
  body["file_id"] = file_id;
  body["voice_id"] = id;
  body["need_noise_reduction"] = need_noise_reduction;
  body["need_volume_normalization"] = need_volume_normalization;
  // The preview text and the model travel together; without a preview neither is sent. The text is
  // cut to 1000 characters, not refused.
  if (auto preview = trimmed_nonblank(preview_text)) {
    body["text"] = std::string(util::utf8_prefix(*preview, 1000));
    body["model"] = model();
  }
  if (auto boost = trimmed_nonblank(language_boost)) body["language_boost"] = *boost;
  json::Value payload = std::move(body);
  ServiceContext ctx = ctx_;
  std::string url = endpoint("voice_clone");
  net::Headers h = headers();
  json::Value reply = co_await post_json(ctx, url, h, std::move(payload), kCloneTimeout);
  check_minimax_envelope(reply, "MiniMax voice_clone returned an error");

  ClonedVoiceResult result;
  result.voice_id = id;
  result.model = model();
  result.provider = provider();
  const json::Value* type = json::find(reply, "input_sensitive_type");
  // When the reply has no separate type, input_sensitive stands in for it, so that one field can
  // supply both the flag and the number.
  if (!type) type = json::find(reply, "input_sensitive");
  // Accepts the flag in whatever JSON form it arrives: zero, null, false and empty strings, arrays
  // or objects are false. The string "0" is not empty and so counts as true.
  auto truthy = [](const json::Value* v) {
    if (!v || v->is_null()) return false;
    if (v->is_bool()) return v->as_bool();
    if (v->is_number()) return v->to_number<double>() != 0;
    if (v->is_string()) return !v->get_string().empty();
    if (v->is_array()) return !v->as_array().empty();
    if (v->is_object()) return !v->as_object().empty();
    return false;
  };
  // Both values must be truthy. input_sensitive true with type 0 gives false; input_sensitive 2
  // without a type gives true and a type of 2. A type of 3 without input_sensitive gives false,
  // yet the type is still reported below.
  result.input_sensitive = truthy(json::find(reply, "input_sensitive")) && truthy(type);
  if (type && (type->is_int64() || type->is_uint64()))
    result.input_sensitive_type = json::whole_number(*type);
  if (auto demo = nonblank_text(json::find(reply, "demo_audio")))
    result.demo_audio_url = util::trim(*demo);
  result.trace_id = nonblank_text(json::find(reply, "trace_id"));
  co_return result;
}

// Has the voice speak a short sample and throws the audio away; success means only that the
// service reported no error.
async::Awaitable<void> VoiceCloneService::keep_alive_voice(std::string voice_id, std::string text) {
  if (util::trim(voice_id).empty()) throw InvalidInput("voice_id is required for keep-alive");
  require_minimax(*this, "Voice clone");
  // Blank text is replaced by a fixed greeting. Other text is cut to its first 32 characters as
  // given, so leading spaces count towards them.
  std::string sample = util::trim(text).empty() ? "你好" : std::string(util::utf8_prefix(text, 32));
  json::Object body;
  body["model"] = model();
  body["text"] = sample;
  body["voice_setting"] = json::Object{{"voice_id", util::trim(voice_id)}};
  body["audio_setting"] = json::Object{{"sample_rate", 16000}, {"format", "mp3"}};
  json::Value payload = std::move(body);
  ServiceContext ctx = ctx_;
  std::string url = endpoint("t2a_v2");
  net::Headers h = headers();
  std::string field = "audio";
  // No opener is passed here, so no attachment is created for the sample.
  AudioReplyReader reader =
      co_await post_json_for_audio(ctx, url, h, std::move(payload), kKeepAliveTimeout, field);
  check_minimax_envelope(reader.reply(), "MiniMax keep-alive synthesize returned an error");
}

async::Awaitable<std::pair<std::string, std::string>> VoiceCloneService::download_demo_audio(
    std::string url) {
  if (!ctx_.download) throw ServiceFailure("Audio download is not available");
  // The copy lives in the coroutine frame and keeps the callable alive until the download has
  // finished.
  auto download = ctx_.download;
  records::DownloadedFile file = co_await download(std::move(url));
  std::string claimed =
      file.content_type && !file.content_type->empty() ? *file.content_type : "audio/mpeg";
  // Has to run before the content is moved into the returned pair. A download without a content
  // type is claimed to be audio/mpeg.
  std::string mime = checked_media_type(file.content, claimed, "audio", "Voice clone demo");
  co_return std::make_pair(std::move(file.content), std::move(mime));
}

async::Awaitable<DesignedVoiceResult> VoiceDesignService::design_voice(
    std::string prompt, std::string preview_text, std::optional<std::string> voice_id,
    bool aigc_watermark) {
  if (trimmed(capability_.api_key).empty())
    throw InvalidInput("Voice design capability is missing api_key");
  std::string description = util::trim(prompt);
  std::string preview = util::trim(preview_text);
  // An empty or blank description has length 0 after trimming and is caught here, which is why
  // only the preview needs a separate check for emptiness.
  if (util::utf8_length(description) < kDesignPromptMin)
    throw InvalidInput("Prompt must be at least 5 characters long");
  if (util::utf8_length(description) > kDesignLimit)
    throw InvalidInput("Prompt must be at most 500 characters long");
  if (preview.empty()) throw InvalidInput("Preview text cannot be empty");
  if (util::utf8_length(preview) > kDesignLimit)
    throw InvalidInput("Preview text cannot exceed 500 characters");
  require_minimax(*this, "Voice design");
  // Follows the same scheme as clone_voice, with the prefix "design_", and the generated id is
  // checked like a given one.
  std::string id = trimmed_nonblank(voice_id).value_or("design_" + util::random_hex(12));
  if (!is_valid_voice_id(id)) throw InvalidInput(kVoiceIdRule);

  json::Object body;
  body["prompt"] = description;
  body["preview_text"] = preview;
  body["voice_id"] = id;
  body["aigc_watermark"] = aigc_watermark;
  json::Value payload = std::move(body);
  ServiceContext ctx = ctx_;
  std::string url = endpoint("voice_design");
  net::Headers h = headers();
  // This reply carries its audio under a different key than speech synthesis, so the reader has to
  // be told which field to decode.
  std::string field = "trial_audio";
  AudioReplyReader reader =
      co_await post_json_for_audio(ctx, url, h, std::move(payload), kDesignTimeout, field);
  const json::Value& reply = reader.reply();
  check_minimax_envelope(reply, "MiniMax voice_design returned an error");
  DesignedVoiceResult result;
  result.trial_audio = reader.take_audio(true);
  // A designed voice without audible proof is treated as a failure, even if the envelope reported
  // success.
  if (result.trial_audio.empty())
    throw ServiceFailure("MiniMax voice_design returned no trial audio");
  result.mime_type =
      checked_media_type(result.trial_audio, "audio/mpeg", "audio", "MiniMax voice_design");
  // The id in the reply takes precedence over the one sent, so callers should go on with
  // result.voice_id and not with their own argument.
  result.voice_id = nonblank_text(json::find(reply, "voice_id")).value_or(id);
  result.model = model();
  result.provider = provider();
  result.trace_id = nonblank_text(json::find(reply, "trace_id"));
  co_return result;
}

}  // namespace corvane::creative
