// A fake Telegram Bot API on 127.0.0.1 for tests, and a fake hosted transcription endpoint.
//
// FakeTelegramServer answers /bot<token>/<method> (JSON, form or multipart bodies, method names
// case-insensitive) and /file/bot<token>/<file path>. A wrong token answers 401, an unknown method
// 404. getUpdates hands out the injected updates after `offset` and, when there are none, waits
// up to its `timeout` for one. Sends are validated the way Telegram does it (text length, HTML
// with the allowed tags only and escaped &, <, >, drafts in private chats only) and every call
// is recorded. Faults are scripted per method: the next calls answer a given status with a
// description and optional retry_after.
//
// Thread safety: push_update(), add_file(), fail_next(), calls() and wait_for_calls() may be
// called from any thread (a test that runs the server on its own thread); the rest on its loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/json/json.hpp"
#include "corvane/net/http_server.hpp"

namespace corvane::testing {

struct MultipartPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;
  std::string data;
};
// Splits a multipart/form-data body; empty when `content_type` names no boundary.
std::vector<MultipartPart> parse_multipart(const std::string& content_type,
                                           const std::string& body);

struct TelegramCall {
  std::string method;                          // as the fake knows it ("sendMessage")
  json::Object params;                         // fields; JSON text of form fields decoded
  std::map<std::string, MultipartPart> files;  // uploaded file parts by field name
  int status = 200;                            // what the fake answered
  std::string token;                           // the bot token in the path
};

namespace detail {
struct FakeTelegramState;
}

class FakeTelegramServer {
 public:
  static constexpr const char* kDefaultToken = "123456:TEST-secret-token";
  static constexpr int64_t kBotId = 999000;
  static constexpr const char* kBotUsername = "corvane_test_bot";

  explicit FakeTelegramServer(async::Executor ex, std::string token = kDefaultToken);
  ~FakeTelegramServer();
  FakeTelegramServer(const FakeTelegramServer&) = delete;
  FakeTelegramServer& operator=(const FakeTelegramServer&) = delete;

  void start();
  uint16_t port() const;
  std::string base_url() const;  // http://127.0.0.1:PORT
  const std::string& token() const;
  // Answers to `token` as well (a bot whose token was changed); calls record which one they used.
  void accept_token(std::string token);

  // Queues an update (its update_id is assigned); returns the id.
  int64_t push_update(json::Object update);
  // Serves `bytes` for getFile(file_id) under `file_path`.
  void add_file(std::string file_id, std::string file_path, std::string bytes);
  // The next `times` calls of `method` answer `status` with `description` (and retry_after).
  void fail_next(std::string method, int status, std::string description,
                 std::optional<int> retry_after = std::nullopt, int times = 1);

  std::vector<TelegramCall> calls() const;
  std::vector<TelegramCall> calls_of(const std::string& method) const;
  // Blocks the calling thread until `n` calls of `method` were recorded; false on time-out.
  bool wait_for_calls(const std::string& method, size_t n, std::chrono::milliseconds timeout);
  // Blocks the calling thread until `done` holds for the recorded calls; false on time-out.
  bool wait_for(const std::function<bool(const std::vector<TelegramCall>&)>& done,
                std::chrono::milliseconds timeout);
  // The same on the server's loop, without a time limit.
  async::Awaitable<void> until_calls(std::string_view method_name, size_t n);

  async::Awaitable<void> stop();

 private:
  std::shared_ptr<detail::FakeTelegramState> state_;
  std::unique_ptr<net::HttpServer> server_;
};

// Text of a Telegram HTML message, checked like Telegram does; nullopt when it would be
// refused ("can't parse entities").
std::optional<std::string> telegram_html_error(const std::string& html);

namespace detail {
struct FakeTranscriptionState;
}

// POST /openai/v1/audio/transcriptions answering {"text": ...}; records each upload.
class FakeTranscriptionServer {
 public:
  struct Upload {
    std::string authorization;
    std::string model;
    std::string file_name;
    std::string data;
  };
  explicit FakeTranscriptionServer(async::Executor ex);
  ~FakeTranscriptionServer();
  void start();
  std::string base_url() const;  // http://127.0.0.1:PORT
  // The text answered (default "hello from a voice note"); absent: {} without "text".
  void set_text(std::optional<std::string> text);
  void set_status(int status);
  std::vector<Upload> uploads() const;
  async::Awaitable<void> stop();

 private:
  std::shared_ptr<detail::FakeTranscriptionState> state_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace corvane::testing
