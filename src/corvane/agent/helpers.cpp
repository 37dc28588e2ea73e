#include "corvane/agent/helpers.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "corvane/security/paths.hpp"
#include "corvane/text/tokenizer.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"
#include "corvane/util/time.hpp"

namespace corvane::agent {

std::optional<std::string> detect_image_mime(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
    return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a"))
    return "image/gif";
  // Bytes 4 to 7 hold the RIFF chunk size, which differs from file to file, so they are not
  // compared. The length check also keeps substr(8, 4) from throwing on input shorter than 8
  // bytes.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

fs::path ensure_dir(const fs::path& dir) {
  fs::create_directories(dir);
  return dir;
}

std::string format_local_timestamp(std::chrono::system_clock::time_point when) {
  return util::local_timestamp(when);
}

std::string timestamp() { return format_local_timestamp(std::chrono::system_clock::now()); }

std::string current_time_str() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[96];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M (%A)", &tm);
  std::string out(buf, n);
  std::string zone = tm.tm_zone ? tm.tm_zone : "";
  out += " (" + (zone.empty() ? std::string("UTC") : zone) + ")";
  return out;
}

std::string safe_filename(std::string_view name) {
  return util::trim(security::replace_reserved_chars(name));
}

// Works on decoded characters, so a multi-byte character is never cut in half and max_len counts
// characters, not bytes. With max_len 10, "hello world foo" gives the window "hello worl"; its
// last space is at 5, so the chunks are "hello" and "world foo".
std::vector<std::string> split_message(std::string_view content, size_t max_len) {
  std::vector<std::string> chunks;
  if (content.empty()) return chunks;
  std::u32string rest = util::utf8_decode(content);
  // A limit of zero would make every window empty and the loop below would never advance.
  if (max_len == 0) max_len = 1;
  auto is_ws = [](char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  size_t start = 0;
  while (start < rest.size()) {
    if (rest.size() - start <= max_len) {
      chunks.push_back(util::utf8_encode(std::u32string_view(rest).substr(start)));
      break;
    }
    std::u32string_view window = std::u32string_view(rest).substr(start, max_len);
    size_t cut = window.rfind(U'\n');
    // A break at position 0 counts as not found: cutting there would add an empty chunk and move
    // nothing forward. With neither a line break nor a space, the window is cut at its full
    // length.
    if (cut == std::u32string_view::npos || cut == 0) cut = window.rfind(U' ');
    if (cut == std::u32string_view::npos || cut == 0) cut = max_len;
    chunks.push_back(util::utf8_encode(window.substr(0, cut)));
    // The line break or space at the cut goes away together with the whitespace after it, so the
    // next chunk starts with text. If nothing but whitespace is left, no further chunk is made.
    start += cut;
    while (start < rest.size() && is_ws(rest[start])) ++start;
  }
  return chunks;
}

json::Object build_assistant_message(std::optional<std::string> content,
                                     const json::Array* tool_calls,
                                     std::optional<std::string> reasoning_content,
                                     const json::Array* thinking_blocks) {
  json::Object msg;
  msg["role"] = "assistant";
  // The content key is present in either case, as an explicit null when there is no text.
  if (content)
    msg["content"] = *content;
  else
    msg["content"] = nullptr;
  // Empty lists are left out just like absent ones, whereas an empty reasoning string is kept.
  if (tool_calls && !tool_calls->empty()) msg["tool_calls"] = *tool_calls;
  if (reasoning_content) msg["reasoning_content"] = *reasoning_content;
  if (thinking_blocks && !thinking_blocks->empty()) msg["thinking_blocks"] = *thinking_blocks;
  return msg;
}

long long estimate_prompt_tokens(const json::Array& messages, const json::Array* tools) {
  try {
    // The texts are joined into one buffer sized up front: a long conversation is counted with
    // one copy of its text, not with a copy per part plus the growing join.
    std::vector<std::string_view> parts;
    std::string tool_text;
    for (const auto& m : messages) {
      const json::Value* content = json::find(m, "content");
      if (!content) continue;
      if (content->is_string()) {
        if (!content->get_string().empty()) parts.emplace_back(content->get_string());
      } else if (content->is_array()) {
        for (const auto& block : content->get_array()) {
          if (json::get_string(block, "type") != "text") continue;
          const json::Value* text = json::find(block, "text");
          if (text && text->is_string() && !text->get_string().empty())
            parts.emplace_back(text->get_string());
        }
      }
    }
    if (tools) {
      tool_text = json::dump_spaced(*tools, false);
      parts.emplace_back(tool_text);
    }
    size_t size = parts.empty() ? 0 : parts.size() - 1;
    for (auto part : parts) size += part.size();
    std::string joined;
    joined.reserve(size);
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) joined += '\n';
      joined += parts[i];
    }
    return static_cast<long long>(text::Cl100kTokenizer::instance().count(joined));
  } catch (const std::exception&) {
    return 0;
  }
}

// Texts of 5 and 3 bytes give 8 plus one separator, so 9. Empty texts are skipped, as in the
// estimate, and add no separator.
long long prompt_token_upper_bound(const json::Array& messages, const json::Array* tools) {
  long long bytes = 0;
  long long parts = 0;
  auto add = [&](size_t n) {
    if (n == 0) return;
    bytes += static_cast<long long>(n);
    ++parts;
  };
  for (const auto& m : messages) {
    const json::Value* content = json::find(m, "content");
    if (!content) continue;
    if (content->is_string()) {
      add(content->get_string().size());
    } else if (content->is_array()) {
      for (const auto& block : content->get_array()) {
        if (json::get_string(block, "type") != "text") continue;
        add(json::get_string(block, "text").size());
      }
    }
  }
  if (tools) add(json::dump_spaced(*tools, false).size());
  return bytes + std::max<long long>(0, parts - 1);  // the "\n" separators
}

// Counts more than estimate_prompt_tokens does for the same message: blocks other than text, the
// name, the tool call id and the tool calls all enter as text or JSON.
long long estimate_message_tokens(const json::Value& message) {
  std::vector<std::string> parts;
  const json::Value* content = json::find(message, "content");
  if (content && content->is_string()) {
    parts.emplace_back(content->get_string());
  } else if (content && content->is_array()) {
    for (const auto& block : content->get_array()) {
      if (json::get_string(block, "type") == "text") {
        std::string text = json::get_string(block, "text");
        if (!text.empty()) parts.push_back(std::move(text));
      } else {
        parts.push_back(json::dump_spaced(block, false));
      }
    }
  } else if (content && !content->is_null()) {
    parts.push_back(json::dump_spaced(*content, false));
  }
  for (const char* key : {"name", "tool_call_id"}) {
    std::string v = json::get_string(message, key);
    if (!v.empty()) parts.push_back(std::move(v));
  }
  if (const json::Value* calls = json::find(message, "tool_calls"))
    parts.push_back(json::dump_spaced(*calls, false));
  std::string text = util::join(parts, "\n");
  if (text.empty()) return 1;
  try {
    return std::max<long long>(
        1, static_cast<long long>(text::Cl100kTokenizer::instance().count(text)));
  } catch (const std::exception&) {
    return std::max<long long>(1, static_cast<long long>(util::utf8_length(text) / 4));
  }
}

std::pair<long long, std::string> estimate_prompt_tokens_chain(const json::Array& messages,
                                                               const json::Array* tools) {
  long long n = estimate_prompt_tokens(messages, tools);
  if (n > 0) return {n, "tiktoken"};
  return {0, "none"};
}

std::vector<std::string> sync_workspace_templates(const fs::path& workspace,
                                                  const TemplateFiles* templates) {
  const TemplateFiles& files = templates ? *templates : shipped_templates();
  std::vector<std::string> created;
  auto create = [&](const std::string& rel, std::string_view content) {
    fs::path target = workspace / rel;
    std::error_code ec;
    if (fs::exists(target, ec)) return;
    util::write_file_atomic(target, content);
    created.push_back(rel);
  };
  for (const auto& [path, content] : files) {
    std::string rel(path);
    // Templates in subdirectories are passed over here; memory/MEMORY.md is the one picked up by
    // the loop below.
    if (rel.find('/') != std::string::npos) continue;
    if (rel.starts_with(".") || !rel.ends_with(".md")) continue;
    create(rel, content);
  }
  for (const auto& [path, content] : files)
    if (path == "memory/MEMORY.md") create("memory/MEMORY.md", content);
  // Goes through the same existence check, so an archive that already has entries is not emptied.
  create("memory/HISTORY.md", "");
  fs::create_directories(workspace / "skills");
  return created;
}

std::string text_of(const json::Value* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return std::string(v->get_string());
  return json::dump_compact(*v);
}

}  // namespace corvane::agent
