// Reply documents of the model services, read by the OpenAI-compatible and the Anthropic provider.
// Bytes that parse as strict JSON go to both readers as they are; any other bytes become the text
// of a reply twice: as a message's content (the tool calls some models write as XML text) and as
// the arguments string of a tool call (the lenient repair of cut-off arguments).
//
// Properties: no exception escapes; usage counts are never negative and add up; the arguments of
// every call serialise to strict JSON that reads back to the same object, and the form stored in
// the history (to_openai_tool_call) holds them as JSON text that reads back to them too; every
// text of the response is valid UTF-8 when the input's strings were; a call taken from XML text
// has a tag name and its own "call_" id, and its block leaves the content (text without calls
// stays as it came); an Anthropic reply finishes with "stop", "tool_calls" or "error".
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"
#include "corvane/providers/anthropic.hpp"
#include "corvane/providers/openai_compat.hpp"
#include "corvane/util/strings.hpp"

namespace {

using namespace corvane;
using providers::LLMResponse;

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

// Every string of a value (keys included) is valid UTF-8.
bool all_utf8(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::string:
      return util::utf8_valid(value.get_string());
    case json::Kind::array:
      for (const auto& item : value.get_array())
        if (!all_utf8(item)) return false;
      return true;
    case json::Kind::object:
      for (const auto& kv : value.get_object())
        if (!util::utf8_valid(kv.key()) || !all_utf8(kv.value())) return false;
      return true;
    default:
      return true;
  }
}

// The value as JSON can carry it: the lenient reader keeps NaN and Infinity as the model wrote
// them, and serialisation writes them as null.
json::Value finite(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::double_:
      return std::isfinite(value.get_double()) ? value : json::Value(nullptr);
    case json::Kind::array: {
      json::Array out;
      for (const auto& item : value.get_array()) out.push_back(finite(item));
      return out;
    }
    case json::Kind::object: {
      json::Object out;
      for (const auto& kv : value.get_object()) out[kv.key()] = finite(kv.value());
      return out;
    }
    default:
      return value;
  }
}

// dump(x) is strict JSON; reading it back gives the same text again, and the same value (up to
// non-finite numbers) when the strings were valid UTF-8 (dump writes invalid bytes as U+FFFD).
void check_round_trip(const json::Value& value, bool utf8, const char* what) {
  const std::string text = json::dump(value);
  std::string error;
  std::optional<json::Value> back = json::try_parse(text, &error);
  if (!back) fail(what, "not strict JSON: " + error + "\n" + text);
  if (json::dump(*back) != text) fail(what, "unstable serialisation: " + text);
  if (utf8 && *back != finite(value)) fail(what, "reads back to another value: " + text);
}

void check_usage(const providers::Usage& usage) {
  for (const auto& [key, count] : usage)
    if (count < 0) fail("negative usage count", key);
  if (usage.empty()) return;
  auto at = [&](const char* key) {
    auto it = usage.find(key);
    if (it == usage.end()) fail("usage key missing", key);
    return it->second;
  };
  if (at("total_tokens") != at("prompt_tokens") + at("completion_tokens"))
    fail("total tokens are not prompt plus completion");
  if (at("prompt_tokens") !=
      at("input_tokens") + at("cached_input_tokens") + at("cache_write_tokens"))
    fail("prompt tokens are not the sum of their parts");
}

void check_response(const LLMResponse& r, bool utf8) {
  check_usage(r.usage);
  if (utf8) {
    if (r.content && !util::utf8_valid(*r.content)) fail("content is not UTF-8", *r.content);
    if (r.reasoning_content && !util::utf8_valid(*r.reasoning_content))
      fail("reasoning is not UTF-8");
    if (!util::utf8_valid(r.finish_reason)) fail("finish reason is not UTF-8");
    if (r.thinking_blocks && !all_utf8(json::Value(*r.thinking_blocks)))
      fail("thinking blocks are not UTF-8");
  }
  for (const auto& call : r.tool_calls) {
    if (utf8 && (!util::utf8_valid(call.name) || !util::utf8_valid(call.id)))
      fail("tool call name or id is not UTF-8", call.name);
    const json::Value arguments(call.arguments);
    if (utf8 && !all_utf8(arguments)) fail("arguments are not UTF-8", json::dump(arguments));
    check_round_trip(arguments, utf8, "arguments");

    // The history keeps the arguments as text; replaying it must give the same object.
    json::Object stored = providers::to_openai_tool_call(call);
    const json::Value* function = json::find(stored, "function");
    const json::Value* text = function ? json::find(*function, "arguments") : nullptr;
    if (!text || !text->is_string()) fail("stored tool call without arguments text");
    std::optional<json::Value> replayed = json::try_parse(text->get_string());
    if (!replayed || !replayed->is_object()) fail("stored arguments are not a JSON object");
    if (utf8 && *replayed != finite(arguments))
      fail("stored arguments read back differently", std::string(text->get_string()));
  }
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Calls read from XML text in the content.
void check_xml_calls(const LLMResponse& r) {
  for (const auto& call : r.tool_calls) {
    if (call.name.empty()) fail("XML tool call without a name");
    for (char c : call.name)
      if (!is_name_char(c)) fail("XML tool call name outside the tag name characters", call.name);
    if (!call.id.starts_with("call_") || call.id.size() != 17) fail("XML tool call id", call.id);
  }
  if (!r.tool_calls.empty() && r.finish_reason == "stop") fail("XML tool calls finish with stop");
}

json::Value openai_reply(json::Object message) {
  json::Object choice;
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = "stop";
  json::Object reply;
  reply["choices"] = json::Array{std::move(choice)};
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::init(log::Level::off);
  log::set_level(log::Level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (std::optional<json::Value> doc = json::try_parse(input)) {
    // The strict parser takes valid UTF-8 only, so every string in the document is valid.
    check_response(providers::openai_compat::parse_reply(*doc), true);
    LLMResponse anthropic = providers::anthropic::parse_reply(*doc);
    check_response(anthropic, true);
    if (anthropic.finish_reason != "stop" && anthropic.finish_reason != "tool_calls" &&
        anthropic.finish_reason != "error")
      fail("Anthropic finish reason", anthropic.finish_reason);
    return 0;
  }

  const std::string text(input);
  const bool utf8 = util::utf8_valid(text);

  json::Object message;
  message["role"] = "assistant";
  message["content"] = text;
  LLMResponse from_content = providers::openai_compat::parse_reply(openai_reply(message));
  check_response(from_content, utf8);
  check_xml_calls(from_content);
  if (from_content.tool_calls.empty()) {
    if (from_content.content != text) fail("content without tool calls changed", text);
  } else if (from_content.content && from_content.content->size() >= text.size()) {
    fail("extracted tool calls left the content as long as it was", text);
  }

  json::Object function;
  function["name"] = "fuzz";
  function["arguments"] = text;
  json::Object call;
  call["id"] = "call_fuzz";
  call["type"] = "function";
  call["function"] = std::move(function);
  json::Object with_call;
  with_call["role"] = "assistant";
  with_call["content"] = nullptr;
  with_call["tool_calls"] = json::Array{std::move(call)};
  LLMResponse from_arguments = providers::openai_compat::parse_reply(openai_reply(with_call));
  if (from_arguments.tool_calls.size() != 1) fail("the tool call was lost");
  // The repair path yields valid UTF-8 whatever the bytes were.
  check_response(from_arguments, true);
  if (from_arguments.tool_calls.front().name != "fuzz") fail("tool call name changed");
  return 0;
}
