// The provider for every service that speaks the OpenAI chat-completions protocol: model
// identifier prefixes, forced parameters, prompt-cache markers, the replay rule of DeepSeek's
// thinking models, and tool calls written as XML text by some models.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/json/json.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/providers/base.hpp"
#include "corvane/providers/registry.hpp"

namespace corvane::providers {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class OpenAICompatProvider : public LLMProvider {
 public:
  // Requests run on `ex` through one HTTP client owned by the provider. `api_base` empty: the
  // row's default endpoint, else OpenAI's public API. Every request carries one
  // "x-session-affinity" value per provider object; `extra_headers` are added over it.
  OpenAICompatProvider(async::Executor ex, std::optional<std::string> api_key = std::nullopt,
                       std::optional<std::string> api_base = std::nullopt,
                       std::string default_model = "default", HeaderList extra_headers = {},
                       std::optional<ProviderSpec> spec = std::nullopt);

  std::string provider_name() const override;
  // One call; failures of the service, the transport or the reply come back as error responses
  // ("Error: <body>" or "Error calling LLM: <message>"). Only cancellation is thrown.
  async::Awaitable<LLMResponse> chat(const json::Array& messages, ChatOptions options) override;
  std::string get_default_model() const override { return default_model_; }

  const std::optional<ProviderSpec>& spec() const { return spec_; }
  // The model identifier as it is sent.
  std::string resolve_model(const std::string& model) const;
  // The request body exactly as chat() would send it.
  json::Object build_body(const json::Array& messages, const ChatOptions& options) const;

  // The HTTP time limit of one request (none is set by the protocol; generous by default).
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};

 private:
  std::shared_ptr<net::HttpClient> client_;
  std::optional<ProviderSpec> spec_;
  std::string default_model_;
  std::string credential_;
  std::string url_;  // the chat-completions URL
  net::Headers headers_;
};

// The same class preset on the registry row "custom".
class CustomProvider : public OpenAICompatProvider {
 public:
  CustomProvider(async::Executor ex, std::string api_key = "no-key",
                 std::string api_base = "http://localhost:8000/v1",
                 std::string default_model = "default", HeaderList extra_headers = {});
};

namespace openai_compat {

// Turns one chat-completions reply document into a response (the choice walk, tool calls, the
// XML fallback, usage).
LLMResponse parse_reply(const json::Value& reply);
// The usage map from an OpenAI-style usage object.
Usage normalise_usage(const json::Value& usage);

struct XmlToolCalls {
  std::vector<ToolCallRequest> calls;
  std::string residual;  // the text without the extracted blocks, trimmed
};
// Tool calls written as <tool_call><function=name><parameter=key>value</parameter>...
XmlToolCalls extract_xml_tool_calls(const std::string& content);
// One raw parameter value: booleans, null, integers, reals, JSON documents, else text.
json::Value convert_parameter_value(std::string_view raw);

}  // namespace openai_compat

}  // namespace corvane::providers
