/*
 * Turns a neutral chat history into a request for Anthropic's Messages API, sends it over HTTP and
 * turns the reply back into an LLMResponse. prepare() builds the body: system messages are lifted
 * into the `system` field, the rest become the conversation, and tools, tool choice and thinking
 * settings are translated beside them. chat() adds the headers, awaits the client and hands a 200
 * body to parse_reply(). Failures inside chat() come back as responses with finish_reason "error",
 * except cancellation, which is rethrown. Thinking blocks taken from a reply go back at the front
 * of the assistant message when the history carries them.
 */
#include "corvane/providers/anthropic.hpp"

#include <algorithm>
#include <stdexcept>

#include "corvane/providers/wire.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::providers {
namespace {

constexpr std::string_view kImageOmitted =
    "[image omitted: only data URLs are supported for Anthropic history]";

// The view points into `msg`, so it is valid only while that message lives unchanged. A missing or
// non-string role gives an empty view, which matches none of the roles the callers test for.
std::string_view role_of(const json::Value& msg) {
  const json::Value* role = json::find(msg, "role");
  return role && role->is_string() ? std::string_view(role->get_string()) : std::string_view();
}

// Missing and null both give "", strings pass unchanged, and anything else becomes its JSON text,
// so a tool result that is a list reaches the model as serialized JSON rather than as blocks.
std::string as_text(const json::Value* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return std::string(v->get_string());
  return json::dump_spaced(*v, /*ensure_ascii=*/false);
}

json::Object text_block(std::string text) {
  return json::Object{{"type", "text"}, {"text", std::move(text)}};
}

// One block of a neutral content list; null when it is dropped.
std::optional<json::Object> convert_block(const json::Value& block) {
  // The block is rebuilt from the fields read here, so extras such as cache_control are lost
  // unless convert_blocks() copies them back. Empty text is dropped because the API rejects empty
  // text blocks.
  std::string type = json::get_string(block, "type");
  if (type == "text" || type == "input_text" || type == "output_text") {
    std::string text = json::get_string(block, "text");
    if (text.empty()) return std::nullopt;
    return text_block(std::move(text));
  }
  if (type == "image_url") {
    std::string url;
    // `image_url` may be the URL itself or an object with a `url` member.
    if (const json::Value* image = json::find(block, "image_url")) {
      url = image->is_string() ? std::string(image->get_string()) : json::get_string(*image, "url");
    }
    constexpr std::string_view kMarker = ";base64,";
    auto marker = url.find(kMarker);
    // For "data:image/png;base64,AAAA" the marker is at 14, so the media type is the 9 characters
    // from 5, "image/png", and the data starts at 14 + 8 = 22. Once the "data:" prefix matches,
    // the marker cannot lie before 5, so marker - 5 does not underflow; "data:;base64,AAAA" gives
    // an empty type and takes the fallback.
    if (url.starts_with("data:") && marker != std::string::npos) {
      std::string media_type = url.substr(5, marker - 5);
      if (media_type.empty()) media_type = "application/octet-stream";
      json::Object source{{"type", "base64"},
                          {"media_type", media_type},
                          {"data", url.substr(marker + kMarker.size())}};
      return json::Object{{"type", "image"}, {"source", std::move(source)}};
    }
    // A placeholder keeps the message from silently losing its image, and from ending up empty
    // when the image was its only block.
    return text_block(std::string(kImageOmitted));
  }
  return std::nullopt;
}

// Only system_field() passes true for `keep_cache_control`; user and assistant blocks lose their
// markers here.
json::Array convert_blocks(const json::Array& blocks, bool keep_cache_control) {
  json::Array out;
  for (const auto& block : blocks) {
    std::optional<json::Object> converted = convert_block(block);
    if (!converted) continue;
    if (keep_cache_control) {
      if (const json::Value* cache = json::find(block, "cache_control"))
        (*converted)["cache_control"] = *cache;
    }
    out.push_back(std::move(*converted));
  }
  return out;
}

// Gives either a string or a non-empty block array. A list whose blocks were all dropped becomes
// "" instead of an empty array.
json::Value user_content(const json::Value* content) {
  if (!content || content->is_null()) return json::Value("");
  if (content->is_string()) return *content;
  if (content->is_array()) {
    json::Array blocks = convert_blocks(content->get_array(), false);
    if (blocks.empty()) return json::Value("");
    return blocks;
  }
  return json::Value(as_text(content));
}

// Null, false, "", [] and {} count as empty; other kinds, numbers included, do not, so 0 is a
// value. Both tool_input() and carries_thinking_blocks() depend on this.
bool empty_value(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null:
      return true;
    case json::Kind::string:
      return v.get_string().empty();
    case json::Kind::array:
      return v.get_array().empty();
    case json::Kind::object:
      return v.get_object().empty();
    case json::Kind::bool_:
      return !v.get_bool();
    default:
      return false;
  }
}

// History usually holds arguments as JSON text, which goes through the repairing parser; an
// already parsed value is used as it is. Missing or empty input becomes {}, since a tool_use block
// needs an `input` object even for a call without arguments.
json::Value tool_input(const json::Value* args) {
  std::optional<json::Value> value;
  if (args && args->is_string())
    value = json::repair_parse(args->get_string());
  else if (args)
    value = *args;
  if (!value || empty_value(*value)) return json::Object();
  return *value;
}

// The order of the blocks matters: thinking first, then text, then tool calls. With thinking
// enabled the API expects an assistant turn to open with its thinking blocks, so these are copied
// whole and ahead of everything else.
json::Value assistant_content(const json::Object& msg) {
  json::Array blocks;
  if (const json::Value* thinking = json::find(msg, "thinking_blocks");
      thinking && thinking->is_array()) {
    for (const auto& block : thinking->get_array())
      if (block.is_object()) blocks.push_back(block);
  }
  const json::Value* content = json::find(msg, "content");
  if (content && content->is_string()) {
    if (!content->get_string().empty())
      blocks.push_back(text_block(std::string(content->get_string())));
  } else if (content && content->is_array()) {
    for (auto& block : convert_blocks(content->get_array(), false))
      blocks.push_back(std::move(block));
  } else if (content && !content->is_null()) {
    blocks.push_back(text_block(as_text(content)));
  }
  if (const json::Value* calls = json::find(msg, "tool_calls"); calls && calls->is_array()) {
    for (const auto& call : calls->get_array()) {
      // A call without `function` still yields a tool_use block, with an empty name and {} as
      // input, so its id stays available for the matching tool_result.
      const json::Value* function = json::find(call, "function");
      json::Object use{{"type", "tool_use"}, {"id", json::get_string(call, "id")}};
      use["name"] = function ? json::get_string(*function, "name") : std::string();
      use["input"] = tool_input(function ? json::find(*function, "arguments") : nullptr);
      blocks.push_back(std::move(use));
    }
  }
  if (blocks.empty()) return json::Value("");
  return blocks;
}

// The `system` field: null when no system message contributed a block.
std::optional<json::Value> system_field(const json::Array& messages) {
  json::Array blocks;
  for (const auto& msg : messages) {
    if (role_of(msg) != "system") continue;
    const json::Value* content = json::find(msg, "content");
    if (!content) continue;
    if (content->is_string()) {
      blocks.push_back(text_block(std::string(content->get_string())));
    } else if (content->is_array()) {
      for (auto& block : convert_blocks(content->get_array(), true))
        blocks.push_back(std::move(block));
    }
  }
  if (blocks.empty()) return std::nullopt;
  // Blocks holding nothing but type and text can be merged into one string. A single cache_control
  // or image block makes the whole list go out as blocks, because a string could not carry it.
  bool plain = std::all_of(blocks.begin(), blocks.end(), [](const json::Value& b) {
    const json::Object& o = b.get_object();
    for (const auto& kv : o)
      if (kv.key() != "type" && kv.key() != "text") return false;
    return json::get_string(b, "type") == "text";
  });
  if (!plain) return json::Value(std::move(blocks));
  std::vector<std::string> texts;
  for (const auto& b : blocks) {
    std::string text = json::get_string(b, "text");
    if (!text.empty()) texts.push_back(std::move(text));
  }
  // Texts from separate system messages are parted by a blank line: "A" and "B" become "A\n\nB".
  return json::Value(util::join(texts, "\n\n"));
}

// Tool results have no role of their own in this API; they travel as tool_result blocks in a user
// message. Consecutive ones are gathered in `pending` and sent together, so assistant, tool, tool,
// user becomes assistant, user with two results, user. Splitting them would break the rule that
// all results for one assistant turn come in the next message.
json::Array conversation(const json::Array& messages) {
  json::Array out;
  json::Array pending;
  auto flush = [&] {
    if (pending.empty()) return;
    out.push_back(json::Object{{"role", "user"}, {"content", std::move(pending)}});
    // A moved-from array has no guaranteed content, so it is reset before more results are
    // collected.
    pending = json::Array();
  };
  for (const auto& item : messages) {
    std::string_view role = role_of(item);
    // Skipped before any flush, so a system message between two tool results does not split them.
    if (role == "system") continue;
    if (role == "tool") {
      json::Object result{{"type", "tool_result"},
                          {"tool_use_id", json::get_string(item, "tool_call_id")}};
      // Linked to its call by tool_use_id, which must equal the id assistant_content() wrote for
      // that call.
      result["content"] = as_text(json::find(item, "content"));
      pending.push_back(std::move(result));
      continue;
    }
    flush();
    if (role == "user") {
      out.push_back(
          json::Object{{"role", "user"}, {"content", user_content(json::find(item, "content"))}});
    } else if (role == "assistant" && item.is_object()) {
      out.push_back(
          json::Object{{"role", "assistant"}, {"content", assistant_content(item.get_object())}});
    }
  }
  // A history that ends in tool results, the usual state in the middle of a tool loop, has no
  // later message to trigger the flush.
  flush();
  return out;
}

json::Array convert_tools(const json::Array& tools) {
  json::Array out;
  for (const auto& def : tools) {
    const json::Value* function = json::find(def, "function");
    // Accepts both the nested form, {"function": {...}}, and a flat definition. cache_control is
    // read below from the outer `def`, not from `fn`.
    const json::Value& fn = function && function->is_object() ? *function : def;
    json::Object tool{{"name", json::get_string(fn, "name")}};
    const json::Value* parameters = json::find(fn, "parameters");
    // The API requires input_schema, so a tool without parameters gets an object schema with no
    // properties.
    if (parameters && !parameters->is_null())
      tool["input_schema"] = *parameters;
    else
      tool["input_schema"] = json::Object{{"type", "object"}, {"properties", json::Object()}};
    std::string description = json::get_string(fn, "description");
    if (!description.empty()) tool["description"] = description;
    if (const json::Value* cache = json::find(def, "cache_control")) tool["cache_control"] = *cache;
    out.push_back(std::move(tool));
  }
  return out;
}

// Maps "required" to `any`, "none" to `none` and an object naming a function to `tool`. Everything
// else, "auto" included, gives nullopt, so prepare() leaves the field out and the API's default
// applies.
std::optional<json::Value> convert_tool_choice(const std::optional<json::Value>& choice) {
  if (!choice) return std::nullopt;
  if (choice->is_string()) {
    std::string_view c = choice->get_string();
    if (c == "required") return json::Object{{"type", "any"}};
    if (c == "none") return json::Object{{"type", "none"}};
    return std::nullopt;
  }
  if (const json::Value* function = json::find(*choice, "function")) {
    const json::Value* name = json::find(*function, "name");
    if (name && name->is_string()) return json::Object{{"type", "tool"}, {"name", *name}};
  }
  return std::nullopt;
}

bool carries_thinking_blocks(const json::Array& messages) {
  for (const auto& msg : messages) {
    const json::Value* blocks = json::find(msg, "thinking_blocks");
    if (blocks && !empty_value(*blocks)) return true;
  }
  return false;
}

LLMResponse error_text(std::string text) {
  LLMResponse r;
  r.content = std::move(text);
  r.finish_reason = "error";
  return r;
}

}  // namespace

AnthropicProvider::AnthropicProvider(async::Executor ex, std::string api_key, std::string api_base,
                                     std::string default_model,
                                     std::vector<std::pair<std::string, std::string>> extra_headers)
    : LLMProvider(api_key, api_base),
      default_model_(std::move(default_model)),
      extra_headers_(std::move(extra_headers)) {
  // The key and base URL went to LLMProvider without being moved, because they are still read
  // here. The trailing slash is added since chat() simply appends "messages".
  if (api_key.empty()) throw std::invalid_argument("Anthropic api_key is required");
  endpoint_ = api_base.empty() ? std::string(kDefaultApiBase) : api_base;
  if (!endpoint_.ends_with('/')) endpoint_ += '/';
  client_ = std::make_shared<net::HttpClient>(std::move(ex));
}

AnthropicProvider::PreparedRequest AnthropicProvider::prepare(const json::Array& messages,
                                                              const ChatOptions& options) const {
  std::string model = options.model && !options.model->empty() ? *options.model : default_model_;
  int max_tokens = std::max(1, options.max_tokens);

  // Cache markers are added in the neutral format, before conversion; system_field() and
  // convert_tools() then carry them into the body.
  json::Array marked = with_system_cache_markers(messages);
  std::optional<json::Array> tools;
  if (options.tools && !options.tools->empty()) tools = with_tool_cache_marker(*options.tools);
  json::Array clean = _sanitize_empty_content(marked);

  std::optional<json::Value> system = system_field(clean);
  std::optional<json::Object> thinking =
      anthropic::thinking_config(options.reasoning_effort, max_tokens);

  PreparedRequest out;
  // Broader than the body's `thinking` field: thinking blocks in the history are enough to set it,
  // even when no effort is requested. chat() uses it to decide on the beta header.
  out.thinking = (options.reasoning_effort && !options.reasoning_effort->empty()) ||
                 carries_thinking_blocks(messages);
  json::Object& body = out.body;
  body["model"] = anthropic::resolve_model(model);
  body["max_tokens"] = max_tokens;
  body["messages"] = conversation(clean);
  if (system) body["system"] = std::move(*system);
  if (tools) body["tools"] = convert_tools(*tools);
  if (std::optional<json::Value> choice = convert_tool_choice(options.tool_choice))
    body["tool_choice"] = std::move(*choice);
  // Exactly one of the two fields is sent, because the API does not accept a free choice of
  // temperature together with thinking.
  if (thinking)
    body["thinking"] = std::move(*thinking);
  else
    body["temperature"] = options.temperature;
  return out;
}

async::Awaitable<LLMResponse> AnthropicProvider::chat(const json::Array& messages,
                                                      ChatOptions options) {
  // A local owner keeps the client alive while the coroutine is suspended in send().
  std::shared_ptr<net::HttpClient> client = client_;
  try {
    // Inside the try, so an exception while building the request also turns into an error
    // response. `messages` is a reference and is not read after this call.
    PreparedRequest prepared = prepare(messages, options);
    net::ClientRequest req;
    req.method = "POST";
    req.url = endpoint_ + "messages";
    req.json_body(prepared.body);
    req.headers.set("content-type", "application/json");
    req.headers.set("x-api-key", *api_key());
    req.headers.set("anthropic-version", std::string(kApiVersion));
    req.headers.set("x-session-affinity", random_uuid_hex());
    for (const auto& [name, value] : extra_headers_) req.headers.set(name, value);
    if (prepared.thinking) req.headers.set("anthropic-beta", std::string(kThinkingBeta));
    apply_limits(req, limits, timeout);
    net::ClientResponse response = co_await client->send(std::move(req));
    // Any status but 200 is a failure; the raw body goes into the text, and the status and headers
    // are handed on for classification.
    if (response.status != 200) {
      LLMResponse failed = error_text("Anthropic API Error " + std::to_string(response.status) +
                                      ": " + response.body);
      mark_http_failure(failed, response.status, response.headers);
      co_return failed;
    }
    std::string parse_error;
    std::optional<json::Value> reply = json::try_parse(response.body, &parse_error);
    if (!reply) co_return error_text("Error calling Anthropic: JSONDecodeError: " + parse_error);
    co_return anthropic::parse_reply(*reply);
  } catch (const net::HttpError& e) {
    LLMResponse failed = error_text(std::string("Error calling Anthropic: ") +
                                    transport_error_name(e.kind()) + ": " + e.what());
    mark_transport_failure(failed, e.kind());
    co_return failed;
  } catch (const std::exception& e) {
    // Cancellation must reach the awaiting caller; turned into an error response, it would look
    // like a finished request.
    if (async::is_cancelled(e)) throw;
    co_return error_text(std::string("Error calling Anthropic: Exception: ") + e.what());
  }
}

namespace anthropic {

// Gives nullopt, meaning no thinking, for an absent or unknown effort or when max_tokens is 1024
// or less, as the API's minimum budget is 1024 and must stay below max_tokens.
std::optional<json::Object> thinking_config(const std::optional<std::string>& effort,
                                            int max_tokens) {
  if (!effort || effort->empty() || max_tokens <= 1024) return std::nullopt;
  std::string name = util::to_lower(*effort);
  int budget_for_effort = 0;
  if (name == "low")
    budget_for_effort = 1024;
  else if (name == "medium")
    budget_for_effort = 4096;
  else if (name == "high")
    budget_for_effort = 8192;
  else
    return std::nullopt;
  // Leaves 512 tokens for the answer where possible, but never goes under 1024. "high" with 4096
  // gives min(8192, 3584) = 3584; with 1200 it gives min(8192, 688) = 688, raised to 1024.
  int budget = std::max(1024, std::min(budget_for_effort, max_tokens - 512));
  if (budget >= max_tokens) return std::nullopt;
  return json::Object{{"type", "enabled"}, {"budget_tokens", budget}};
}

// Strips only a leading "anthropic/" in any letter case: "Anthropic/m" becomes "m", while
// "other/m" stays whole. Only the first slash counts, so "anthropic/a/b" becomes "a/b".
std::string resolve_model(const std::string& model) {
  auto slash = model.find('/');
  if (slash == std::string::npos) return model;
  std::string prefix = util::replace_all(util::to_lower(model.substr(0, slash)), "-", "_");
  return prefix == "anthropic" ? model.substr(slash + 1) : model;
}

// Missing content is accepted and gives a response without text; content that is not an array is
// an error. Block types not handled below are skipped.
LLMResponse parse_reply(const json::Value& reply) {
  const json::Value* content = json::find(reply, "content");
  if (content && !content->is_array())
    return error_text("Error parsing Anthropic response: invalid content blocks");
  LLMResponse r;
  std::vector<std::string> texts;
  json::Array thinking;
  if (content) {
    for (const auto& block : content->get_array()) {
      std::string type = json::get_string(block, "type");
      if (type == "text") {
        std::string text = json::get_string(block, "text");
        if (!text.empty()) texts.push_back(std::move(text));
      } else if (type == "thinking" || type == "redacted_thinking") {
        // Kept whole, not just its text, because the API checks the signature when the block is
        // sent back by assistant_content().
        thinking.push_back(block);
      } else if (type == "tool_use") {
        ToolCallRequest call;
        call.id = json::get_string(block, "id");
        call.name = json::get_string(block, "name");
        const json::Value* input = json::find(block, "input");
        if (input && input->is_object()) call.arguments = input->get_object();
        r.tool_calls.push_back(std::move(call));
      }
    }
  }
  std::string text = util::trim(util::join(texts, "\n"));
  // Content stays unset when nothing but whitespace was received, as in a reply made only of tool
  // calls.
  if (!text.empty()) r.content = std::move(text);
  if (!thinking.empty()) r.thinking_blocks = std::move(thinking);
  const json::Value* usage = json::find(reply, "usage");
  if (usage && usage->is_object()) {
    // Anthropic counts cache reads and cache writes apart from input_tokens, so all three are
    // passed separately.
    r.usage = build_usage(usage_count(json::find(*usage, "input_tokens")),
                          usage_count(json::find(*usage, "cache_read_input_tokens")),
                          usage_count(json::find(*usage, "cache_creation_input_tokens")),
                          usage_count(json::find(*usage, "output_tokens")));
  } else {
    r.usage = build_usage();
  }
  // Only "tool_use" is told apart; every other stop reason, or none, is reported as "stop".
  r.finish_reason = json::get_string(reply, "stop_reason") == "tool_use" ? "tool_calls" : "stop";
  return r;
}

}  // namespace anthropic
}  // namespace corvane::providers
