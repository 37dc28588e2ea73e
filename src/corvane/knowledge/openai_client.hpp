// Blocking calls to an OpenAI-compatible service for the knowledge base: embeddings (in
// batches, each with a time limit) and one chat completion (reranking). Each call runs its own
// short event loop, so it belongs on a worker thread, never on the main loop.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/json/json.hpp"

namespace corvane::knowledge {

inline constexpr const char* kDefaultOpenAiBase = "https://api.openai.com/v1";
inline constexpr const char* kPlaceholderKey = "corvane-local";

struct Endpoint {
  std::string model;
  std::string api_key;                  // empty: the placeholder credential is sent
  std::optional<std::string> api_base;  // empty: OpenAI's public API
  std::chrono::milliseconds timeout{60000};
};

// The base URL without a trailing '/'.
std::string effective_base(const Endpoint& endpoint);
// "scheme://host:port" of a URL in lower case (the port named or implied), "" when unparsable.
std::string url_origin(const std::string& url);

// One vector per text, in input order; requests of at most `batch_size` inputs. Throws
// std::runtime_error with the reason when any batch fails (transport, status, shape).
std::vector<std::vector<float>> request_embeddings(const Endpoint& endpoint,
                                                   const std::vector<std::string>& texts,
                                                   size_t batch_size);

// The text of the first choice of a chat completion (temperature 0). Throws on failure.
std::string request_chat(const Endpoint& endpoint, const json::Array& messages);

}  // namespace corvane::knowledge
