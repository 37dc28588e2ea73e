/*
 * Sends an audio file as a multipart POST and returns the "text" field of the JSON reply. The
 * constructor settles the key and endpoint once; transcribe then builds a fresh request and client
 * per call and checks key, file and HTTP status in that order.
 */
#include "corvane/providers/transcription.hpp"

#include <cstdlib>
#include <filesystem>

#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"
#include "corvane/net/http_client.hpp"

namespace corvane::providers {

namespace {

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset, so the fallback applies.
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

GroqTranscriptionProvider::GroqTranscriptionProvider(async::Executor ex, std::string api_key,
                                                     std::optional<std::string> api_base)
    : ex_(std::move(ex)), api_key_(std::move(api_key)) {
  if (api_key_.empty()) api_key_ = env_or("GROQ_API_KEY", "");
  // A passed base wins even when empty. Trailing slashes are stripped next because the path
  // constant starts with one, so "host//" still joins with a single slash.
  std::string base = api_base ? *api_base : env_or("CORVANE_GROQ_API_BASE", kGroqDefaultApiBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  endpoint_ = base + kGroqTranscriptionPath;
}

async::Awaitable<std::string> GroqTranscriptionProvider::transcribe(std::string file_path) {
  if (api_key_.empty()) {
    log::warning("Groq API key not configured for transcription");
    co_return std::string();
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file_path, ec)) {
    log::error("Audio file not found: {}", file_path);
    co_return std::string();
  }
  try {
    net::ClientRequest req;
    req.method = "POST";
    req.url = endpoint_;
    req.headers.set("Authorization", "Bearer " + api_key_);
    req.parts.push_back(net::FormPart::file("file", file_path));
    req.parts.push_back(net::FormPart::field("model", kGroqTranscriptionModel));
    req.total_timeout = timeout;
    req.connect_timeout = std::chrono::milliseconds(30000);
    net::HttpClient client(ex_);
    auto pending = client.send(std::move(req));
    net::ClientResponse res = co_await std::move(pending);
    if (!res.ok()) {
      log::error("Groq transcription error: HTTP {}", res.status);
      co_return std::string();
    }
    json::Value body = json::parse(res.body);
    co_return json::get_string(body, "text");
  } catch (const std::exception& e) {
    // Cancellation must reach the awaiting caller; swallowing it here would turn a cancelled task
    // into an ordinary empty result.
    if (async::is_cancelled(e)) throw;
    log::error("Groq transcription error: {}", e.what());
  }
  co_return std::string();
}

}  // namespace corvane::providers
