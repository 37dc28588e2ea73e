/*
 * Turns a prompt into one image through either of two HTTP services and returns its bytes with a
 * matching media type and file name. generate() picks the path by provider; both paths build a
 * JSON body, await post_json, take the first image of the reply and decode it. Each first fills
 * the result with a presumed type and name, then ends in settle_type, which corrects them from the
 * bytes or throws. Model, provider and endpoint are worked out from the stored capability on each
 * call, so nothing derived is cached.
 */
#include "corvane/creative/image_generation.hpp"

#include <filesystem>
#include <numeric>

#include "corvane/providers/registry.hpp"
#include "corvane/util/encoding.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/media_type.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::creative {

namespace {

namespace fs = std::filesystem;

// Limits for the whole request, handed to post_json, not for a single read.
constexpr auto kMinimaxTimeout = std::chrono::seconds(90);
constexpr auto kOpenAiTimeout = std::chrono::seconds(180);

// A name the registry does not know gives no spec and so counts as needing a key.
bool keyless_provider(std::string_view provider) {
  const providers::ProviderSpec* spec = providers::find_by_name(provider);
  return spec && (spec->is_local || spec->is_direct);
}

std::optional<unsigned long long> positive_number(std::string_view text) {
  // Nine digits stay far inside the type's range, so the sum below cannot overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  // Zero is refused so that callers can divide by a gcd that is at least 1.
  if (n == 0) return std::nullopt;
  return n;
}

// Unknown formats fall back to PNG. That is a provisional claim, since settle_type compares it
// with the bytes afterwards.
std::string mime_for_format(std::string_view format) {
  std::string f = util::to_lower(format);
  if (f == "jpg" || f == "jpeg") return "image/jpeg";
  if (f == "webp") return "image/webp";
  return "image/png";
}

// The image's final type from its bytes, with the file name's extension to match.
void settle_type(GeneratedImageResult& result, const std::string& what) {
  // Needs data, mime_type and filename already set. If the claim was image/png and the bytes are
  // WebP, the type becomes image/webp and a new random name with the matching extension replaces
  // the old one; when the claim holds, the name is left alone.
  std::string detected = checked_media_type(result.data, result.mime_type, "image", what);
  if (detected != result.mime_type) {
    result.mime_type = detected;
    result.filename =
        random_file_name("generated-image-", util::extension_for_media_type(detected));
  }
}

}  // namespace

ImageGenerationService::ImageGenerationService(CreativeCapabilityConfig capability,
                                               ServiceContext ctx)
    : capability_(std::move(capability)), ctx_(std::move(ctx)) {}

// Accepts a null capability as not configured. A blank key passes only for a provider that
// keyless_provider recognises.
bool ImageGenerationService::is_configured(const CreativeCapabilityConfig* capability) {
  if (!capability || !capability->enabled) return false;
  std::string provider = trimmed(capability->provider);
  if (provider.empty()) return false;
  return !trimmed(capability->api_key).empty() || keyless_provider(provider);
}

std::string ImageGenerationService::provider() const { return trimmed(capability_.provider); }

std::string ImageGenerationService::model() const {
  std::string model = trimmed(capability_.model);
  if (!model.empty()) return model;
  return provider() == "minimax" ? "image-01" : "gpt-image-1";
}

// The configured base wins, then MiniMax's default, then the provider's registry entry. An empty
// result means none of these gave an address, and generate_openai then uses OpenAI's own.
std::optional<std::string> ImageGenerationService::endpoint() const {
  std::string base = trimmed(capability_.api_base.value_or(""));
  if (!base.empty()) return base;
  if (provider() == "minimax") return minimax_default_base();
  const providers::ProviderSpec* spec = providers::find_by_name(provider());
  if (spec && !spec->default_api_base.empty()) return spec->default_api_base;
  return std::nullopt;
}

async::Awaitable<GeneratedImageResult> ImageGenerationService::generate(ImageRequest request) {
  // Checked before any request is sent; the prompt itself goes out untrimmed.
  if (util::trim(request.prompt).empty()) throw InvalidInput("Prompt cannot be empty");
  if (provider() == "minimax") {
    GeneratedImageResult result = co_await generate_minimax(std::move(request));
    co_return result;
  }
  GeneratedImageResult result = co_await generate_openai(std::move(request));
  co_return result;
}

async::Awaitable<GeneratedImageResult> ImageGenerationService::generate_openai(
    ImageRequest request) {
  std::string credential = trimmed(capability_.api_key);
  // The bearer header always carries some text. A keyed provider without a key is still called,
  // and an error status from the service then surfaces as ServiceFailure.
  if (credential.empty()) credential = keyless_provider(provider()) ? "no-key" : "missing-key";
  std::string base = endpoint().value_or("https://api.openai.com/v1");
  std::string url = without_trailing_slash(base) + "/images/generations";
  json::Object body;
  body["model"] = model();
  body["prompt"] = request.prompt;
  body["response_format"] = "b64_json";
  if (request.size) body["size"] = *request.size;
  if (request.quality) body["quality"] = *request.quality;
  if (request.background) body["background"] = *request.background;
  net::Headers headers = bearer_headers(capability_, credential);
  json::Value payload = std::move(body);
  ServiceContext ctx = ctx_;
  json::Value reply = co_await post_json(ctx, url, headers, std::move(payload), kOpenAiTimeout);

  const json::Value* data = json::find(reply, "data");
  if (!data || !data->is_array() || data->as_array().empty())
    throw ServiceFailure("Image API returned no images");
  // A reference into reply, which therefore has to outlive its last use below.
  const json::Value& first = data->as_array().front();
  GeneratedImageResult result;
  // Inline data is preferred over an address. A blank b64_json counts as absent, so a reply with
  // an empty text there and a url still works.
  if (std::optional<std::string> b64 = nonblank_text(json::find(first, "b64_json"))) {
    std::optional<std::string> bytes = util::base64_decode(*b64);
    if (!bytes) throw ServiceFailure("Image API returned invalid base64 image data");
    result.data = std::move(*bytes);
  } else if (std::optional<std::string> address = nonblank_text(json::find(first, "url"))) {
    if (!ctx_.download) throw ServiceFailure("Image download is not available");
    // The local copy lives in this coroutine's frame, so the downloader exists for the whole
    // await. What it throws passes through unchanged.
    auto download = ctx_.download;
    std::string address_text = *address;
    records::DownloadedFile file = co_await download(std::move(address_text));
    result.data = std::move(file.content);
  } else {
    throw ServiceFailure("Image API response did not include b64_json or url");
  }
  // The format is read from the top level of the reply, not from the image entry. "WEBP" becomes
  // "webp" and gives image/webp and a name ending in ".webp".
  std::string format = "png";
  if (std::optional<std::string> f = nonblank_text(json::find(reply, "output_format")))
    format = util::to_lower(*f);
  result.mime_type = mime_for_format(format);
  result.filename = random_file_name("generated-image-", format);
  result.model = model();
  result.provider = provider();
  if (const json::Value* revised = json::find(first, "revised_prompt");
      revised && revised->is_string())
    result.revised_prompt = std::string(revised->get_string());
  settle_type(result, "Image API");
  co_return result;
}

async::Awaitable<GeneratedImageResult> ImageGenerationService::generate_minimax(
    ImageRequest request) {
  // endpoint_with lets the configured base be either the API root or the full address of this
  // endpoint.
  std::string url = endpoint_with(endpoint().value_or(minimax_default_base()), "image_generation");
  json::Object body;
  body["model"] = model();
  body["prompt"] = request.prompt;
  body["response_format"] = "base64";
  // Sent even when the request has no size, as "1:1"; the pixel dimensions themselves are not
  // passed on.
  body["aspect_ratio"] = aspect_ratio_for_size(request.size);
  if (request.quality) body["quality"] = *request.quality;
  if (request.reference_image_paths)
    body["subject_reference"] =
        subject_references(*request.reference_image_paths, request.reference_type);
  net::Headers headers = bearer_headers(capability_, trimmed(capability_.api_key));
  json::Value payload = std::move(body);
  ServiceContext ctx = ctx_;
  json::Value reply = co_await post_json(ctx, url, headers, std::move(payload), kMinimaxTimeout);
  // Must come before the search for images: a refused request would otherwise be reported as
  // "returned no images" and lose the service's own message.
  check_minimax_envelope(reply, "MiniMax image API returned an error");

  const json::Value* data = json::find(reply, "data");
  const json::Value* images = data ? json::find(*data, "image_base64") : nullptr;
  if (!images || !images->is_array() || images->as_array().empty() ||
      !images->as_array().front().is_string())
    throw ServiceFailure("MiniMax image API returned no images");
  std::optional<std::string> bytes = util::base64_decode(images->as_array().front().get_string());
  if (!bytes) throw ServiceFailure("MiniMax image API returned invalid base64 image data");
  GeneratedImageResult result;
  result.data = std::move(*bytes);
  // A presumed type that settle_type replaces when the bytes show another image format.
  result.mime_type = "image/jpeg";
  result.filename = random_file_name("generated-image-", "jpeg");
  result.model = model();
  result.provider = provider();
  settle_type(result, "MiniMax image API");
  co_return result;
}

// "1024x1536" splits at the "x", has the gcd 512 and gives "2:3". Upper-case "X" and spaces around
// the numbers are accepted. "auto" has no "x", "0x512" has a zero, and "10x20x30" leaves "20x30"
// as its height, so all three give "1:1".
std::string aspect_ratio_for_size(const std::optional<std::string>& size) {
  if (!size) return "1:1";
  std::string text = util::to_lower(*size);
  size_t x = text.find('x');
  if (x == std::string::npos) return "1:1";
  auto width = positive_number(util::trim(text.substr(0, x)));
  auto height = positive_number(util::trim(text.substr(x + 1)));
  if (!width || !height) return "1:1";
  unsigned long long g = std::gcd(*width, *height);
  return std::to_string(*width / g) + ":" + std::to_string(*height / g);
}

// Keeps the order of the entries. One that is blank, missing or unreadable is dropped without an
// error, so the result can be shorter than the input or empty.
json::Array subject_references(const std::vector<std::string>& entries,
                               const std::string& reference_type) {
  json::Array out;
  for (const auto& raw : entries) {
    std::string entry = util::trim(raw);
    if (entry.empty()) continue;
    std::string lower = util::to_lower(entry);
    std::string file;
    // The prefix is tested on the lower-cased copy but the original text is sent, since paths and
    // base64 data are case-sensitive.
    if (lower.starts_with("http://") || lower.starts_with("https://") ||
        lower.starts_with("data:")) {
      file = entry;
    } else {
      std::error_code ec;
      // The error_code overload reports a bad path as false instead of throwing.
      if (!fs::is_regular_file(entry, ec)) continue;
      std::string bytes;
      try {
        bytes = util::read_file(entry);
      } catch (const std::exception&) {
        // A file can pass the check above and still fail to open, for lack of permission or
        // because it has just been removed.
        continue;
      }
      std::optional<std::string> mime = util::sniff_media_type(bytes);
      std::string type = mime && mime->starts_with("image/") ? *mime : "image/png";
      file = "data:" + type + ";base64," + util::base64_encode(bytes);
    }
    json::Object item;
    item["type"] = reference_type;
    item["image_file"] = file;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace corvane::creative
