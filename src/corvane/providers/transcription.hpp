// Voice transcription with the hosted Whisper service of Groq (OpenAI-compatible endpoint).
//
// Never fails towards its caller: every problem is logged and yields "", which channels treat as
// "no transcription".
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "corvane/async/async.hpp"

namespace corvane::providers {

inline constexpr const char* kGroqDefaultApiBase = "https://api.groq.com";
inline constexpr const char* kGroqTranscriptionPath = "/openai/v1/audio/transcriptions";
inline constexpr const char* kGroqTranscriptionModel = "whisper-large-v3";

class GroqTranscriptionProvider {
 public:
  // `api_key` empty: GROQ_API_KEY. `api_base` absent: CORVANE_GROQ_API_BASE, else Groq's host.
  GroqTranscriptionProvider(async::Executor ex, std::string api_key = "",
                            std::optional<std::string> api_base = std::nullopt);

  async::Awaitable<std::string> transcribe(std::string file_path);

  const std::string& endpoint() const { return endpoint_; }
  bool has_credential() const { return !api_key_.empty(); }

  std::chrono::milliseconds timeout{60000};

 private:
  async::Executor ex_;
  std::string api_key_;
  std::string endpoint_;
};

}  // namespace corvane::providers
