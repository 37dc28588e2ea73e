#include "corvane/mcp/transports.hpp"

#include <cstdlib>

#include <utility>

#include "corvane/log/log.hpp"
#include "corvane/net/sse.hpp"
#include "corvane/proc/process.hpp"

namespace corvane::mcp {

namespace {

constexpr size_t kMaxLine = 10 * 1024 * 1024;
constexpr size_t kMaxBody = 16 * 1024 * 1024;

// Hands every message of one framed piece of text to `handler`; text that is not a message is
// logged and dropped.
void deliver(std::string_view text, const Transport::MessageHandler& handler) {
  std::vector<json::Object> messages;
  try {
    messages = read_messages(text);
  } catch (const json::ParseError& e) {
    log::debug("MCP: message that is not JSON ignored: {}", e.what());
    return;
  }
  for (auto& message : messages) {
    if (handler) handler(std::move(message));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// stdio

struct StdioTransport::State {
  proc::Process process;
  MessageHandler on_message;
  CloseHandler on_close;
  bool closed = false;
  bool started = false;
  async::Task<void> reader;
  async::Task<void> err_reader;
};

namespace {

async::Awaitable<void> read_stdout(std::shared_ptr<StdioTransport::State> s) {
  std::string reason = "the MCP server closed its output";
  try {
    for (;;) {
      std::optional<std::string> line = co_await s->process.read_line(proc::Stream::out, kMaxLine);
      if (!line) break;
      if (!line->empty() && line->back() == '\r') line->pop_back();
      if (line->empty()) continue;
      deliver(*line, s->on_message);
    }
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) co_return;
    reason = std::string("reading from the MCP server failed: ") + e.what();
  }
  if (!s->closed && s->on_close) s->on_close(reason);
}

async::Awaitable<void> drain_stderr(std::shared_ptr<StdioTransport::State> s, std::string name) {
  try {
    for (;;) {
      std::optional<std::string> line = co_await s->process.read_line(proc::Stream::err, kMaxLine);
      if (!line) break;
      log::debug("MCP server '{}' stderr: {}", name, *line);
    }
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) co_return;
    log::debug("MCP server '{}': reading its stderr stopped: {}", name, e.what());
  }
}

}  // namespace

StdioTransport::StdioTransport(async::Executor ex, StdioOptions options)
    : ex_(std::move(ex)), options_(std::move(options)), state_(std::make_shared<State>()) {}

StdioTransport::~StdioTransport() {
  if (state_) {
    state_->closed = true;
    state_->reader.cancel();
    state_->err_reader.cancel();
    // The Process kills and collects a child still running when the last reference goes.
  }
}

async::Awaitable<void> StdioTransport::open(MessageHandler on_message, CloseHandler on_close) {
  if (state_->started) co_return;
  proc::Options opts;
  opts.program = options_.command;
  opts.args = options_.args;
  // A server sees only the basic variables of our environment (never our API keys or tokens)
  // plus the ones configured for it.
  std::vector<std::string> inherited;
  for (const char* name : {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"}) {
    if (const char* value = std::getenv(name)) inherited.push_back(std::string(name) + "=" + value);
  }
  opts.env = std::move(inherited);
  opts.env_add = options_.env;
  opts.cwd = options_.cwd;
  opts.input = proc::Input::pipe;
  state_->process = proc::Process::spawn(ex_, std::move(opts));
  state_->started = true;
  state_->on_message = std::move(on_message);
  state_->on_close = std::move(on_close);
  state_->reader = async::Task<void>::spawn(ex_, read_stdout(state_));
  state_->err_reader = async::Task<void>::spawn(ex_, drain_stderr(state_, options_.command));
}

async::Awaitable<void> StdioTransport::send(json::Object message) {
  if (!state_->started || state_->closed) throw ConnectionClosed("MCP server is not running");
  std::string line = json::dump(message);
  line += '\n';
  co_await state_->process.write(std::move(line));
}

async::Awaitable<void> StdioTransport::close() {
  auto s = state_;
  if (!s->started || s->closed) co_return;
  s->closed = true;
  s->process.close_stdin();
  std::optional<proc::ExitStatus> status =
      co_await s->process.wait_for(options_.exit_grace, *options_.clock);
  if (!status) {
    proc::ExitStatus ended = co_await s->process.terminate(options_.exit_grace);
    (void)ended;
  }
  s->reader.cancel();
  s->err_reader.cancel();
}

int StdioTransport::pid() const { return state_->started ? state_->process.pid() : 0; }

// ---------------------------------------------------------------------------------------------
// streamable HTTP

StreamableHttpTransport::StreamableHttpTransport(async::Executor ex, HttpOptions options)
    : ex_(std::move(ex)),
      options_(std::move(options)),
      client_(std::make_unique<net::HttpClient>(ex_)) {}

StreamableHttpTransport::~StreamableHttpTransport() = default;

async::Awaitable<void> StreamableHttpTransport::open(MessageHandler on_message,
                                                     CloseHandler on_close) {
  on_message_ = std::move(on_message);
  on_close_ = std::move(on_close);
  co_return;
}

void StreamableHttpTransport::reset_session() {
  session_id_.reset();
  version_.clear();
}

async::Awaitable<void> StreamableHttpTransport::send(json::Object message) {
  if (closed_) throw ConnectionClosed("MCP connection is closed");
  bool is_initialize = json::get_string(message, "method") == "initialize";
  bool had_session = session_id_.has_value();

  net::ClientRequest req;
  req.method = "POST";
  req.url = options_.url;
  req.follow_redirects = options_.follow_redirects;
  req.max_response_size = kMaxBody;
  for (const auto& [name, value] : options_.headers) req.headers.set(name, value);
  // Ours win over configured headers of the same name.
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "application/json, text/event-stream");
  if (session_id_) req.headers.set("Mcp-Session-Id", *session_id_);
  if (!is_initialize && !version_.empty()) req.headers.set("MCP-Protocol-Version", version_);
  req.body = json::dump(message);

  // The body is either one JSON document or an event stream; which one shows in its first byte.
  // Events are handed over as they arrive, a JSON body once it is complete.
  struct Reading {
    std::string raw;      // the whole body while it looks like JSON
    std::string preview;  // the start of an event stream, for error texts
    bool decided = false;
    bool stream = false;
    net::SseParser parser;
  };
  auto reading = std::make_shared<Reading>();
  MessageHandler handler = on_message_;
  req.on_data = [reading, handler](std::string_view chunk) {
    if (!reading->decided) {
      size_t i = chunk.find_first_not_of(" \t\r\n");
      if (i != std::string_view::npos) {
        reading->decided = true;
        reading->stream = chunk[i] != '{' && chunk[i] != '[';
      }
    }
    if (!reading->stream) {
      reading->raw.append(chunk);
      return;
    }
    if (reading->preview.size() < 300) reading->preview.append(chunk.substr(0, 300));
    for (const auto& event : reading->parser.feed(chunk)) {
      if ((event.event.empty() || event.event == "message") && !event.data.empty()) {
        deliver(event.data, handler);
      }
    }
  };

  net::ClientResponse resp = co_await client_->send(std::move(req));
  if (resp.status == 404 && had_session) {
    throw SessionExpired("the MCP server no longer knows our session");
  }
  if (!resp.ok()) {
    std::string detail = (reading->stream ? reading->preview : reading->raw).substr(0, 300);
    throw net::HttpError(
        net::HttpErrorKind::other,
        "HTTP " + std::to_string(resp.status) + (detail.empty() ? std::string() : ": " + detail));
  }
  if (is_initialize) {
    if (auto sid = resp.headers.get("Mcp-Session-Id"); sid && !sid->empty()) session_id_ = *sid;
  }
  if (!reading->stream && !reading->raw.empty()) deliver(reading->raw, on_message_);
}

async::Awaitable<void> StreamableHttpTransport::close() {
  if (closed_) co_return;
  closed_ = true;
  if (!session_id_) co_return;
  net::ClientRequest req;
  req.method = "DELETE";
  req.url = options_.url;
  for (const auto& [name, value] : options_.headers) req.headers.set(name, value);
  req.headers.set("Mcp-Session-Id", *session_id_);
  if (!version_.empty()) req.headers.set("MCP-Protocol-Version", version_);
  req.total_timeout = std::chrono::seconds(5);
  try {
    net::ClientResponse resp = co_await client_->send(std::move(req));
    (void)resp;  // 405: the server keeps sessions until they expire
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) throw;
    log::debug("MCP: ending the HTTP session failed: {}", e.what());
  }
}

}  // namespace corvane::mcp
