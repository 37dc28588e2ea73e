/*
 * Turns one tool call from the model into a generated image that is stored as an attachment of the
 * conversation. The call's parameters are read leniently, then the reference images are settled: a
 * list in the call wins, and otherwise the prompt's wording decides whether the message's own
 * images are used. Local paths go through resolve before the image service is called, so a refused
 * reference costs no generation. The stored image is then added to the turn's records, and the
 * returned text tells the model what happened. Failures come back as text starting with "Error",
 * while cancellation during generation is thrown on.
 */
#include "corvane/creative/image_tool.hpp"

#include "corvane/tools/deliver_attachment.hpp"
#include "corvane/util/regex.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::creative {

namespace {

// A value of the wrong type counts as absent, so an explicit null, which the schema permits, gives
// nullopt. An empty string is still a present value.
std::optional<std::string> optional_text(const json::Object& params, std::string_view key) {
  const json::Value* v = json::find(params, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

bool has_reference_intent(std::string_view prompt) {
  static const char* const kPhrases[] = {"参考这张图", "参考这个图片", "按这张图",
                                         "按这个图片", "基于这张图",   "基于这个图片",
                                         "照着这张图", "根据这张图",   "以这张图为参考"};
  static const util::Regex kPattern(
      "reference (this|the) image|based on (this|the) image|use (this|the) image as reference",
      util::RegexOptions{.caseless = true});
  // A phrase counts wherever it stands in the prompt: "请按这张图画一只猫" contains "按这张图" and returns
  // true. The English pattern is tried only when no phrase was found.
  std::string text = util::to_lower(util::trim(prompt));
  for (const char* phrase : kPhrases)
    if (text.find(phrase) != std::string::npos) return true;
  return kPattern.search(text);
}

// The three path arguments configure the FilesystemTool base, on which execute relies when it
// resolves references. The sink may be null; execute then ends with an error text.
GenerateImageTool::GenerateImageTool(CreativeCapabilityConfig capability, ServiceContext ctx,
                                     std::shared_ptr<tools::AttachmentSink> sink,
                                     std::optional<std::filesystem::path> workspace,
                                     std::optional<std::filesystem::path> allowed_dir,
                                     std::vector<std::filesystem::path> extra_allowed_dirs)
    : FilesystemTool(std::move(workspace), std::move(allowed_dir), std::move(extra_allowed_dirs)),
      capability_(std::move(capability)),
      service_ctx_(std::move(ctx)),
      sink_(std::move(sink)) {}

std::string GenerateImageTool::description() const {
  return "Generate an image from a text prompt. Use this when the user asks you to draw, "
         "illustrate, design, render, create a poster, or make a visual. In web chat, generated "
         "images are automatically attached to the reply. Only use reference images when the "
         "user explicitly asks to reference or base the new image on an uploaded image.";
}

const json::Object& GenerateImageTool::parameters() const {
  // Parsed once, on the first call; being static, the object outlives the returned reference.
  static const json::Object schema = json::parse(R"json({
    "type": "object",
    "properties": {
      "prompt": {"type": "string", "description": "Detailed image prompt describing the scene, style, and important constraints."},
      "size": {"type": ["string", "null"], "description": "Optional image size like 1024x1024, 1536x1024, or 1024x1536."},
      "quality": {"type": ["string", "null"], "description": "Optional quality hint such as standard, hd, high, or auto."},
      "background": {"type": ["string", "null"], "description": "Optional background hint such as auto, opaque, or transparent when supported."},
      "reference_image_paths": {"type": ["array", "null"], "items": {"type": "string"}, "description": "Optional uploaded image paths to use as references, but only when the user explicitly asks to reference those images."},
      "reference_type": {"type": ["string", "null"], "description": "Optional MiniMax reference type such as character or style."}
    },
    "required": ["prompt"]
  })json")
                                         .as_object();
  return schema;
}

async::Awaitable<std::string> GenerateImageTool::execute(json::Object params,
                                                         tools::ToolContext ctx) {
  if (ctx.chat_id.empty())
    co_return "Error: generate_image is not available without an active conversation context.";
  ImageRequest request;
  request.prompt = optional_text(params, "prompt").value_or("");
  request.size = optional_text(params, "size");
  request.quality = optional_text(params, "quality");
  request.background = optional_text(params, "background");
  // The hints above stay unset when absent, but this field falls back to "character".
  request.reference_type = optional_text(params, "reference_type").value_or("character");

  std::optional<std::vector<std::string>> references;
  const json::Value* given = json::find(params, "reference_image_paths");
  // An array in the call switches off the automatic lookup even when it is empty, so [] means no
  // references whatever the prompt says. Items that are not strings are dropped.
  if (given && given->is_array()) {
    references.emplace();
    for (const auto& item : given->as_array())
      if (item.is_string()) references->emplace_back(item.get_string());
  } else if (has_reference_intent(request.prompt)) {
    const json::Value* attached = json::find(ctx.metadata, "attachments");
    std::vector<std::string> paths;
    if (attached && attached->is_array()) {
      for (const auto& a : attached->as_array()) {
        const json::Value* is_image = json::find(a, "is_image");
        std::string path = json::get_string(a, "path");
        // The flag must be the boolean true; a number or a missing flag leaves the attachment out,
        // as does an empty path.
        if (is_image && is_image->is_bool() && is_image->as_bool() && !path.empty())
          paths.push_back(path);
      }
    }
    // With no usable image the optional stays unset, so the request carries no list rather than an
    // empty one.
    if (!paths.empty()) references = std::move(paths);
  }
  // Local references must be files this turn may read; addresses go to the service as they are.
  if (references) {
    for (auto& entry : *references) {
      // The trimmed, lower-cased copy serves only the prefix tests, so "DATA:" is recognised too;
      // entry itself keeps its original spelling.
      std::string lower = util::to_lower(util::trim(entry));
      if (lower.empty() || lower.starts_with("http://") || lower.starts_with("https://") ||
          lower.starts_with("data:"))
        continue;
      try {
        // Replaces the entry in place with the resolved path. One reference that fails to resolve
        // ends the whole call.
        entry = resolve(util::trim(entry)).string();
      } catch (const tools::PathOutsideError& e) {
        co_return "Error generating image: reference image refused: " + std::string(e.what());
      } catch (const std::exception& e) {
        co_return "Error generating image: " + std::string(e.what());
      }
    }
  }
  request.reference_image_paths = std::move(references);

  bool failed = false;
  std::string failure;
  std::string storage;
  try {
    ImageGenerationService service(capability_, service_ctx_);
    GeneratedImageResult image = co_await service.generate(std::move(request));
    // Throwing here sends a null sink down the same path as a failure of the service.
    if (!sink_) throw std::runtime_error("attachments are not available in this run");
    json::Object ref =
        sink_->create_generated(ctx.chat_id, image.filename, image.data, image.mime_type,
                                tools::kAttachmentRetentionDays, ctx.message_id);
    ctx.records->delivered_images.push_back(ref);
    std::string id = json::get_string(ref, "id");
    if (auto path = sink_->storage_path(id)) storage = path->string();
  } catch (const std::exception& e) {
    // Cancellation has to leave the coroutine as an exception; turned into an error text, it would
    // look like an ordinary failed call.
    if (async::is_cancelled(e)) throw;
    failed = true;
    failure = e.what();
  }
  if (failed) co_return "Error generating image: " + failure;
  // Web replies name no path because the chat shows the image itself; other channels get the
  // storage path, which is empty if the sink reported none.
  if (ctx.channel == "web")
    co_return "Image generated and attached to this reply. Do NOT embed it via markdown — the "
              "chat UI shows the attachment automatically.";
  co_return "Generated image saved to " + storage + ".";
}

}  // namespace corvane::creative
