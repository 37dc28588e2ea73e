// Settings section "providers": one connection entry per model provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/config/config_map.hpp"

namespace corvane::config {

struct ProviderConfig {
  std::string api_key;  // empty: the provider is not configured
  std::optional<std::string> api_base;
  std::optional<StringMap> extra_headers;
  std::optional<std::string> default_model;

  bool operator==(const ProviderConfig&) const = default;
};

struct ProvidersConfig {
  ProviderConfig custom;
  ProviderConfig anthropic;
  ProviderConfig openai;
  ProviderConfig openrouter;
  ProviderConfig deepseek;
  ProviderConfig zhipu;
  ProviderConfig dashscope;
  ProviderConfig ollama;
  ProviderConfig gemini;
  ProviderConfig moonshot;
  ProviderConfig minimax;
  ProviderConfig mimo;
  ProviderConfig siliconflow;

  // The provider entry with this name in either spelling, or null for an unknown name.
  ProviderConfig* find(std::string_view name);
  const ProviderConfig* find(std::string_view name) const;

  bool operator==(const ProvidersConfig&) const = default;
};

}  // namespace corvane::config
