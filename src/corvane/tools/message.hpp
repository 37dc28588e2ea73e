// The `message` tool: sends a message (with files) to a chat, by default the current turn's chat,
// and records what it sent there in the turn's records (the turn then leaves out or replaces its
// own reply). Media paths follow read_file's rule: relative to the workspace, canonical, and
// inside the workspace when the workspace restriction is on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane/bus/events.hpp"
#include "corvane/tools/filesystem.hpp"

namespace corvane::tools {

class MessageTool final : public FilesystemTool {
 public:
  // `send` publishes an outbound message (the bus's publish_outbound); absent: sending fails.
  using Send = std::function<void(bus::OutboundMessage)>;
  MessageTool(Send send, std::optional<fs::path> workspace, std::optional<fs::path> allowed_dir);

  std::string name() const override { return "message"; }
  std::string description() const override;
  const json::Object& parameters() const override;
  async::Awaitable<std::string> execute(json::Object params, ToolContext ctx) override;

 private:
  Send send_;
};

}  // namespace corvane::tools
