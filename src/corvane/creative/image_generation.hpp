// Image generation from a text prompt through the `creative.image` capability: MiniMax's image
// endpoint (with character or style reference images) for provider "minimax", the
// OpenAI-compatible images endpoint for every other provider.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane/creative/common.hpp"

namespace corvane::creative {

struct GeneratedImageResult {
  std::string filename;  // "generated-image-" + 8 hex digits + "." + format
  std::string mime_type;
  std::string data;
  std::string model;
  std::string provider;
  std::optional<std::string> revised_prompt;
};

struct ImageRequest {
  std::string prompt;
  std::optional<std::string> size;
  std::optional<std::string> quality;
  std::optional<std::string> background;                          // OpenAI-compatible only
  std::optional<std::vector<std::string>> reference_image_paths;  // MiniMax only
  std::string reference_type = "character";
};

class ImageGenerationService {
 public:
  ImageGenerationService(CreativeCapabilityConfig capability, ServiceContext ctx);

  // Enabled, a provider, and a credential unless the provider's registry row is local or direct.
  static bool is_configured(const CreativeCapabilityConfig* capability);

  // Settings derived from the capability.
  std::string provider() const;
  std::string model() const;
  std::optional<std::string> endpoint() const;

  // One image. Throws InvalidInput for a blank prompt, ServiceFailure for everything the
  // service gets wrong (HTTP errors, no image, undecodable data, bytes that are not an image).
  async::Awaitable<GeneratedImageResult> generate(ImageRequest request);

 private:
  async::Awaitable<GeneratedImageResult> generate_openai(ImageRequest request);
  async::Awaitable<GeneratedImageResult> generate_minimax(ImageRequest request);

  CreativeCapabilityConfig capability_;
  ServiceContext ctx_;
};

// "W:H" reduced by the greatest common divisor from a "WxH" size; "1:1" when there is none.
std::string aspect_ratio_for_size(const std::optional<std::string>& size);

// MiniMax subject references: URLs and data URLs as given, local paths of existing regular files
// as data URLs of their bytes (the detected image type, else image/png); others skipped.
json::Array subject_references(const std::vector<std::string>& entries,
                               const std::string& reference_type);

}  // namespace corvane::creative
