// The provider for Anthropic's native Messages API: system blocks, tool results inside user
// messages, tool_use blocks, Base64 images, prompt-cache markers, extended thinking.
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

namespace corvane::providers {

class AnthropicProvider : public LLMProvider {
 public:
  static constexpr std::string_view kDefaultApiBase = "https://api.anthropic.com/v1/";
  static constexpr std::string_view kDefaultModel = "anthropic/claude-opus-4-5";
  static constexpr std::string_view kApiVersion = "2023-06-01";
  static constexpr std::string_view kThinkingBeta = "interleaved-thinking-2025-05-14";

  // Throws std::invalid_argument("Anthropic api_key is required") for an empty credential.
  // An empty endpoint means the default; a "/" is appended when missing.
  AnthropicProvider(async::Executor ex, std::string api_key,
                    std::string api_base = std::string(kDefaultApiBase),
                    std::string default_model = std::string(kDefaultModel),
                    std::vector<std::pair<std::string, std::string>> extra_headers = {});

  // One call; every failure but cancellation comes back as an error response.
  async::Awaitable<LLMResponse> chat(const json::Array& messages, ChatOptions options) override;
  std::string get_default_model() const override { return default_model_; }

  const std::string& endpoint() const { return endpoint_; }

  // What chat() sends: the body and whether the thinking beta header goes with it.
  struct PreparedRequest {
    json::Object body;
    bool thinking = false;
  };
  PreparedRequest prepare(const json::Array& messages, const ChatOptions& options) const;

  // The time limit of one request.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};

 private:
  std::shared_ptr<net::HttpClient> client_;
  std::string endpoint_;
  std::string default_model_;
  std::vector<std::pair<std::string, std::string>> extra_headers_;
};

namespace anthropic {

// The thinking configuration for an effort and a token limit; null when thinking is off.
std::optional<json::Object> thinking_config(const std::optional<std::string>& effort,
                                            int max_tokens);
// The model identifier as sent: a leading "anthropic/" is removed.
std::string resolve_model(const std::string& model);
// A reply document of status 200 turned into a response.
LLMResponse parse_reply(const json::Value& reply);

}  // namespace anthropic

}  // namespace corvane::providers
