// Builds what the model sees for one turn: the system prompt (identity, bootstrap files, long-term
// memory, skills, memory search policy), the cleaned session history and the current message with
// its metadata blocks (runtime facts, attached files, retrieved knowledge) and inline images.
// Everything is read from disk on every build; nothing of the prompt is cached.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/agent/context_blocks.hpp"
#include "corvane/agent/memory.hpp"
#include "corvane/agent/skills.hpp"
#include "corvane/json/json.hpp"

namespace corvane::config {
class ConfigStore;
}

namespace corvane::agent {

namespace fs = std::filesystem;

// Workspace files put into the system prompt, in this order.
inline constexpr std::array<std::string_view, 4> kBootstrapFiles = {"AGENTS.md", "SOUL.md",
                                                                    "USER.md", "TOOLS.md"};

// Separator between the sections of the system prompt.
inline constexpr std::string_view kSectionSeparator = "\n\n---\n\n";

// "Linux x86_64, Corvane C++ 0.1.0": system name ("macOS" for Darwin), machine, runtime.
std::string runtime_line();

// The metadata blocks glued in front of the current user text.
std::string runtime_block(const std::optional<std::string>& channel,
                          const std::optional<std::string>& chat_id);
// Empty text for an empty list.
std::string attachments_block(const json::Array& attachments);
std::string knowledge_block(const json::Array& chunks);

class ContextBuilder {
 public:
  // `disabled_skills` applies until the first system prompt is built, which takes the current
  // list from `config` (checked for changes at every build; a configuration that cannot be read
  // disables nothing). `builtin_skills_dir` defaults to the shipped skills.
  explicit ContextBuilder(fs::path workspace,
                          std::optional<std::vector<std::string>> disabled_skills = std::nullopt,
                          std::optional<fs::path> builtin_skills_dir = std::nullopt,
                          std::shared_ptr<config::ConfigStore> config = nullptr);

  // Throws corvane::InvalidInput when a bootstrap file is not valid UTF-8 (and whatever a skill
  // file that cannot be read raises).
  std::string build_system_prompt();

  // [system prompt, cleaned history..., current message]. `media` paths that are missing or not
  // images are skipped. Empty lists count as absent.
  // The history is taken by value: a caller that hands over its own copy (std::move) saves
  // one copy of the whole conversation.
  json::Array build_messages(json::Array history, std::string_view current_message,
                             const std::vector<std::string>& media = {},
                             const json::Array& attachments = {},
                             const json::Array& knowledge_chunks = {},
                             const std::optional<std::string>& channel = std::nullopt,
                             const std::optional<std::string>& chat_id = std::nullopt,
                             std::string_view current_role = "user");

  static std::string strip_metadata_prefix(std::string_view text) {
    return agent::strip_metadata_prefix(text);
  }

  // Appends {role: "tool", tool_call_id, name, content}; returns the same list.
  static json::Array& add_tool_result(json::Array& messages, std::string_view tool_call_id,
                                      std::string_view tool_name, std::string_view result);
  // Appends an assistant message (build_assistant_message); returns the same list.
  static json::Array& add_assistant_message(
      json::Array& messages, std::optional<std::string> content,
      const json::Array* tool_calls = nullptr,
      std::optional<std::string> reasoning_content = std::nullopt,
      const json::Array* thinking_blocks = nullptr);

  // The workspace path, "~" expanded and made absolute.
  const fs::path& workspace() const { return workspace_; }
  MemoryStore& memory() { return *memory_; }
  // The loader of the last system-prompt build.
  const SkillsLoader& skills() const { return *skills_; }

  // The identity section (first section of the system prompt).
  std::string identity() const;

 private:
  std::unique_ptr<SkillsLoader> make_skills_loader(std::vector<std::string> disabled) const;

  fs::path workspace_;
  std::optional<fs::path> builtin_skills_dir_;
  std::shared_ptr<config::ConfigStore> config_;
  std::unique_ptr<MemoryStore> memory_;
  std::unique_ptr<SkillsLoader> skills_;
};

// The user content for a text and media paths: the text alone without images, otherwise the
// image blocks followed by one text block.
json::Value build_user_content(std::string_view text, const std::vector<std::string>& media);

// The history with metadata blocks removed from user texts (non-map blocks dropped), cleaned in
// place: pass it with std::move when the caller no longer needs it.
json::Array clean_history(json::Array history);

}  // namespace corvane::agent
