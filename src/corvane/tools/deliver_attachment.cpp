/*
 * Turns a tool call into an attachment on the current web chat reply. execute runs check_sources,
 * refuses channels other than "web", and then hands the source to the sink: generated text, a
 * local path that has gone through the inherited resolve, or a remote address whose result it
 * awaits. The object the sink returns is appended to the turn's delivered_files, and its name goes
 * into the reply text. text_param and optional_param treat a value of the wrong JSON type like a
 * missing one, which is why execute repeats some checks that check_sources has already made.
 */
#include "corvane/tools/deliver_attachment.hpp"

#include "corvane/util/strings.hpp"

namespace corvane::tools {

namespace {

// A missing key and a non-text value both give empty text, so a number passed as path is caught by
// the caller's own test for emptiness.
std::string text_param(const json::Object& params, std::string_view key) {
  const json::Value* v = json::find(params, key);
  if (!v || !v->is_string()) return "";
  return std::string(v->get_string());
}

// Blank text counts as absent, but other text comes back untrimmed: "  " gives no value, while "
// a.txt" keeps its leading space.
std::optional<std::string> optional_param(const json::Object& params, std::string_view key) {
  const json::Value* v = json::find(params, key);
  if (!v || !v->is_string() || util::trim(v->get_string()).empty()) return std::nullopt;
  return std::string(v->get_string());
}

bool none_or_null(std::string_view text) {
  std::string t = util::to_lower(util::trim(text));
  return t == "none" || t == "null";
}

}  // namespace

bool blankish(const json::Value* value) {
  if (!value || value->is_null()) return true;
  // A number, object or other non-text value is not blankish. check_sources therefore accepts
  // {"path": 7}, and execute later refuses it because text_param turns it into empty text.
  if (!value->is_string()) return false;
  std::string t = util::trim(value->get_string());
  return t.empty() || none_or_null(t);
}

DeliverAttachmentTool::DeliverAttachmentTool(std::shared_ptr<AttachmentSink> sink,
                                             std::optional<fs::path> workspace,
                                             std::optional<fs::path> allowed_dir,
                                             std::vector<fs::path> extra_allowed_dirs)
    : FilesystemTool(std::move(workspace), std::move(allowed_dir), std::move(extra_allowed_dirs)),
      sink_(std::move(sink)) {}

std::string DeliverAttachmentTool::description() const {
  return "Attach a downloadable or previewable file to the current web chat reply. If the file "
         "already exists on disk, always use source_type=local_file with its exact path; do not "
         "read the file and resend it as inline_content. Use inline_content only for newly "
         "generated short text that does not already exist as a file.";
}

const json::Object& DeliverAttachmentTool::parameters() const {
  static const json::Object schema = json::parse(R"json({
    "type": "object",
    "properties": {
      "source_type": {"type": "string", "enum": ["local_file", "remote_url", "inline_content"],
                      "description": "How the attachment source should be interpreted."},
      "path": {"type": "string", "description": "Existing local file path for source_type=local_file. Required when attaching a file that was read, created, or found on disk."},
      "url": {"type": "string", "description": "Remote URL for source_type=remote_url."},
      "filename": {"type": "string", "description": "Target display filename. Required for inline_content and recommended elsewhere."},
      "content": {"type": "string", "description": "Inline text content for source_type=inline_content. Do not use this for an existing local file; use path instead."},
      "mime_type": {"type": "string", "description": "Optional MIME type override."}
    },
    "required": ["source_type"]
  })json")
                                         .as_object();
  return schema;
}

std::vector<std::string> DeliverAttachmentTool::check_sources(const json::Object& p) const {
  std::vector<std::string> errors;
  const json::Value* type = json::find(p, "source_type");
  // Without a textual source_type no rule can be chosen, so nothing is reported here. execute then
  // reads the type as empty text and ends in its unsupported source_type branch.
  if (!type || !type->is_string()) return errors;
  std::string_view source = type->get_string();
  if (source == "local_file" && blankish(json::find(p, "path")))
    errors.push_back("local_file requires non-empty path");
  if (source == "remote_url" && blankish(json::find(p, "url")))
    errors.push_back("remote_url requires non-empty url");
  if (source == "inline_content") {
    if (blankish(json::find(p, "filename")))
      errors.push_back("inline_content requires a real filename");
    // Unlike filename, content may be empty text; the words "none" and "null" are refused. A JSON
    // null also gets past this test and is stopped in execute.
    const json::Value* content = json::find(p, "content");
    if (!content)
      errors.push_back("inline_content requires content");
    else if (content->is_string() && none_or_null(content->get_string()))
      errors.push_back("inline_content requires real content");
  }
  return errors;
}

async::Awaitable<std::string> DeliverAttachmentTool::execute(json::Object params, ToolContext ctx) {
  // Parameters are checked before the channel, so a malformed call is told about its parameters
  // even outside the web chat.
  if (std::vector<std::string> errors = check_sources(params); !errors.empty())
    co_return "Error: Invalid parameters for tool 'deliver_attachment': " +
        util::join(errors, "; ");
  if (ctx.channel != "web" || ctx.chat_id.empty())
    co_return "Error: deliver_attachment is only available in the current web chat.";
  if (!sink_) co_return "Error: attachments are not available in this run.";
  std::string source = text_param(params, "source_type");
  std::optional<std::string> filename = optional_param(params, "filename");
  std::optional<std::string> mime = optional_param(params, "mime_type");
  json::Object ref;
  if (source == "inline_content") {
    const json::Value* content = json::find(params, "content");
    if (!filename || !content || content->is_null())
      co_return "Error: inline_content requires filename and content";
    // Content that is not text is serialised, so an object such as {"a":1} is attached as its JSON
    // text.
    std::string text =
        content->is_string() ? std::string(content->get_string()) : json::dump(*content);
    ref = sink_->create_generated(ctx.chat_id, filename, text, mime, kAttachmentRetentionDays,
                                  ctx.message_id);
  } else if (source == "local_file") {
    std::string path = text_param(params, "path");
    if (util::trim(path).empty()) co_return "Error: local_file requires path";
    fs::path file;
    // resolve applies the directory restriction and returns the canonical path. The sink must be
    // given that result, because it is the path that was checked, not the model's spelling of it.
    try {
      file = resolve(path);
    } catch (const PathOutsideError& e) {
      co_return "Error: " + std::string(e.what());
    }
    ref = sink_->create_local(ctx.chat_id, file.string(), kAttachmentRetentionDays, ctx.message_id,
                              filename);
  } else if (source == "remote_url") {
    std::string url = util::trim(text_param(params, "url"));
    if (url.empty()) co_return "Error: remote_url requires url";
    // The coroutine can stay suspended while the file is fetched, and this copy in its frame
    // shares ownership of the sink for that time. The ids are copied too, so moving them into the
    // call leaves ctx intact.
    auto sink = sink_;
    std::string chat = ctx.chat_id;
    std::optional<std::string> message_id = ctx.message_id;
    auto pending = sink->create_remote(std::move(chat), std::move(url), kAttachmentRetentionDays,
                                       std::move(message_id), filename);
    ref = co_await std::move(pending);
  } else {
    co_return "Error: unsupported source_type '" + source + "'";
  }
  std::string name;
  if (const json::Value* n = json::find(ref, "name"); n && n->is_string()) name = n->get_string();
  // Reached only after the sink has returned an object, so an error reply or an exception leaves
  // the turn's records unchanged.
  ctx.records->delivered_files.push_back(ref);
  co_return "Prepared attachment " + name + ".";
}

}  // namespace corvane::tools
