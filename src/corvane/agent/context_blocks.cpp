/*
 * Finds and removes the bracketed blocks in front of a user's words. may_have_metadata is the
 * cheap test to run first. strip_metadata_prefix then works in three steps: blocks at the start,
 * one knowledge block further in, and last whatever precedes a leftover knowledge trailer.
 */
#include "corvane/agent/context_blocks.hpp"

namespace corvane::agent {
namespace {

std::string_view lstrip(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                          s[i] == '\f' || s[i] == '\v'))
    ++i;
  return s.substr(i);
}

}  // namespace

bool may_have_metadata(std::string_view text) {
  if (text.empty()) return false;
  if (lstrip(text).size() != text.size()) return true;
  for (std::string_view start : {kRuntimeStart, kAttachmentsStart})
    if (text.starts_with(start)) return true;
  return text.find(kKnowledgeStart) != std::string_view::npos ||
         text.find(kKnowledgeTrailer) != std::string_view::npos;
}

std::string strip_metadata_prefix(std::string_view input) {
  std::string text(lstrip(input));
  const std::pair<std::string_view, std::string_view> blocks[] = {
      {kRuntimeStart, kRuntimeEnd},
      {kAttachmentsStart, kAttachmentsEnd},
      {kKnowledgeStart, kKnowledgeEnd},
  };
  // Starts over after each removal, so the blocks may come in any order or repeat. Every round
  // cuts at least a start marker, so the loop ends.
  for (bool again = true; again;) {
    again = false;
    for (const auto& [start, end] : blocks) {
      if (!text.starts_with(start)) continue;
      size_t end_pos = text.find(end);
      if (end_pos != std::string::npos) {
        text = std::string(lstrip(std::string_view(text).substr(end_pos + end.size())));
      } else {
        // Without an end marker the block is taken to reach to the first blank line, or to the end
        // of the text if there is none.
        size_t blank = text.find("\n\n");
        text = blank == std::string::npos
                   ? std::string()
                   : std::string(lstrip(std::string_view(text).substr(blank + 2)));
      }
      again = true;
      break;
    }
  }
  size_t k_start = text.find(kKnowledgeStart);
  if (k_start != std::string::npos) {
    size_t k_end = text.find(kKnowledgeEnd, k_start);
    if (k_end != std::string::npos) {
      text = text.substr(0, k_start) + text.substr(k_end + kKnowledgeEnd.size());
      text = std::string(lstrip(text));
    }
  }
  size_t trailer = text.rfind(kKnowledgeTrailer);
  if (trailer != std::string::npos) {
    std::string after(lstrip(std::string_view(text).substr(trailer + kKnowledgeTrailer.size())));
    // A trailer with nothing behind it leaves the text as it is.
    if (!after.empty()) text = after;
  }
  return text;
}

}  // namespace corvane::agent
