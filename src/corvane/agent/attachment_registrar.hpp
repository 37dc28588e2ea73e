// The engine's AttachmentRegistrar backed by the attachment store. The store lives in records/,
// which knows nothing of the engine; this adapter is where the two meet.
#pragma once

#include <filesystem>
#include <memory>

#include "corvane/agent/services.hpp"

namespace corvane::records {
class AttachmentStore;
}

namespace corvane::agent {

// Registers files through `store` (assistant attachments are kept without expiry, so the
// retention the engine passes has no effect).
std::shared_ptr<AttachmentRegistrar> make_attachment_registrar(
    std::shared_ptr<records::AttachmentStore> store);

// The same over a store on `workspace` that is opened with the first attachment (runs that
// never attach anything leave the workspace as it is).
std::shared_ptr<AttachmentRegistrar> make_attachment_registrar(std::filesystem::path workspace);

}  // namespace corvane::agent
