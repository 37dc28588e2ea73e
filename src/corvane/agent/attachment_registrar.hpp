// The engine's AttachmentRegistrar backed by the attachment store. The store lives in records/,
// which knows nothing of the engine; this adapter is where the two meet.
#pragma once

#include <memory>

#include "corvane/agent/services.hpp"

namespace corvane::records {
class AttachmentStore;
}

namespace corvane::agent {

// Registers local files through `store` (assistant attachments are kept without expiry, so the
// retention the engine passes has no effect).
std::shared_ptr<AttachmentRegistrar> make_attachment_registrar(
    std::shared_ptr<records::AttachmentStore> store);

}  // namespace corvane::agent
