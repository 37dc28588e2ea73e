// The `deliver_attachment` tool: attaches a local file, a downloaded remote file or a short
// generated text to the current web chat reply (turns of channel "web"). What it stores is appended
// to the turn's records (delivered_files), which the turn sends with its reply.
//
// Local paths follow read_file's rule (relative to the workspace, canonical, and inside the
// workspace when the workspace restriction is on); the attachment store's own files and the
// downloaded media directory are always readable. Remote addresses are fetched through the
// network guard by the sink.
#pragma once

#include <memory>
#include <vector>

#include "corvane/tools/attachment_sink.hpp"
#include "corvane/tools/filesystem.hpp"

namespace corvane::tools {

inline constexpr int kAttachmentRetentionDays = 30;

class DeliverAttachmentTool final : public FilesystemTool {
 public:
  DeliverAttachmentTool(std::shared_ptr<AttachmentSink> sink, std::optional<fs::path> workspace,
                        std::optional<fs::path> allowed_dir,
                        std::vector<fs::path> extra_allowed_dirs = {});

  std::string name() const override { return "deliver_attachment"; }
  std::string description() const override;
  const json::Object& parameters() const override;
  // The rules beyond the schema, as messages in the registry's validation style.
  std::vector<std::string> check_sources(const json::Object& params) const;
  async::Awaitable<std::string> execute(json::Object params, ToolContext ctx) override;

 private:
  std::shared_ptr<AttachmentSink> sink_;
};

// True for null, or text that is empty, "none" or "null" after trimming (any case).
bool blankish(const json::Value* value);

}  // namespace corvane::tools
