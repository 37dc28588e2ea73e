// Recording a finished turn: which of the turn's messages the session keeps (and in what form),
// the timeline of the turn's steps, and the knowledge citations shown with the answer.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/json/json.hpp"

namespace corvane::agent {

struct Session;

// Tool results longer than this many characters are cut when saved.
inline constexpr size_t kToolResultSaveLimit = 16000;

// The text without <think>...</think> blocks, trimmed; nullopt when nothing is left. An
// unclosed block is kept as written.
std::optional<std::string> strip_think(const std::optional<std::string>& text);

// Appends the turn's messages after the first `skip` to the session and returns what was stored:
// empty assistant messages (no text, tool calls or attachments) are dropped, tool results cut to
// kToolResultSaveLimit characters, metadata blocks stripped from user texts (blank ones
// dropped), inline images replaced by a "[image: path]" text, and a timestamp added where
// missing. Sets the session's updated_at. The turn's messages are taken over (an answer can be
// large); what is returned views the session's messages and lasts until they change.
std::span<const json::Value> save_turn(Session& session, json::Array messages, size_t skip);

// Appends the turn's progress events to the session's timeline, keyed by the turn's first user
// message timestamp; tool end and error events carry their start's text. Nothing without a user
// message in `saved`.
void save_timeline_events(Session& session, std::span<const json::Value> saved,
                          const std::vector<json::Object>& raw_events);

// At most three citations from retrieved chunks, one per (knowledge base, document, chunk),
// with a 180-character excerpt and fallback names.
json::Array build_knowledge_citations(const json::Array& chunks);

}  // namespace corvane::agent
