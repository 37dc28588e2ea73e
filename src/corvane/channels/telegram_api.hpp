// A small Telegram Bot API client over net::HttpClient.
//
// Calls go to <api base>/bot<token>/<method> as JSON (multipart when a file is uploaded); files
// come from <api base>/file/bot<token>/<file path>. The token is part of every URL, so no URL
// and no error text leaves this client without the token replaced by "<token>".
//
// A 429 answer is retried after the `retry_after` seconds it names (on the injected clock), up
// to kMaxFloodRetries times.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "corvane/async/async.hpp"
#include "corvane/json/json.hpp"
#include "corvane/net/http_client.hpp"

namespace corvane::channels {

inline constexpr const char* kTelegramDefaultApiBase = "https://api.telegram.org";

// An answer with "ok": false (or an unreadable one).
class TelegramApiError : public std::runtime_error {
 public:
  TelegramApiError(int code, std::string description, std::optional<double> retry_after)
      : std::runtime_error("Telegram API error " + std::to_string(code) + ": " + description),
        code_(code),
        description_(std::move(description)),
        retry_after_(retry_after) {}
  int code() const { return code_; }
  const std::string& description() const { return description_; }
  std::optional<double> retry_after() const { return retry_after_; }

 private:
  int code_;
  std::string description_;
  std::optional<double> retry_after_;
};

// The transfer itself failed (connection, time-out); the message has the token removed.
class TelegramTransportError : public std::runtime_error {
 public:
  TelegramTransportError(net::HttpErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  net::HttpErrorKind kind() const { return kind_; }
  bool is_timeout() const {
    return kind_ == net::HttpErrorKind::timeout || kind_ == net::HttpErrorKind::idle_timeout;
  }

 private:
  net::HttpErrorKind kind_;
};

// CORVANE_TELEGRAM_API_BASE when set, else Telegram's host.
std::string telegram_api_base_from_env();

class TelegramBotApi {
 public:
  static constexpr int kMaxFloodRetries = 3;
  // Longest wait a 429 answer can ask for before the call fails instead.
  static constexpr double kMaxRetryAfterS = 300;

  TelegramBotApi(async::Executor ex, std::string token, std::string api_base,
                 std::optional<std::string> proxy, async::TimeSource* clock);

  // Calls `method` with JSON parameters; the "result" of the answer.
  async::Awaitable<json::Value> call(std::string method, json::Object params,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Calls `method` with a multipart body: `fields` as form fields (objects and arrays as JSON
  // text) and the local file `path` as the part `file_field`.
  async::Awaitable<json::Value> upload(std::string method, json::Object fields,
                                       std::string file_field, std::string path);
  // The bytes of a file named by getFile's file_path (at most `max_size` bytes).
  async::Awaitable<std::string> download(std::string file_path, size_t max_size);

  // `text` with every occurrence of the token replaced.
  std::string redact(std::string text) const;

 private:
  async::Awaitable<json::Value> perform(net::ClientRequest req);

  async::Executor ex_;
  std::string token_;
  std::string api_base_;
  std::optional<std::string> proxy_;
  async::TimeSource* clock_;
  net::HttpClient client_;
};

}  // namespace corvane::channels
