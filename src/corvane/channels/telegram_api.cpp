/*
 * Sends Bot API requests over the HTTP client and turns the answers into JSON results, file bytes
 * or exceptions. Both call and upload build a POST request and hand it to perform, which sends it,
 * unwraps "result" and waits out flood control. A download goes straight to the client, because
 * its answer is raw bytes without the JSON envelope, so a 429 there throws at once. The token sits
 * in each URL built here, so texts from the client or the server pass through redact before they
 * enter an exception.
 */
#include "corvane/channels/telegram_api.hpp"

#include <cmath>
#include <cstdlib>

#include "corvane/log/log.hpp"
#include "corvane/net/url_codec.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::channels {

std::string telegram_api_base_from_env() {
  const char* v = std::getenv("CORVANE_TELEGRAM_API_BASE");
  std::string base = v && *v ? v : kTelegramDefaultApiBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

TelegramBotApi::TelegramBotApi(async::Executor ex, std::string token, std::string api_base,
                               std::optional<std::string> proxy, async::TimeSource* clock)
    : ex_(ex),
      token_(std::move(token)),
      api_base_(std::move(api_base)),
      proxy_(std::move(proxy)),
      clock_(clock),
      client_(ex) {
  while (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
  // An empty proxy string means no proxy, so requests see either a non-empty address or nullopt.
  if (proxy_ && proxy_->empty()) proxy_.reset();
}

std::string TelegramBotApi::redact(std::string text) const {
  // An empty token is handled first, so replace_all is not asked to search for an empty string.
  if (token_.empty()) return text;
  return util::replace_all(std::move(text), token_, "<token>");
}

async::Awaitable<json::Value> TelegramBotApi::perform(net::ClientRequest req) {
  for (int attempt = 0;; ++attempt) {
    // Each attempt sends a copy, because send takes the request by move and a retry needs it
    // intact.
    net::ClientRequest copy = req;
    net::ClientResponse res;
    try {
      auto pending = client_.send(std::move(copy));
      res = co_await std::move(pending);
    } catch (const net::HttpError& e) {
      throw TelegramTransportError(e.kind(), redact(e.what()));
    }
    std::optional<json::Value> body = json::try_parse(res.body);
    const json::Value* ok = body ? json::find(*body, "ok") : nullptr;
    // Success needs both "ok": true and a successful HTTP status. A successful answer without
    // "result" gives JSON null.
    if (ok && ok->is_bool() && ok->get_bool() && res.ok()) {
      const json::Value* result = json::find(*body, "result");
      co_return result ? *result : json::Value(nullptr);
    }
    // The HTTP status is the fallback for an unreadable body. An "error_code" in the body
    // overrides it, and the 429 test below uses the resulting code.
    int code = res.status;
    std::string description = "HTTP " + std::to_string(res.status);
    std::optional<double> retry_after;
    if (body) {
      const json::Value* c = json::find(*body, "error_code");
      if (c && c->is_int64()) code = static_cast<int>(c->get_int64());
      std::string d = json::get_string(*body, "description");
      if (!d.empty()) description = d;
      if (const json::Value* params = json::find(*body, "parameters")) {
        const json::Value* ra = json::find(*params, "retry_after");
        if (ra && ra->is_number()) retry_after = ra->to_number<double>();
      }
    }
    description = redact(description);
    // With a limit of 3, attempts 0, 1 and 2 may wait and retry; a 429 on attempt 3, the fourth
    // request, throws.
    if (code == 429 && attempt < kMaxFloodRetries) {
      double wait_s = retry_after.value_or(1.0);
      // The negated comparison also rejects NaN, which a plain "wait_s < 0" would let through. A
      // wait of 300 is accepted, 301 fails the call without sleeping.
      if (!(wait_s >= 0) || wait_s > kMaxRetryAfterS)
        throw TelegramApiError(code, description, retry_after);
      log::warning("Telegram flood control: retrying in {}s", wait_s);
      auto d = std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(wait_s));
      co_await async::sleep(d, *clock_);
      continue;
    }
    throw TelegramApiError(code, description, retry_after);
  }
}

async::Awaitable<json::Value> TelegramBotApi::call(std::string method, json::Object params,
                                                   std::chrono::milliseconds timeout) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = api_base_ + "/bot" + token_ + "/" + method;
  req.json_body(json::Value(std::move(params)));
  req.proxy = proxy_;
  req.connect_timeout = std::chrono::seconds(30);
  // The limit applies to each attempt; flood-control sleeps in perform come on top of it.
  req.total_timeout = timeout;
  req.max_response_size = 16 * 1024 * 1024;
  auto pending = perform(std::move(req));
  json::Value result = co_await std::move(pending);
  co_return result;
}

async::Awaitable<json::Value> TelegramBotApi::upload(std::string method, json::Object fields,
                                                     std::string file_field, std::string path) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = api_base_ + "/bot" + token_ + "/" + method;
  for (const auto& field : fields) {
    const json::Value& v = field.value();
    // Strings go in bare, since dump_compact would put quotes around them; true becomes the text
    // "true".
    std::string text = v.is_string() ? std::string(v.get_string()) : json::dump_compact(v);
    req.parts.push_back(net::FormPart::field(std::string(field.key()), std::move(text)));
  }
  req.parts.push_back(net::FormPart::file(std::move(file_field), std::move(path)));
  req.proxy = proxy_;
  req.connect_timeout = std::chrono::seconds(30);
  req.total_timeout = std::chrono::seconds(120);
  auto pending = perform(std::move(req));
  json::Value result = co_await std::move(pending);
  co_return result;
}

async::Awaitable<std::string> TelegramBotApi::download(std::string file_path, size_t max_size) {
  net::ClientRequest req;
  // Slashes stay unencoded, so the path keeps its directory levels.
  req.url = api_base_ + "/file/bot" + token_ + "/" + net::percent_encode(file_path, "/");
  req.proxy = proxy_;
  req.connect_timeout = std::chrono::seconds(30);
  req.total_timeout = std::chrono::seconds(120);
  req.max_response_size = max_size;
  net::ClientResponse res;
  try {
    auto pending = client_.send(std::move(req));
    res = co_await std::move(pending);
  } catch (const net::HttpError& e) {
    throw TelegramTransportError(e.kind(), redact(e.what()));
  }
  if (!res.ok()) throw TelegramApiError(res.status, "file download failed", std::nullopt);
  co_return std::move(res.body);
}

}  // namespace corvane::channels
