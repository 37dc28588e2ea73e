/*
 * Speaks the client side of MCP as JSON-RPC over a Transport. A request gets a fresh id, is
 * entered in pending_ and sent by a task of its own, while the caller waits; on_message() later
 * matches the answer to that id and wakes the caller. Whoever settles a waiting request first
 * takes it out of pending_, so it is settled once and later answers are ignored. initialize() must
 * come before other requests, since it opens the transport. No lock guards the shared maps and
 * flags, so handlers and coroutines must not run in parallel.
 */
#include "corvane/mcp/session.hpp"

#include <boost/asio/detached.hpp>

#include <array>
#include <string_view>
#include <utility>

#include "corvane/log/log.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/proc/process.hpp"

namespace corvane::mcp {

namespace asio = boost::asio;

// Compared as whole strings: a newer or unlisted date is refused, and the handshake fails with it.
bool is_supported_version(std::string_view version) {
  static constexpr std::array<std::string_view, 5> kSupported = {
      "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", "2024-10-07"};
  for (auto v : kSupported) {
    if (v == version) return true;
  }
  return false;
}

// The first match wins, so a derived type has to be tested before its base. The result ends up in
// logs, in the inspection report and in the text given to the model.
std::string kind_name(const std::exception& e) {
  if (dynamic_cast<const McpError*>(&e)) return "McpError";
  if (dynamic_cast<const RequestTimeout*>(&e)) return "RequestTimeout";
  if (dynamic_cast<const RequestCancelled*>(&e)) return "RequestCancelled";
  if (dynamic_cast<const ConnectionClosed*>(&e)) return "ConnectionClosed";
  if (dynamic_cast<const SessionExpired*>(&e)) return "SessionExpired";
  if (dynamic_cast<const ProtocolError*>(&e)) return "ProtocolError";
  if (dynamic_cast<const net::HttpError*>(&e)) return "HttpError";
  if (dynamic_cast<const proc::SpawnError*>(&e)) return "SpawnError";
  if (dynamic_cast<const json::ParseError*>(&e)) return "ParseError";
  if (dynamic_cast<const std::system_error*>(&e)) return "SystemError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "InvalidArgument";
  return "Error";
}

// A method decides first: with a usable id it is a request, with no id a notification, and with an
// id such as 1.5 invalid. Only without a method do "result" or "error" make it a response, whose
// id is left for on_message() to check.
MessageKind classify(const json::Value& message) {
  const json::Object* obj = message.if_object();
  if (!obj) return MessageKind::invalid;
  const json::Value* method = json::find(*obj, "method");
  const json::Value* id = json::find(*obj, "id");
  bool id_ok = id && (id->is_int64() || id->is_uint64() || id->is_string());
  if (method) {
    if (!method->is_string()) return MessageKind::invalid;
    if (!id) return MessageKind::notification;
    return id_ok ? MessageKind::request : MessageKind::invalid;
  }
  if (json::find(*obj, "result") || json::find(*obj, "error")) return MessageKind::response;
  return MessageKind::invalid;
}

// Accepts one message or a batch. Batch items that are not objects are dropped, so [1, {}] yields
// one message and an empty array none; any other top-level value throws.
std::vector<json::Object> read_messages(std::string_view text) {
  json::Value value = json::parse(text);
  std::vector<json::Object> out;
  if (auto* obj = value.if_object()) {
    out.push_back(std::move(*obj));
  } else if (auto* arr = value.if_array()) {
    for (auto& item : *arr) {
      if (auto* o = item.if_object()) out.push_back(std::move(*o));
    }
  } else {
    throw json::ParseError("a JSON-RPC message must be an object");
  }
  return out;
}

namespace {

std::optional<int64_t> integer_id(const json::Value* id) {
  if (!id) return std::nullopt;
  if (id->is_int64()) return id->as_int64();
  // A larger value would not fit the signed type. Ids sent from here are integers, so a string id
  // such as "7" never matches a request.
  if (id->is_uint64() && id->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(id->as_uint64());
  }
  return std::nullopt;
}

}  // namespace

// Sessions must be owned by a shared_ptr, because requests and background sends call
// shared_from_this().
std::shared_ptr<Session> Session::create(async::Executor ex, std::unique_ptr<Transport> transport,
                                         SessionOptions options) {
  return std::make_shared<Session>(std::move(ex), std::move(transport), std::move(options));
}

Session::Session(async::Executor ex, std::unique_ptr<Transport> transport, SessionOptions options)
    : ex_(std::move(ex)), transport_(std::move(transport)), options_(std::move(options)) {}

Session::~Session() = default;

async::Awaitable<void> Session::initialize() {
  if (!opened_) {
    // The session owns the transport, which is given these handlers; a strong pointer in them
    // could form a cycle that keeps both alive. Messages arriving after the session is gone are
    // dropped.
    std::weak_ptr<Session> weak = weak_from_this();
    Transport::MessageHandler on_msg = [weak](json::Object message) {
      if (auto self = weak.lock()) self->on_message(std::move(message));
    };
    Transport::CloseHandler on_end = [weak](std::string reason) {
      if (auto self = weak.lock()) self->on_close(reason);
    };
    co_await transport_->open(std::move(on_msg), std::move(on_end));
    // Set only once opening has succeeded, so initialize() can be tried again after a failure. On
    // an open transport it repeats just the handshake.
    opened_ = true;
  }
  co_await handshake();
}

async::Awaitable<void> Session::handshake() {
  json::Object client_info{{"name", options_.client_name}, {"version", options_.client_version}};
  json::Object params{{"protocolVersion", kProtocolVersion},
                      {"capabilities", json::Object{}},
                      {"clientInfo", std::move(client_info)}};
  const std::string method = "initialize";
  // Uses request_once() because request() answers an expired session with another handshake and
  // could recurse.
  json::Object result = co_await request_once(method, params, options_.request_timeout);
  std::string version = json::get_string(result, "protocolVersion");
  if (!is_supported_version(version)) {
    throw ProtocolError("server answered with unsupported protocol version '" + version + "'");
  }
  protocol_version_ = version;
  // Set before the notification below, so that this message already goes out with the agreed
  // version.
  transport_->set_protocol_version(version);
  if (const json::Value* info = json::find(result, "serverInfo"); info && info->is_object()) {
    server_info_ = info->as_object();
  }
  std::string initialized = "notifications/initialized";
  co_await notify(std::move(initialized), json::Object{});
}

// Repeats a request once when the session has expired, after a new handshake. The expiry comes
// from the failed send, which send_and_report() passes to the waiting caller. Each try gets the
// full timeout, and a second expiry reaches the caller.
async::Awaitable<json::Object> Session::request(std::string method, json::Object params,
                                                async::Duration timeout) {
  bool expired = false;
  try {
    json::Object result = co_await request_once(method, params, timeout);
    co_return result;
  } catch (const SessionExpired&) {
    if (method == "initialize") throw;
    // The recovery has to await, which is not possible inside a handler, so it follows the try
    // block.
    expired = true;
  }
  (void)expired;
  log::info("MCP session expired; initializing again");
  transport_->reset_session();
  co_await handshake();
  json::Object result = co_await request_once(method, params, timeout);
  co_return result;
}

async::Awaitable<json::Object> Session::request_once(const std::string& method,
                                                     const json::Object& params,
                                                     async::Duration timeout) {
  if (closed_) throw ConnectionClosed("MCP session is closed");
  int64_t id = next_id_++;
  json::Object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.empty()) message["params"] = params;
  auto pending = std::make_shared<Pending>();
  // Entered before sending starts, since the answer may arrive before the send has returned.
  pending_[id] = pending;
  auto self = shared_from_this();
  // Sending runs as its own task so that the timeout below covers a send that hangs as well.
  // Keeping the task in senders_ lets close() cancel it.
  auto sender = async::Task<void>::spawn(ex_, send_and_report(self, std::move(message), id));
  senders_[id] = sender;

  std::optional<json::Object> result;
  bool cancelled = false;
  try {
    result = co_await pending->done.wait_for(timeout, *options_.clock);
  } catch (const std::exception& e) {
    // After a failure reported by another method the entry is already gone and this does nothing;
    // after a cancellation it makes a late answer count as unknown.
    pending_.erase(id);
    if (!async::is_cancelled(e)) throw;
    cancelled = true;
  }
  if (cancelled) {
    // The caller gave up: nothing more may be awaited here, so the server hears it later.
    json::Object cancel{{"jsonrpc", "2.0"},
                        {"method", "notifications/cancelled"},
                        {"params", json::Object{{"requestId", id}, {"reason", "cancelled"}}}};
    send_in_background(std::move(cancel));
    throw async::Cancelled();
  }
  // No value means the time ran out. The entry goes first, so an answer arriving while the server
  // is being told is ignored.
  if (!result) {
    pending_.erase(id);
    json::Object cancel_params{{"requestId", id}, {"reason", "timed out"}};
    std::string cancelled_method = "notifications/cancelled";
    co_await notify(std::move(cancelled_method), std::move(cancel_params));
    throw RequestTimeout("MCP request '" + method + "' timed out");
  }
  co_return std::move(*result);
}

// Carries no id, so there is no answer to wait for: it returns when the transport has taken the
// message, and a failed send throws to the caller.
async::Awaitable<void> Session::notify(std::string method, json::Object params) {
  if (closed_) throw ConnectionClosed("MCP session is closed");
  json::Object message{{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.empty()) message["params"] = std::move(params);
  co_await transport_->send(std::move(message));
}

// Follows nextCursor page by page until it is missing or empty. If the page limit is reached, the
// tools gathered so far are returned without an error.
async::Awaitable<std::vector<ToolInfo>> Session::list_tools() {
  std::vector<ToolInfo> tools;
  std::optional<std::string> cursor;
  // A server that hands out cursors forever must not keep us here.
  for (int page = 0; page < 1000; ++page) {
    json::Object params;
    if (cursor) params["cursor"] = *cursor;
    std::string method = "tools/list";
    json::Object result =
        co_await request(std::move(method), std::move(params), options_.request_timeout);
    const json::Value* list = json::find(result, "tools");
    if (!list || !list->is_array()) throw ProtocolError("tools/list result without a tool list");
    for (const auto& item : list->as_array()) {
      const json::Object* tool = item.if_object();
      if (!tool) continue;
      const json::Value* name = json::find(*tool, "name");
      // A tool without a name could not be called, so it is left out rather than failing the whole
      // list.
      if (!name || !name->is_string() || name->as_string().empty()) continue;
      ToolInfo info;
      info.name = std::string(name->as_string());
      info.description = json::get_string(*tool, "description");
      if (const json::Value* schema = json::find(*tool, "inputSchema");
          schema && schema->is_object()) {
        // Otherwise the schema stays empty, and MCPToolWrapper puts an empty object schema in its
        // place.
        info.input_schema = schema->as_object();
      }
      tools.push_back(std::move(info));
    }
    std::string next = json::get_string(result, "nextCursor");
    if (next.empty()) break;
    cursor = std::move(next);
  }
  co_return tools;
}

async::Awaitable<CallResult> Session::call_tool(std::string name, json::Object arguments,
                                                async::Duration timeout) {
  json::Object params{{"name", name}, {"arguments", std::move(arguments)}};
  std::string method = "tools/call";
  json::Object result = co_await request(std::move(method), std::move(params), timeout);
  CallResult out;
  // Content that is missing or not an array leaves the list empty, which render_content() shows as
  // "(no output)".
  if (const json::Value* content = json::find(result, "content"); content && content->is_array()) {
    out.content = content->as_array();
  }
  if (const json::Value* err = json::find(result, "isError"); err && err->is_bool()) {
    out.is_error = err->as_bool();
  }
  co_return out;
}

async::Awaitable<void> Session::close() {
  // Separate from closed_, which is also set when the transport ends by itself; the transport must
  // still be closed then.
  if (transport_closed_) co_return;
  transport_closed_ = true;
  // Comes first so that waiting callers fail and no new request can start while the senders and
  // the transport are being shut down.
  on_close("MCP session closed");
  for (auto& [id, sender] : senders_) sender.cancel();
  senders_.clear();
  co_await transport_->close();
}

void Session::on_message(json::Object message) {
  json::Value value(message);
  switch (classify(value)) {
    case MessageKind::response: {
      auto id = integer_id(json::find(message, "id"));
      if (!id) {
        log::debug("MCP: response without a known id ignored");
        return;
      }
      auto it = pending_.find(*id);
      if (it == pending_.end()) {
        log::debug("MCP: late or unknown response {} ignored", *id);
        return;
      }
      auto pending = it->second;
      // Removed before it is settled, so a repeated answer with the same id finds nothing.
      pending_.erase(it);
      if (const json::Value* err = json::find(message, "error")) {
        // An error that is not an object, or lacks these fields, still fails the request, with
        // code 0 and "unknown error".
        int64_t code = 0;
        std::string text = "unknown error";
        if (const json::Object* e = err->if_object()) {
          if (const json::Value* c = json::find(*e, "code"); c && c->is_int64()) {
            code = c->as_int64();
          }
          text = json::get_string(*e, "message", text);
        }
        pending->done.set_exception(std::make_exception_ptr(McpError(code, text)));
        return;
      }
      const json::Value* result = json::find(message, "result");
      if (!result || !result->is_object()) {
        pending->done.set_exception(
            std::make_exception_ptr(ProtocolError("result is not an object")));
        return;
      }
      pending->done.set_value(result->as_object());
      return;
    }
    case MessageKind::request: {
      std::string method = json::get_string(message, "method");
      // The server's id is returned unchanged, string or number. classify() has made sure that it
      // exists.
      json::Object answer{{"jsonrpc", "2.0"}, {"id", *json::find(message, "id")}};
      if (method == "ping") {
        answer["result"] = json::Object{};
      } else {
        answer["error"] = json::Object{{"code", -32601}, {"message", "Method not found"}};
      }
      // This handler is not a coroutine and cannot await the send.
      send_in_background(std::move(answer));
      return;
    }
    case MessageKind::notification: {
      std::string method = json::get_string(message, "method");
      if (method == "notifications/cancelled") {
        const json::Value* params = json::find(message, "params");
        auto id = integer_id(params ? json::find(*params, "requestId") : nullptr);
        if (!id) return;
        // The server gave up on one of our requests: its caller gets RequestCancelled, distinct
        // from the Cancelled raised when the caller itself is stopped. An unknown id is ignored.
        auto it = pending_.find(*id);
        if (it == pending_.end()) return;
        auto pending = it->second;
        pending_.erase(it);
        std::string reason = params ? json::get_string(*params, "reason") : "";
        pending->done.set_exception(std::make_exception_ptr(
            RequestCancelled(reason.empty() ? "cancelled by the server" : reason)));
        return;
      }
      log::debug("MCP: notification {}", method);
      return;
    }
    case MessageKind::invalid:
      log::debug("MCP: message that is neither request, notification nor response ignored");
      return;
  }
}

void Session::on_close(const std::string& reason) {
  closed_ = true;
  // Moved out so that nothing a woken caller does to pending_ can disturb the loop. A second call
  // finds it empty.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : pending) {
    p->done.set_exception(std::make_exception_ptr(ConnectionClosed(reason)));
  }
}

void Session::send_in_background(json::Object message) {
  if (closed_) return;
  // The shared pointer keeps the session alive until the detached send is done.
  asio::co_spawn(ex_, send_quietly(shared_from_this(), std::move(message)), asio::detached);
}

async::Awaitable<void> Session::send_quietly(std::shared_ptr<Session> self, json::Object message) {
  try {
    co_await self->transport_->send(std::move(message));
  } catch (const std::exception& e) {
    log::debug("MCP: sending a message failed: {}", e.what());
  }
}

// A successful send leaves the request pending for its answer; only a failed one settles it here.
async::Awaitable<void> Session::send_and_report(std::shared_ptr<Session> self, json::Object message,
                                                int64_t id) {
  std::exception_ptr failure;
  try {
    co_await self->transport_->send(std::move(message));
  } catch (const std::exception& e) {
    // The original exception is kept, so request() can still recognise SessionExpired. A cancelled
    // send is not reported.
    if (!async::is_cancelled(e)) failure = std::current_exception();
  }
  self->senders_.erase(id);
  if (failure) {
    auto it = self->pending_.find(id);
    // The request may already have timed out or been answered, and then the failure has no one to
    // reach.
    if (it != self->pending_.end()) {
      auto pending = it->second;
      self->pending_.erase(it);
      pending->done.set_exception(failure);
    }
  }
}

}  // namespace corvane::mcp
