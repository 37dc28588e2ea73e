/*
 * Carries JSON-RPC messages to and from an MCP server in three ways: through a child process's
 * stdin and stdout, through HTTP POSTs whose responses hold the answers, and through POSTs whose
 * answers come back on a separate event stream. Incoming text passes through one parsing helper to
 * the message handler given to open(), so open() must come before send(). The stdio and
 * event-stream variants run background readers that share a reference-counted state with the
 * transport and report the end of input through the close handler. The plain POST variant has no
 * reader and delivers while a send is in progress.
 */
#include "corvane/mcp/transports.hpp"

#include <cstdlib>

#include <utility>

#include "corvane/log/log.hpp"
#include "corvane/net/sse.hpp"
#include "corvane/proc/process.hpp"
#include "corvane/security/network_guard.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::mcp {

namespace {

// Bounds a single line from the child, on stdout as well as stderr: 10 * 1024 * 1024 = 10,485,760
// bytes.
constexpr size_t kMaxLine = 10 * 1024 * 1024;
// Bounds the response to a POST, 16,777,216 bytes. The long-lived GET stream is not given this
// limit.
constexpr size_t kMaxBody = 16 * 1024 * 1024;

// Hands every message of one framed piece of text to `handler`; text that is not a message is
// logged and dropped.
void deliver(std::string_view text, const Transport::MessageHandler& handler) {
  // The whole text is parsed before the first message is handed over, so a batch with a syntax
  // error delivers none of its messages. Exceptions thrown by the handler itself are not caught
  // here and reach the caller.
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
  // Held by shared_ptr from the transport and from both reader coroutines, so a reader that is
  // still unwinding keeps the process and the handlers alive after the transport is gone.
  proc::Process process;
  MessageHandler on_message;
  CloseHandler on_close;
  bool closed = false;
  bool started = false;
  async::Task<void> reader;
  async::Task<void> err_reader;
};

namespace {

// Runs until end of output, a read error or cancellation. The first two report a reason to the
// close handler; cancellation comes from our own shutdown and ends without a report.
async::Awaitable<void> read_stdout(std::shared_ptr<StdioTransport::State> s) {
  std::string reason = "the MCP server closed its output";
  try {
    for (;;) {
      std::optional<std::string> line = co_await s->process.read_line(proc::Stream::out, kMaxLine);
      if (!line) break;
      // Accepts CRLF line ends: "{}\r" becomes "{}", and a lone "\r" becomes empty and is skipped
      // below.
      if (!line->empty() && line->back() == '\r') line->pop_back();
      if (line->empty()) continue;
      deliver(*line, s->on_message);
    }
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) co_return;
    reason = std::string("reading from the MCP server failed: ") + e.what();
  }
  // close() and the destructor set the flag before the reader can see the end of output, so a
  // shutdown we started is not reported as a lost connection.
  if (!s->closed && s->on_close) s->on_close(reason);
}

// Keeps the stderr pipe empty; a child that writes a lot there would otherwise block once the pipe
// is full. The name is taken by value because the coroutine outlives the call that started it.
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
    // A destructor cannot await, so there is no grace period here as in close(): the flag silences
    // the close report and the readers are told to stop.
    state_->closed = true;
    state_->reader.cancel();
    state_->err_reader.cancel();
    // The Process kills and collects a child still running when the last reference goes.
  }
}

async::Awaitable<void> StdioTransport::open(MessageHandler on_message, CloseHandler on_close) {
  // A second open() leaves the running process and its first handlers in place.
  if (state_->started) co_return;
  proc::Options opts;
  opts.program = options_.command;
  opts.args = options_.args;
  // A server sees only the basic variables of our environment (never our API keys or tokens)
  // plus the ones configured for it.
  std::vector<std::string> inherited;
  for (const char* name : {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"}) {
    // Unset variables are left out; getenv returns null for them, which must not reach the string
    // concatenation.
    if (const char* value = std::getenv(name)) inherited.push_back(std::string(name) + "=" + value);
  }
  opts.env = std::move(inherited);
  opts.env_add = options_.env;
  opts.cwd = options_.cwd;
  opts.input = proc::Input::pipe;
  state_->process = proc::Process::spawn(ex_, std::move(opts));
  // Set after spawn has returned, so a spawn that throws leaves the transport unopened and send()
  // keeps refusing. The handlers are stored next, before the readers that call them start.
  state_->started = true;
  state_->on_message = std::move(on_message);
  state_->on_close = std::move(on_close);
  state_->reader = async::Task<void>::spawn(ex_, read_stdout(state_));
  state_->err_reader = async::Task<void>::spawn(ex_, drain_stderr(state_, options_.command));
}

async::Awaitable<void> StdioTransport::send(json::Object message) {
  if (!state_->started || state_->closed) throw ConnectionClosed("MCP server is not running");
  std::string line = json::dump(message);
  // The newline ends the message: the framing is one JSON text per line, as read_stdout expects in
  // the other direction.
  line += '\n';
  co_await state_->process.write(std::move(line));
}

async::Awaitable<void> StdioTransport::close() {
  auto s = state_;
  if (!s->started || s->closed) co_return;
  // Set before the first wait, so that sends made during the shutdown throw and a second close()
  // returns at once, without waiting for the child to exit.
  s->closed = true;
  // End of input is the request to exit. The child gets exit_grace to do so by itself, and
  // terminate() is used when that wait yields no status.
  s->process.close_stdin();
  std::optional<proc::ExitStatus> status =
      co_await s->process.wait_for(options_.exit_grace, *options_.clock);
  if (!status) {
    proc::ExitStatus ended = co_await s->process.terminate(options_.exit_grace);
    (void)ended;
  }
  // The readers are stopped last: while the child shuts down its output is still drained, so it
  // cannot hang on a full pipe before exiting.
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
  // Nothing is sent yet; the first send() makes the first contact with the server, so an
  // unreachable URL shows up there and not here.
  on_message_ = std::move(on_message);
  on_close_ = std::move(on_close);
  co_return;
}

void StreamableHttpTransport::reset_session() {
  // With the id gone, a 404 to the next initialize is an ordinary HTTP error and not another
  // SessionExpired.
  session_id_.reset();
  version_.clear();
}

async::Awaitable<void> StreamableHttpTransport::send(json::Object message) {
  if (closed_) throw ConnectionClosed("MCP connection is closed");
  bool is_initialize = json::get_string(message, "method") == "initialize";
  // Taken before the wait, because session_id_ may be reset or replaced by other calls while this
  // request is in flight.
  bool had_session = session_id_.has_value();

  net::ClientRequest req;
  req.method = "POST";
  req.url = options_.url;
  req.follow_redirects = options_.follow_redirects;
  req.max_response_size = kMaxBody;
  // Configured headers go in first so that the set() calls below can replace them.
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
    // The answer to initialize waits until the response's session id has been taken: the
    // session sends its next message as soon as it has that answer, and that message must
    // carry the id.
    bool hold = false;
    std::vector<std::string> held;
  };
  // Shared by the data callback, which fills it during the request, and this coroutine, which
  // reads it after the response has ended.
  auto reading = std::make_shared<Reading>();
  reading->hold = is_initialize;
  MessageHandler handler = on_message_;
  req.on_data = [reading, handler](std::string_view chunk) {
    if (!reading->decided) {
      // Leading white space does not decide. For "\n {" the index is 2 and the '{' means JSON, '['
      // means a JSON batch, and "data: ..." starts with 'd' and is read as a stream. A chunk of
      // white space alone goes to raw and the next chunk decides.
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
    // May overshoot: a preview of 299 bytes still takes up to 300 more and reaches 599. The error
    // text below cuts it back to 300.
    if (reading->preview.size() < 300) reading->preview.append(chunk.substr(0, 300));
    for (const auto& event : reading->parser.feed(chunk)) {
      // Events without a name count as messages, as in the SSE standard's default; other names and
      // empty data are skipped.
      if ((event.event.empty() || event.event == "message") && !event.data.empty()) {
        if (reading->hold)
          reading->held.push_back(event.data);
        else
          deliver(event.data, handler);
      }
    }
  };

  net::ClientResponse resp = co_await client_->send(std::move(req));
  // A 404 means a lost session when we sent an id. Without one it is more likely a wrong URL and
  // falls through to the general HTTP error.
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
    // A server that sends no id works without sessions: later requests carry no id and close() has
    // nothing to end.
    if (auto sid = resp.headers.get("Mcp-Session-Id"); sid && !sid->empty()) session_id_ = *sid;
  }
  // Must stay after the id has been stored, since delivering the initialize answer lets the
  // session send its next message.
  for (const auto& data : reading->held) deliver(data, on_message_);
  // An empty body, as in a 202 answer to a notification, delivers nothing.
  if (!reading->stream && !reading->raw.empty()) deliver(reading->raw, on_message_);
}

async::Awaitable<void> StreamableHttpTransport::close() {
  if (closed_) co_return;
  // Set before the request, so a repeated close() does not send a second DELETE.
  closed_ = true;
  if (!session_id_) co_return;
  net::ClientRequest req;
  req.method = "DELETE";
  req.url = options_.url;
  for (const auto& [name, value] : options_.headers) req.headers.set(name, value);
  req.headers.set("Mcp-Session-Id", *session_id_);
  if (!version_.empty()) req.headers.set("MCP-Protocol-Version", version_);
  // Keeps an unresponsive server from holding up shutdown. Failures are logged and swallowed
  // below; cancellation still passes through to the caller.
  req.total_timeout = std::chrono::seconds(5);
  try {
    net::ClientResponse resp = co_await client_->send(std::move(req));
    (void)resp;  // 405: the server keeps sessions until they expire
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) throw;
    log::debug("MCP: ending the HTTP session failed: {}", e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// HTTP+SSE

namespace {

// scheme://host:port of an absolute URL ("" when it is not one).
std::string origin_of(std::string_view url) {
  auto parsed = security::parse_url(url);
  if (!parsed || parsed->scheme.empty() || !parsed->has_authority || parsed->host.empty())
    return "";
  return parsed->scheme + "://" + parsed->host + ":" + std::to_string(parsed->effective_port());
}

}  // namespace

struct SseTransport::State {
  MessageHandler on_message;
  CloseHandler on_close;
  async::OneShot<std::string> endpoint;
  bool close_reported = false;

  void report_close(const std::string& reason) {
    if (close_reported) return;
    // Set before the callback runs, so a nested call returns at once and send() already refuses
    // while the handler is running.
    close_reported = true;
    if (on_close) on_close(reason);
  }
};

SseTransport::SseTransport(async::Executor ex, SseOptions options)
    : ex_(std::move(ex)),
      options_(std::move(options)),
      client_(std::make_shared<net::HttpClient>(ex_)) {}

SseTransport::~SseTransport() {
  // The reader owns its client, state and base URL and holds no pointer to the transport, so it
  // may finish unwinding after this returns.
  if (stream_) stream_->cancel();
}

namespace {

// Reads the stream for the whole life of the connection. The first endpoint event settles
// state->endpoint, which open() waits for; message events go to the handler.
async::Awaitable<void> read_sse_stream(std::shared_ptr<net::HttpClient> client,
                                       net::ClientRequest req,
                                       std::shared_ptr<SseTransport::State> state,
                                       std::string base_url) {
  std::string reason = "the server closed the event stream";
  try {
    auto on_event = [state, base_url](const net::SseEvent& event) {
      if (event.event == "endpoint") {
        if (state->endpoint.ready()) return;
        std::string target = security::resolve_reference(base_url, util::trim(event.data));
        std::string origin = origin_of(target);
        // The configured headers, which may hold credentials, go out with each POST to this
        // endpoint, so it must share the origin of the configured URL. The empty check is needed
        // too: two unparsable URLs would otherwise compare equal.
        if (origin.empty() || origin != origin_of(base_url)) {
          state->endpoint.set_exception(std::make_exception_ptr(ProtocolError(
              "the server named an endpoint on another origin: " + event.data.substr(0, 200))));
          return;
        }
        state->endpoint.set_value(std::move(target));
        return;
      }
      if ((event.event.empty() || event.event == "message") && !event.data.empty()) {
        deliver(event.data, state->on_message);
      }
    };
    net::ClientResponse resp = co_await client->send_sse(std::move(req), std::move(on_event));
    if (!resp.ok()) {
      reason = "HTTP " + std::to_string(resp.status);
      if (!resp.body.empty()) reason += ": " + resp.body.substr(0, 300);
    }
  } catch (const std::exception& e) {
    // Cancellation skips both reports below, so stopping the stream ourselves does not look like a
    // lost connection.
    if (async::is_cancelled(e)) throw;
    reason = e.what();
  }
  // Wakes an open() still waiting for the endpoint, with the reason the stream ended, instead of
  // leaving it to run into its time limit.
  state->endpoint.set_exception(std::make_exception_ptr(ConnectionClosed(reason)));
  state->report_close(reason);
}

}  // namespace

async::Awaitable<void> SseTransport::open(MessageHandler on_message, CloseHandler on_close) {
  if (closed_) throw ConnectionClosed("MCP connection is closed");
  state_ = std::make_shared<State>();
  state_->on_message = std::move(on_message);
  state_->on_close = std::move(on_close);

  net::ClientRequest req;
  req.method = "GET";
  req.url = options_.url;
  // Redirects apply to fetching the stream; the endpoint is still resolved and checked against the
  // configured URL, not the redirect's target.
  req.follow_redirects = true;
  for (const auto& [name, value] : options_.headers) req.headers.set(name, value);
  req.headers.set("Accept", "text/event-stream");
  req.headers.set("Cache-Control", "no-cache");
  stream_ =
      async::Task<void>::spawn(ex_, read_sse_stream(client_, std::move(req), state_, options_.url));

  std::optional<std::string> endpoint;
  // Keeps the error until after the handler, because C++ does not allow co_await inside a catch
  // block and the reader has to be joined before the error goes on.
  std::exception_ptr failure;
  try {
    endpoint = co_await state_->endpoint.wait_for(options_.endpoint_timeout, *options_.clock);
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) {
      stream_->cancel();
      throw;
    }
    failure = std::current_exception();
  }
  // Covers both a failed stream and a wait that ended without a value. The reader is stopped and
  // joined first, so none is left running when open() throws.
  if (failure || !endpoint) {
    stream_->cancel();
    co_await stream_->join();
    if (failure) std::rethrow_exception(failure);
    throw ConnectionClosed("the MCP server sent no endpoint event");
  }
  endpoint_ = std::move(*endpoint);
}

async::Awaitable<void> SseTransport::send(json::Object message) {
  // Covers a transport not yet opened, one closed by us and one whose stream has ended: without
  // the stream no answer could arrive.
  if (closed_ || !state_ || state_->close_reported)
    throw ConnectionClosed("MCP connection is closed");
  net::ClientRequest req;
  req.method = "POST";
  req.url = endpoint_;
  req.max_response_size = kMaxBody;
  for (const auto& [name, value] : options_.headers) req.headers.set(name, value);
  req.headers.set("Content-Type", "application/json");
  if (!version_.empty()) req.headers.set("MCP-Protocol-Version", version_);
  req.body = json::dump(message);
  // The response body is used for error texts alone; the answer to the message arrives through
  // read_sse_stream.
  net::ClientResponse resp = co_await client_->send(std::move(req));
  if (!resp.ok()) {
    throw net::HttpError(net::HttpErrorKind::other,
                         "HTTP " + std::to_string(resp.status) +
                             (resp.body.empty() ? std::string() : ": " + resp.body.substr(0, 300)));
  }
}

async::Awaitable<void> SseTransport::close() {
  if (closed_) co_return;
  closed_ = true;
  if (!stream_) co_return;
  stream_->cancel();
  // Returns after the reader has ended, so it delivers no more messages once close() is done.
  co_await stream_->join();
}

}  // namespace corvane::mcp
