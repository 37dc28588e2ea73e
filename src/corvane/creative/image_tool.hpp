// The `generate_image` tool: draws an image with the image capability and attaches it to the
// current reply (turn records: delivered_images). Reference images named by the model, or the
// image attachments of the current message when the prompt asks to follow them, must lie where
// read_file may read (the workspace under the restriction), in the attachment store or in the
// downloaded media directory; a reference anywhere else is refused.
#pragma once

#include <memory>
#include <vector>

#include "corvane/creative/image_generation.hpp"
#include "corvane/tools/attachment_sink.hpp"
#include "corvane/tools/filesystem.hpp"

namespace corvane::creative {

class GenerateImageTool final : public tools::FilesystemTool {
 public:
  GenerateImageTool(CreativeCapabilityConfig capability, ServiceContext ctx,
                    std::shared_ptr<tools::AttachmentSink> sink,
                    std::optional<std::filesystem::path> workspace,
                    std::optional<std::filesystem::path> allowed_dir,
                    std::vector<std::filesystem::path> extra_allowed_dirs = {});

  std::string name() const override { return "generate_image"; }
  std::string description() const override;
  const json::Object& parameters() const override;
  async::Awaitable<std::string> execute(json::Object params, tools::ToolContext ctx) override;

 private:
  CreativeCapabilityConfig capability_;
  ServiceContext service_ctx_;
  std::shared_ptr<tools::AttachmentSink> sink_;
};

// Whether the prompt asks to base the image on an attached one.
bool has_reference_intent(std::string_view prompt);

}  // namespace corvane::creative
