// Small shared helpers of the engine: image types, file names, message splitting, timestamps,
// assistant messages, prompt-token estimates, and the workspace starter files.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/json/json.hpp"

namespace corvane::agent {

namespace fs = std::filesystem;

// "image/png", "image/jpeg", "image/gif" or "image/webp" from the first bytes; nullopt otherwise.
std::optional<std::string> detect_image_mime(std::string_view bytes);

// Creates the directory and its parents when missing; returns it.
fs::path ensure_dir(const fs::path& dir);

// Local time as YYYY-MM-DDTHH:MM:SS.ffffff (fraction left out when zero).
std::string timestamp();

// A message field as text: "" when absent or null, a string as it is, anything else as compact
// JSON.
std::string text_of(const json::Value* v);
std::string format_local_timestamp(std::chrono::system_clock::time_point when);

// "2026-03-15 22:30 (Saturday) (CST)"; " (UTC)" when the zone has no abbreviation.
std::string current_time_str();

// Replaces < > : " / \ | ? * by "_" and trims surrounding whitespace.
std::string safe_filename(std::string_view name);

// Chunks of at most `max_len` characters, cut at the last line break, else the last space.
std::vector<std::string> split_message(std::string_view content, size_t max_len = 2000);

json::Object build_assistant_message(std::optional<std::string> content,
                                     const json::Array* tool_calls = nullptr,
                                     std::optional<std::string> reasoning_content = std::nullopt,
                                     const json::Array* thinking_blocks = nullptr);

// Prompt-token estimate: string contents and text blocks (and the tool definitions' JSON)
// joined by "\n", counted with cl100k_base. 0 when counting fails.
long long estimate_prompt_tokens(const json::Array& messages, const json::Array* tools = nullptr);
// The byte length of the text estimate_prompt_tokens() counts: never below its token count
// (every token covers at least one byte), and free of the tokenizer's cost.
long long prompt_token_upper_bound(const json::Array& messages, const json::Array* tools = nullptr);
// Tokens of one message, at least 1; a quarter of its characters when counting fails.
long long estimate_message_tokens(const json::Value& message);
// A provider's own counter first (none offers one), then the tokenizer; with a label for logs.
std::pair<long long, std::string> estimate_prompt_tokens_chain(const json::Array& messages,
                                                               const json::Array* tools = nullptr);

using TemplateFiles = std::vector<std::pair<std::string_view, std::string_view>>;

// The starter files built into the executable: (path relative to the workspace, content).
const TemplateFiles& shipped_templates();

// Creates the workspace starter files that do not exist yet: every top-level ".md" template
// not starting with ".", memory/MEMORY.md, an empty memory/HISTORY.md and the skills
// directory. Returns the created paths relative to the workspace; existing files are never
// touched.
std::vector<std::string> sync_workspace_templates(const fs::path& workspace,
                                                  const TemplateFiles* templates = nullptr);

}  // namespace corvane::agent
