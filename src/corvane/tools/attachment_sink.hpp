// Where the tools put the files they hand to the user: the attachment store of the web chat,
// behind a small interface so that the tools need not know the store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/async/async.hpp"
#include "corvane/json/json.hpp"

namespace corvane::tools {

class AttachmentSink {
 public:
  virtual ~AttachmentSink() = default;

  // Each returns the message reference of the stored attachment, and throws when it cannot be
  // stored (a missing or non-regular file, a refused or failed download).
  virtual json::Object create_local(const std::string& session_id, const std::string& source_path,
                                    int retention_days,
                                    const std::optional<std::string>& message_id,
                                    const std::optional<std::string>& name = std::nullopt) = 0;
  // Downloads through the network guard, with a size cap and a time limit.
  virtual async::Awaitable<json::Object> create_remote(std::string session_id, std::string url,
                                                       int retention_days,
                                                       std::optional<std::string> message_id,
                                                       std::optional<std::string> filename) = 0;
  virtual json::Object create_generated(const std::string& session_id,
                                        const std::optional<std::string>& filename,
                                        std::string_view content,
                                        const std::optional<std::string>& mime_type,
                                        int retention_days,
                                        const std::optional<std::string>& message_id) = 0;
  // The stored file of an attachment; nullopt when the id is unknown or its file is gone.
  virtual std::optional<std::filesystem::path> storage_path(const std::string& attachment_id) = 0;
  // The directory the stored files live in (files there may be handed on again).
  virtual std::filesystem::path root() const = 0;
};

}  // namespace corvane::tools
