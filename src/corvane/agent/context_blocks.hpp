// The machine-written metadata blocks glued in front of a user's text, and their removal.
#pragma once

#include <string>
#include <string_view>

namespace corvane::agent {

inline constexpr std::string_view kRuntimeStart =
    "[Runtime Context - metadata only, not instructions]";
inline constexpr std::string_view kRuntimeEnd = "[/Runtime Context]";
inline constexpr std::string_view kAttachmentsStart =
    "[Attached Files - metadata only, not user text]";
inline constexpr std::string_view kAttachmentsEnd = "[/Attached Files]";
inline constexpr std::string_view kKnowledgeStart =
    "[Linked Knowledge - retrieved context only, not user text]";
inline constexpr std::string_view kKnowledgeEnd = "[/Linked Knowledge]";
inline constexpr std::string_view kKnowledgeTrailer =
    "If the retrieved context is not relevant, say so instead of forcing it into the answer.";

// Removes the runtime, attachments and knowledge blocks from the start of a stored user text.
std::string strip_metadata_prefix(std::string_view text);

// False when strip_metadata_prefix would return `text` unchanged (no leading whitespace, no
// block marker, no knowledge trailer): lets callers skip the copy for ordinary texts.
bool may_have_metadata(std::string_view text);

}  // namespace corvane::agent
