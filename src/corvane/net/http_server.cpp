// The socket side of the server core: listener, HTTP/1.1 sessions, chunked streaming,
// WebSocket connections and graceful stop. This is the only file that includes Beast's server
// parts; route modules see HttpRequest/HttpResponse/WebSocket only.
#include "corvane/net/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <system_error>

#include "corvane/log/log.hpp"
#include "corvane/net/url_codec.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using async::Awaitable;
using boost::system::error_code;

// The per-request parsers get this header limit, in run_session and in read_requests alike; going
// past it ends in a 431 from read_error_status.
constexpr size_t kHeaderLimit = 64 * 1024;
// After refusing a request we read (and drop) at most this much of what the client is still
// sending, so that closing does not reset the connection before the answer was read.
constexpr size_t kDrainLimit = 1024 * 1024;
constexpr std::chrono::seconds kDrainTime{1};
// Floor for write_timeout(): with an idle_timeout of 5 s a write still gets 30 s, while an
// idle_timeout of 60 s gives 60 s.
constexpr std::chrono::seconds kMinWriteTimeout{30};

// Makes a co_await store its error in `ec` instead of throwing. The token keeps a reference, so
// `ec` has to stay alive until the awaited operation has finished.
auto ec_token(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Beast's HTTP parse errors share one category; bad_method serves here just as a sample member to
// fetch that category. Socket errors and time-outs belong to other categories and give false.
bool is_http_error(const error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category();
}

// Response headers that the server computes itself.
bool is_framing_header(std::string_view name) {
  return util::iequals(name, "Content-Length") || util::iequals(name, "Transfer-Encoding") ||
         util::iequals(name, "Connection");
}

// A status line has room for three digits, and Beast's result() throws for a number above 999. So
// 404 passes through unchanged, while 0, 99 or 1000 becomes 500.
unsigned checked_status(int status) {
  return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500u;
}

// insert() adds a separate line for a repeated name, so two Set-Cookie headers both reach the
// client; set() would keep just the last. Framing headers are dropped because a length given by a
// handler could contradict the body that is really sent.
template <class Body>
void copy_headers(const HttpResponse& res, http::response<Body>& msg) {
  for (const auto& [name, value] : res.headers) {
    if (is_framing_header(name)) continue;
    msg.insert(name, value);
  }
}

// The order matters: keep_alive() picks the Connection header according to the version set before
// it (1.1 persists by default, 1.0 does not), and prepare_payload() derives Content-Length from
// the body, so it has to come after the body is in place.
http::response<http::string_body> to_message(HttpResponse res, unsigned version, bool keep_alive) {
  http::response<http::string_body> msg;
  msg.version(version);
  msg.result(checked_status(res.status));
  copy_headers(res, msg);
  msg.body() = std::move(res.body);
  msg.keep_alive(keep_alive);
  msg.prepare_payload();
  return msg;
}

// The status a request that cannot be read is answered with; 0 when the connection just ends.
int read_error_status(const error_code& ec) {
  // The two limit errors belong to the HTTP category as well, so they are tested before the
  // general 400 below. A peer that closes between requests (end_of_stream) or in the middle of one
  // (partial_message) gets no answer.
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  if (is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
    return 400;
  return 0;
}

void set_limits(http::request_parser<http::string_body>& parser, const ServerOptions& options) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(options.body_limit);
}

// Needs just the parsed head, so run_session can ask the router about a route before the body is
// read. For the target "/a?x=1&y=2" the path is "/a" and parse_query gets "x=1&y=2"; without a '?'
// the path is the whole target and the query stays as constructed.
template <class Message>
HttpRequest make_request_head(const Message& msg, const std::string& remote_address) {
  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = parse_query(std::string_view(req.target).substr(q + 1));
  for (const auto& field : msg)
    req.headers.add(std::string(field.name_string()), std::string(field.value()));
  req.remote_address = remote_address;
  return req;
}

HttpRequest make_request(const http::request<http::string_body>& msg,
                         const std::string& remote_address) {
  HttpRequest req = make_request_head(msg, remote_address);
  req.body = msg.body();
  return req;
}

// Bytes in memory as a synchronous stream, handing out at most `chunk` bytes per read.
class MemoryReadStream {
 public:
  // `bytes` is viewed, not copied, so it must outlive the stream. `chunk` must not be 0, or reads
  // would return 0 bytes without ever reaching the end.
  MemoryReadStream(std::string_view bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    // The end of the input is reported as eof on the read after the last byte was handed out, as a
    // socket does when the peer has closed. That is how the parser can tell a finished connection
    // from one that is still sending.
    if (bytes_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    size_t n =
        asio::buffer_copy(buffers, asio::buffer(bytes_.data(), std::min(chunk_, bytes_.size())));
    bytes_.remove_prefix(n);
    return n;
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view bytes_;
  size_t chunk_;
};

// Errors are ignored because the peer may be gone already or the socket closed before, so calling
// this twice does no harm. Closing also makes operations still pending on the socket complete with
// an error, which is how waiting coroutines are woken.
void close_socket(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// One accepted WebSocket. The stream is owned here; one writer coroutine drains the outbox.
class ServerWebSocket final : public WebSocket,
                              public std::enable_shared_from_this<ServerWebSocket> {
 public:
  ServerWebSocket(beast::tcp_stream stream, std::string id, size_t max_message)
      : ws_(std::move(stream)), id_(std::move(id)) {
    ws_.next_layer().expires_never();  // the WebSocket layer runs its own timers
    // Limits how long the handshake may take and detects, through keep-alive pings, a peer that
    // vanished silently while receive() is waiting.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(max_message);
  }

  // Never waits: the text is queued for write_loop, and after close() or a failure it is dropped
  // without an error. Nothing here bounds the queue, so a sender that can outrun its client has to
  // watch queued_bytes().
  void send(std::string text) override {
    if (!open_) return;
    queued_ += text.size();
    outbox_.push(std::move(text));
  }

  size_t queued_bytes() const override { return queued_; }

  void abort() override { force_close(); }

  Awaitable<std::optional<std::string>> receive() override {
    auto self = shared_from_this();
    // `open_` is deliberately not tested: after our own close() the peer may still have messages
    // on the way, and they are delivered until the connection ends.
    if (ended_ || refused_) co_return std::nullopt;
    // A Beast stream allows one outstanding read at a time. The Reset guard clears the flag on
    // each way out, exceptions and cancellation included, so a later receive() can run.
    if (reading_) throw std::logic_error("WebSocket::receive() is already waiting");
    reading_ = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{reading_};
    for (;;) {
      // async_read appends to the buffer, so the previous message, or a binary one that was just
      // skipped, has to be removed first.
      rbuf_.consume(rbuf_.size());
      error_code ec;
      co_await ws_.async_read(rbuf_, ec_token(ec));
      if (ec) {
        open_ = false;
        ended_ = true;
        // A cancelled read also shows up as an error in `ec`. The cancellation state tells the two
        // apart: a cancelled handler gets async::Cancelled, while a closed or broken connection
        // gives nullopt.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) throw async::Cancelled();
        co_return std::nullopt;
      }
      if (!ws_.got_text()) continue;  // binary frames are not part of our protocols
      std::string text = beast::buffers_to_string(rbuf_.data());
      if (!util::utf8_valid(text)) {
        // The WebSocket library checks text frame by frame but lets a message through whose
        // last fragment is empty and leaves a sequence unfinished; such a message ends the
        // connection as any invalid text does, with the close code for a bad payload.
        refused_ = true;
        // Has to be set before close(): the writer reads close_code_ when it reaches the nullopt
        // queued there. The peer then sees 1007 instead of the normal 1000.
        close_code_ = websocket::close_code::bad_payload;
        close();
        co_return std::nullopt;
      }
      co_return text;
    }
  }

  // Queued messages go out first, then the close frame.
  void close() override {
    if (!open_) return;
    // Cleared before the push, so later send() calls add nothing behind the nullopt and a second
    // close() does not queue another one.
    open_ = false;
    outbox_.push(std::nullopt);
  }

  bool is_open() const override { return open_; }
  const std::string& id() const override { return id_; }

  // run_session has already read the upgrade request from the socket, so the handshake is
  // completed from that message instead of being read again.
  Awaitable<void> accept(http::request<http::string_body> req, error_code& ec) {
    co_await ws_.async_accept(req, ec_token(ec));
  }

  // Call it after accept() succeeded, since frames cannot be written before the handshake. The
  // writer holds a shared_ptr to this object, which in turn holds the writer's task; finish() or
  // force_close() ends the loop and so breaks that cycle.
  void start_writer(async::Executor ex) {
    writer_ = async::Task<>::spawn(ex, write_loop(shared_from_this()));
  }

  // Ends the connection once the handler returned: close frame after the queued messages,
  // then waits for the writer.
  Awaitable<void> finish() {
    auto self = shared_from_this();
    if (open_) close();
    if (!writer_.valid()) co_return;
    // When the transport ended, close() did nothing and no nullopt is in the queue, so a writer
    // waiting in pop() would wait forever and join() with it. Cancelling releases it.
    if (ended_) writer_.cancel();
    co_await writer_.join();
    close_transport();
  }

  // Drops the connection without a close handshake.
  void force_close() {
    // Both flags are set before the transport goes, so send() queues nothing more and receive()
    // returns nullopt instead of starting another read.
    open_ = false;
    ended_ = true;
    writer_.cancel();
    close_transport();
  }

 private:
  // The single place that writes data frames, as Beast permits one write at a time; send() may
  // therefore be called from several coroutines. `self` lives in the coroutine frame and keeps the
  // stream alive across the awaits.
  static Awaitable<void> write_loop(std::shared_ptr<ServerWebSocket> self) {
    for (;;) {
      std::optional<std::string> item = co_await self->outbox_.pop();
      error_code ec;
      if (!item) {
        if (!self->ended_) co_await self->ws_.async_close(self->close_code_, ec_token(ec));
        co_return;
      }
      // Subtracted before the write starts, so queued_bytes() does not count the message being
      // written. The min() keeps the unsigned counter from wrapping below zero.
      self->queued_ -= std::min(self->queued_, item->size());
      // After a failure the loop goes on taking items without writing them, which brings queued_
      // down again; it ends at a nullopt or when the task is cancelled.
      if (self->ended_) continue;
      self->ws_.text(true);
      co_await self->ws_.async_write(asio::buffer(*item), ec_token(ec));
      if (ec) {
        self->open_ = false;
        self->ended_ = true;
        log::debug("WebSocket {} write failed: {}", self->id_, ec.message());
      }
    }
  }

  void close_transport() { close_socket(beast::get_lowest_layer(ws_).socket()); }

  websocket::stream<beast::tcp_stream> ws_;
  std::string id_;
  bool open_ = true;    // accepts send(); false once closing or closed
  bool ended_ = false;  // the transport is gone
  bool reading_ = false;
  bool refused_ = false;  // a message broke the protocol: nothing more is read
  websocket::close_code close_code_ = websocket::close_code::normal;
  size_t queued_ = 0;
  beast::flat_buffer rbuf_;
  async::AsyncQueue<std::optional<std::string>> outbox_;  // nullopt: send the close frame
  async::Task<> writer_;
};

// Shared by the session coroutine, the server's connection table and the streaming helpers. Until
// an upgrade the socket is in `stream`; afterwards it is in `ws`, which is why close_transport()
// has to choose between them.
struct Connection {
  Connection(tcp::socket socket, uint64_t id) : stream(std::move(socket)), id(id) {}

  beast::tcp_stream stream;  // moved into `ws` on upgrade
  uint64_t id;
  std::string remote_address;
  bool idle = true;  // waiting for the next request with nothing received yet
  std::shared_ptr<ServerWebSocket> ws;
  asio::cancellation_signal cancel;  // reaches whatever the session awaits, handlers included

  void close_transport() {
    if (ws)
      ws->force_close();
    else
      close_socket(stream.socket());
  }

  // The signal goes first so that code awaiting on this session finds itself cancelled instead of
  // seeing a mere socket error; StreamedBody::read() tells these cases apart. Coroutines started
  // with co_spawn react by default to terminal cancellation only, hence that type.
  void force_close() {
    cancel.emit(asio::cancellation_type::terminal);
    close_transport();
  }
};

// BodyWriter of a chunked response. Writes from several coroutines are serialised.
class ChunkWriter final : public BodyWriter, public std::enable_shared_from_this<ChunkWriter> {
 public:
  ChunkWriter(std::shared_ptr<Connection> conn, std::chrono::seconds timeout)
      : conn_(std::move(conn)), timeout_(timeout) {}

  Awaitable<void> write(std::string chunk) override {
    auto self = shared_from_this();
    // Held across the whole write, so chunks from different coroutines cannot interleave on the
    // wire. The open_ test comes after the lock because an earlier write may have failed while
    // this one was waiting.
    auto guard = co_await mutex_.lock();
    if (!open_)
      throw std::system_error(std::make_error_code(std::errc::broken_pipe),
                              "response stream is closed");
    if (chunk.empty()) co_return;  // an empty chunk would end the body
    error_code ec;
    conn_->stream.expires_after(timeout_);
    // make_chunk adds the framing around the data: "hello" goes out as "5", a line break, "hello"
    // and another line break.
    co_await asio::async_write(conn_->stream, http::make_chunk(asio::buffer(chunk)), ec_token(ec));
    // The timer covers a single write. Left running, it would cut a stream whose handler pauses
    // longer than the time-out between two chunks.
    conn_->stream.expires_never();
    if (ec) {
      open_ = false;
      throw boost::system::system_error(ec, "response stream");
    }
  }

  // Closes the writer for later write() calls; returns whether the body can still be ended.
  Awaitable<bool> seal() {
    // Taking the lock waits for a write in progress, so the final chunk that write_response sends
    // next cannot land in the middle of another. A result of false means that a write had failed
    // before.
    auto self = shared_from_this();
    auto guard = co_await mutex_.lock();
    bool was_open = open_;
    open_ = false;
    co_return was_open;
  }

  bool open() const { return open_; }

 private:
  std::shared_ptr<Connection> conn_;
  std::chrono::seconds timeout_;
  async::AsyncMutex mutex_;
  bool open_ = true;
};

// The body of a streamed route, read from the connection as the handler asks for it.
class StreamedBody final : public BodyReader {
 public:
  // Takes over `head` (read up to the end of its header) to read the body in pieces.
  StreamedBody(std::shared_ptr<Connection> conn, beast::flat_buffer& buffer,
               http::request_parser<http::string_body>& head, std::uint64_t limit,
               std::chrono::seconds timeout)
      : conn_(std::move(conn)),
        buffer_(&buffer),
        parser_(std::move(head)),
        limit_(limit),
        timeout_(timeout) {
    // The parser is moved from a string body to a buffer body, which Beast permits only while no
    // body bytes have been parsed; the caller must therefore have read no further than the header.
    parser_.body_limit(boost::none);  // counted here, against a limit the handler may change
    length_ = parser_.content_length() ? std::optional<std::uint64_t>(*parser_.content_length())
                                       : std::nullopt;
    // Already true for a request without a body, so the first read() returns nullopt without
    // touching the socket.
    done_ = parser_.is_done();
  }

  Awaitable<std::optional<std::string>> read() override {
    // buffer_ points into the session's coroutine frame, and after the handler returned the
    // session uses connection and buffer again. A handler that kept the reader must not take bytes
    // from the next request.
    if (closed_) throw std::logic_error("request body read after the handler returned");
    // A failure is permanent: further reads throw the same error with the same status instead of
    // resuming in the middle of a broken body.
    if (failed_) throw Error(failure_, failure_status_);
    // A declared length is checked before reading: with a limit of 10 and Content-Length 11 the
    // 413 comes at once. The test is repeated on each call because the handler may have changed
    // the limit in between.
    if (length_ && *length_ > limit_) fail(413, "Request body too large");
    while (!done_) {
      std::string piece(kPiece, '\0');
      auto& body = parser_.get().body();
      body.data = piece.data();
      body.size = piece.size();
      error_code ec;
      conn_->stream.expires_after(timeout_);
      co_await http::async_read_some(conn_->stream, *buffer_, parser_, ec_token(ec));
      conn_->stream.expires_never();
      // need_buffer says that the piece is full while the body goes on. It is the normal result
      // for a large body, not a failure.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) throw async::Cancelled();
        fail(400, "Request body could not be read: " + ec.message());
      }
      // After the read, body.size holds the space left over, not the bytes received. If 64536 of
      // 65536 bytes are still free, the piece shrinks to 1000.
      piece.resize(piece.size() - body.size);
      received_ += piece.size();
      // Catches chunked bodies, which declare no length: the running total decides, and the piece
      // that crosses the limit is not handed out.
      if (received_ > limit_) fail(413, "Request body too large");
      done_ = parser_.is_done();
      // A read can consume nothing but chunk framing; the loop then reads on, so a caller never
      // gets an empty piece and nullopt alone marks the end.
      if (!piece.empty()) co_return piece;
    }
    co_return std::nullopt;
  }

  std::optional<std::uint64_t> content_length() const override { return length_; }
  std::uint64_t limit() const override { return limit_; }
  void set_limit(std::uint64_t max_bytes) override { limit_ = max_bytes; }
  std::uint64_t bytes_read() const override { return received_; }
  bool done() const override { return done_; }

  // The handler returned: no more reads.
  void close() { closed_ = true; }
  bool failed() const { return failed_; }

 private:
  static constexpr size_t kPiece = 64 * 1024;

  // Records the failure before throwing, so that run_streamed sees failed() and ends the
  // connection even when the handler swallowed the exception.
  [[noreturn]] void fail(int status, std::string detail) {
    failed_ = true;
    failure_status_ = status;
    failure_ = std::move(detail);
    throw Error(failure_, failure_status_);
  }

  std::shared_ptr<Connection> conn_;
  beast::flat_buffer* buffer_;
  http::request_parser<http::buffer_body> parser_;
  std::uint64_t limit_;
  std::chrono::seconds timeout_;
  std::optional<std::uint64_t> length_;
  std::uint64_t received_ = 0;
  bool done_ = false;
  bool closed_ = false;
  bool failed_ = false;
  int failure_status_ = 0;
  std::string failure_;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(async::Executor executor, Router r, ServerOptions o)
      : ex(std::move(executor)), router(std::move(r)), options(std::move(o)), acceptor(ex) {}

  // Must stay declared before `acceptor`, which the constructor builds from this member; members
  // are initialised in the order of declaration.
  async::Executor ex;
  Router router;
  ServerOptions options;
  tcp::acceptor acceptor;
  uint16_t bound_port = 0;
  bool started = false;
  bool stopping = false;
  bool accepting = false;
  uint64_t next_connection = 0;
  uint64_t next_websocket = 0;
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> connections;
  async::detail::WaitList changed;  // woken when a session or the accept loop ends

  std::chrono::seconds write_timeout() const {
    return std::max(options.idle_timeout, kMinWriteTimeout);
  }

  void spawn_session(tcp::socket socket) {
    auto conn = std::make_shared<Connection>(std::move(socket), ++next_connection);
    error_code ec;
    auto endpoint = conn->stream.socket().remote_endpoint(ec);
    if (!ec) conn->remote_address = endpoint.address().to_string();
    // Entered in the table before the session starts, so stop() can find it from the beginning.
    // The completion handler below removes the entry and wakes stop(), whichever way the session
    // ended.
    connections.emplace(conn->id, conn);
    auto self = shared_from_this();
    asio::co_spawn(ex, run_session(self, conn),
                   asio::bind_cancellation_slot(
                       conn->cancel.slot(), [self, conn](std::exception_ptr e) mutable {
                         if (e && !async::is_cancelled(e)) {
                           try {
                             std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                             log::warning("HTTP session ended with an error: {}", ex.what());
                           } catch (...) {
                           }
                         }
                         self->connections.erase(conn->id);
                         self->changed.notify_all();
                         // The coroutine frame still refers to the cancellation signal inside
                         // the connection until this handler returns: release it later.
                         asio::post(self->ex, [conn = std::move(conn)] {});
                       }));
  }

  static Awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await self->acceptor.async_accept(ec_token(ec));
      // Tested before `ec`, because stop() closes the acceptor and so makes the pending accept
      // fail; a socket accepted at that same moment is closed rather than served.
      if (self->stopping) {
        close_socket(socket);
        co_return;
      }
      if (ec) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
        log::warning("accept failed: {}", ec.message());
        // Out of descriptors and the like: give the system a moment instead of spinning.
        asio::steady_timer pause(self->ex, std::chrono::milliseconds(50));
        co_await pause.async_wait(ec_token(ec));
        continue;
      }
      // Streamed replies and WebSocket frames are small writes: don't let Nagle hold them back.
      error_code nodelay_ec;
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      self->spawn_session(std::move(socket));
    }
  }

  // Answers a request that cannot be read (too large, malformed) and ends the connection.
  static Awaitable<void> refuse(std::shared_ptr<Connection> conn, unsigned version, int status,
                                std::string detail) {
    auto msg = to_message(HttpResponse::error(status, detail), version, false);
    error_code ec;
    // Five seconds for the client to take the answer; drain() then sets a fresh limit of its own.
    conn->stream.expires_after(kDrainTime * 5);
    co_await http::async_write(conn->stream, msg, ec_token(ec));
    if (ec) co_return;
    co_await drain(conn);
  }

  // Ends our side of the connection and reads (and drops) a bounded amount of what the client is
  // still sending, so that closing does not reset the connection before the answer was read.
  static Awaitable<void> drain(std::shared_ptr<Connection> conn) {
    error_code ec;
    // Closing just the sending side lets the client see the end of the answer while we go on
    // reading. The time limit is set once for the whole loop, not per read, so a client that
    // trickles bytes cannot prolong it beyond kDrainTime.
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16 * 1024> scratch;
    size_t drained = 0;
    conn->stream.expires_after(kDrainTime);
    while (drained < kDrainLimit) {
      size_t n = co_await conn->stream.async_read_some(asio::buffer(scratch), ec_token(ec));
      if (ec) break;
      drained += n;
    }
  }

  // Maps a read error to the answer the client gets; false when the connection just ends.
  static Awaitable<void> on_read_error(std::shared_ptr<Connection> conn, error_code ec,
                                       unsigned version) {
    switch (read_error_status(ec)) {
      case 413:
        co_await refuse(conn, version, 413, "Request body too large");
        break;
      case 431:
        co_await refuse(conn, version, 431, "Request header fields too large");
        break;
      case 400:
        co_await refuse(conn, version, 400, "Bad Request");
        break;
      default:
        break;
    }
  }

  // Returns whether the response went out completely. A streamed one has its status and headers on
  // the wire before the producer runs, so a later failure cannot change the status; it shows as a
  // body without its final chunk.
  static Awaitable<bool> write_response(std::shared_ptr<Impl> self,
                                        std::shared_ptr<Connection> conn, HttpResponse res,
                                        unsigned version, bool keep_alive) {
    error_code ec;
    if (!res.stream) {
      auto msg = to_message(std::move(res), version, keep_alive);
      conn->stream.expires_after(self->write_timeout());
      co_await http::async_write(conn->stream, msg, ec_token(ec));
      conn->stream.expires_never();
      co_return !ec;
    }

    http::response<http::empty_body> head;
    head.version(version);
    head.result(checked_status(res.status));
    copy_headers(res, head);
    head.keep_alive(keep_alive);
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer{head};
    conn->stream.expires_after(self->write_timeout());
    co_await http::async_write_header(conn->stream, serializer, ec_token(ec));
    conn->stream.expires_never();
    if (ec) co_return false;

    auto writer = std::make_shared<ChunkWriter>(conn, self->write_timeout());
    auto produce = std::move(res.stream);
    // A coroutine may not co_await inside a catch block, so the failure is carried out in this
    // flag and the writer is sealed afterwards.
    bool completed = true;
    try {
      co_await produce(writer);
    } catch (const std::exception& e) {
      if (async::is_cancelled(e)) throw;
      // A writer still open means the producer itself failed, which deserves a warning; a closed
      // one means that a write failed first, usually because the client left.
      if (writer->open())
        log::warning("streamed response failed: {}", e.what());
      else
        log::debug("streamed response ended early: {}", e.what());
      completed = false;
    }
    bool still_open = co_await writer->seal();
    if (!completed || !still_open) co_return false;  // the client sees a cut body
    conn->stream.expires_after(self->write_timeout());
    co_await asio::async_write(conn->stream, http::make_chunk_last(), ec_token(ec));
    conn->stream.expires_never();
    co_return !ec;
  }

  static Awaitable<void> run_websocket(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn,
                                       http::request<http::string_body> msg, HttpRequest req,
                                       WebSocketHandler handler) {
    auto ws = std::make_shared<ServerWebSocket>(std::move(conn->stream),
                                                "ws-" + std::to_string(++self->next_websocket),
                                                self->options.body_limit);
    // Set before the handshake is awaited: conn->stream has been moved from, so from here on a
    // stop or forced close can reach the socket only through `ws`.
    conn->ws = ws;
    error_code ec;
    co_await ws->accept(std::move(msg), ec);
    if (ec) {
      log::debug("WebSocket handshake failed: {}", ec.message());
      ws->force_close();
      co_return;
    }
    ws->start_writer(self->ex);
    // A stop that came while the request was still being read found no WebSocket to close, so this
    // makes up for it; if it was closed already, the call does nothing.
    if (self->stopping) ws->close();
    std::string path = req.path;
    try {
      co_await handler(ws, std::move(req));
    } catch (const std::exception& e) {
      if (!async::is_cancelled(e))
        log::error("WebSocket handler for {} failed: {}", path, e.what());
    } catch (...) {
      log::error("WebSocket handler for {} failed", path);
    }
    // After a cancellation the next co_await would throw at once. Resetting the state lets
    // finish() still end and join the writer.
    co_await asio::this_coro::reset_cancellation_state();
    co_await ws->finish();
  }

  static Awaitable<void> continue_if_expected(std::shared_ptr<Connection> conn,
                                              const http::request_header<>& head, error_code& ec) {
    // Such a client holds its body back until it sees the 100 response, so this has to run before
    // the body is read. Without the header `ec` is left untouched, which is why callers pass it in
    // cleared.
    if (!util::iequals(head[http::field::expect], "100-continue")) co_return;
    http::response<http::empty_body> go_on{http::status::continue_, head.version()};
    co_await http::async_write(conn->stream, go_on, ec_token(ec));
  }

  // A request to a streamed route: admitted on its head, then the handler reads the body from
  // the connection. A body the handler left unread ends the connection after the answer.
  // Returns whether the connection can carry another request.
  static Awaitable<bool> run_streamed(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn,
                                      beast::flat_buffer& buffer,
                                      http::request_parser<http::string_body>& parser,
                                      HttpRequest req, std::uint64_t limit) {
    const ServerOptions& options = self->options;
    // Version and keep-alive are taken now because the parser is moved into StreamedBody further
    // down.
    unsigned version = parser.get().version();
    bool keep_alive = parser.get().keep_alive();
    error_code ec;
    if (options.admit) {
      if (std::optional<HttpResponse> refused = options.admit(req, false)) {
        bool unread = !parser.is_done();
        // Unread body bytes would be parsed as the start of the next request, so the connection is
        // kept only when the request was complete with its head.
        bool keep = keep_alive && !unread && !self->stopping;
        bool written = co_await write_response(self, conn, std::move(*refused), version, keep);
        if (written && unread) co_await drain(conn);
        co_return written&& keep;
      }
    }
    if (!parser.is_done()) {
      co_await continue_if_expected(conn, parser.get(), ec);
      if (ec) co_return false;
    }
    auto body = std::make_shared<StreamedBody>(conn, buffer, parser, limit, options.idle_timeout);
    req.body_stream = body;
    HttpResponse res = co_await self->router.dispatch(std::move(req));
    // Done before the response is written, so a streamed response cannot read the request body
    // from its producer: a read() there throws. The handler has to consume what it needs before it
    // returns.
    body->close();
    bool complete = body->done() && !body->failed();
    keep_alive = keep_alive && complete && !self->stopping;
    bool written = co_await write_response(self, conn, std::move(res), version, keep_alive);
    if (!written) co_return false;
    if (!complete) {
      co_await drain(conn);
      co_return false;
    }
    co_return keep_alive;
  }

  static Awaitable<void> run_session(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn) {
    // Lives outside the loop because a read may take in more than one request; the surplus stays
    // here for the next round. The parser, in contrast, serves a single message and is made anew
    // each time.
    beast::flat_buffer buffer;
    const ServerOptions& options = self->options;
    for (;;) {
      if (self->stopping) break;
      // Stays true until the whole header has been read, so close_idle() also closes a connection
      // whose header has arrived in part.
      conn->idle = true;
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);  // the route decides: checked once the head is read
      error_code ec;
      conn->stream.expires_after(options.idle_timeout);
      co_await http::async_read_header(conn->stream, buffer, parser, ec_token(ec));
      conn->idle = false;
      if (ec) {
        // No version has been parsed reliably at this point, so the answer is sent as HTTP/1.1.
        co_await on_read_error(conn, ec, 11);
        break;
      }
      unsigned version = parser.get().version();
      bool upgrade = websocket::is_upgrade(parser.get());
      if (!upgrade) {
        HttpRequest head = make_request_head(parser.get(), conn->remote_address);
        if (std::optional<std::uint64_t> limit = self->router.stream_body_limit(head)) {
          bool again = co_await run_streamed(self, conn, buffer, parser, std::move(head), *limit);
          conn->stream.expires_never();
          if (!again) {
            conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            break;
          }
          continue;
        }
      }
      // A declared length above the limit is refused before the body is read and before a waiting
      // client is told to continue. The parser's own limit, set next, takes care of chunked
      // bodies, whose size shows only while reading.
      if (parser.content_length() && *parser.content_length() > options.body_limit) {
        co_await on_read_error(conn, http::error::body_limit, version);
        break;
      }
      parser.body_limit(options.body_limit);
      if (!parser.is_done()) {
        co_await continue_if_expected(conn, parser.get(), ec);
        if (ec) break;
        conn->stream.expires_after(options.idle_timeout);
        co_await http::async_read(conn->stream, buffer, parser, ec_token(ec));
        if (ec) {
          co_await on_read_error(conn, ec, version);
          break;
        }
      }
      conn->stream.expires_never();

      http::request<http::string_body> msg = parser.release();
      bool keep_alive = msg.keep_alive();
      HttpRequest req = make_request(msg, conn->remote_address);

      if (options.admit) {
        if (std::optional<HttpResponse> refused = options.admit(req, upgrade)) {
          bool keep = keep_alive && !upgrade && !self->stopping;
          bool written = co_await write_response(self, conn, std::move(*refused), version, keep);
          if (!written || !keep) {
            conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            break;
          }
          continue;
        }
      }

      if (upgrade) {
        // An upgrade request without a matching WebSocket route falls through to dispatch() and is
        // answered like an ordinary request.
        if (const WebSocketHandler* found = self->router.find_websocket(req)) {
          WebSocketHandler handler = *found;
          co_await run_websocket(self, conn, std::move(msg), std::move(req), std::move(handler));
          // Skips close_socket() below because the socket has moved into the WebSocket, which
          // run_websocket closes itself.
          co_return;
        }
      }

      HttpResponse res = co_await self->router.dispatch(std::move(req));
      // Read again after the handler ran, since stop() may have been called meanwhile; the client
      // then learns from the response that the connection ends.
      keep_alive = keep_alive && !self->stopping;
      bool written = co_await write_response(self, conn, std::move(res), version, keep_alive);
      if (!written) break;
      if (!keep_alive) {
        conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        break;
      }
    }
    close_socket(conn->stream.socket());
  }

  // The gentle half of stop(): WebSockets send what is queued and a close frame, and waiting
  // connections are closed. A connection busy with a request is left alone and leaves its loop
  // once it sees `stopping`.
  void close_idle() {
    for (auto& [id, conn] : connections) {
      if (conn->ws)
        conn->ws->close();
      else if (conn->idle)
        conn->close_transport();
    }
  }

  void force_close_all() {
    // Works on a copy because a session that ends erases its entry from the table, which would
    // invalidate the iterator; the copied pointers also keep the connections alive meanwhile.
    std::vector<std::shared_ptr<Connection>> all;
    for (auto& [id, conn] : connections) all.push_back(conn);
    for (auto& conn : all) conn->force_close();
  }
};

HttpServer::HttpServer(async::Executor ex, Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(router), std::move(options))) {}

HttpServer::~HttpServer() {
  // stop() is the orderly way; this only makes sure nothing keeps running on our behalf.
  if (!impl_->started || (impl_->stopping && impl_->connections.empty())) return;
  // A destructor cannot wait for coroutines. The accept loop and the sessions hold their own
  // shared_ptr to Impl, so they can still wind down on the executor after this object is gone.
  impl_->stopping = true;
  error_code ec;
  impl_->acceptor.close(ec);
  impl_->force_close_all();
}

void HttpServer::start() {
  auto& impl = *impl_;
  if (impl.started) throw std::logic_error("HttpServer::start() called twice");
  std::string host = impl.options.host.empty() || impl.options.host == "localhost"
                         ? std::string("127.0.0.1")
                         : impl.options.host;
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "cannot listen on '" + impl.options.host + "'");
  tcp::endpoint endpoint(address, impl.options.port);
  // Captures `ec` by reference and closes the acceptor with a separate error code, so the original
  // cause is still there for the exception. As `started` is set only after listen() succeeded,
  // start() may be called again after a failure.
  auto fail = [&](const char* what) {
    error_code ignored;
    impl.acceptor.close(ignored);
    throw std::system_error(
        std::error_code(ec.value(), std::system_category()),
        std::string(what) + " " + host + ":" + std::to_string(impl.options.port));
  };
  impl.acceptor.open(endpoint.protocol(), ec);
  if (ec) fail("cannot open a socket for");
  impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl.acceptor.bind(endpoint, ec);
  if (ec) fail("cannot bind");
  impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail("cannot listen on");
  // Asked from the socket rather than copied from the options, because port 0 lets the system
  // choose a free one.
  impl.bound_port = impl.acceptor.local_endpoint().port();
  impl.started = true;
  // Set before the loop is spawned, so a stop() that follows immediately waits for it.
  impl.accepting = true;
  auto self = impl_;
  asio::co_spawn(impl.ex, Impl::accept_loop(self), [self](std::exception_ptr e) {
    if (e && !async::is_cancelled(e)) log::error("HTTP accept loop failed");
    self->accepting = false;
    self->changed.notify_all();
  });
}

uint16_t HttpServer::port() const { return impl_->bound_port; }

const std::string& HttpServer::host() const { return impl_->options.host; }

async::Awaitable<void> HttpServer::stop() {
  // The local copy keeps Impl alive should the HttpServer be destroyed while this coroutine is
  // waiting.
  auto impl = impl_;
  impl->stopping = true;
  error_code ec;
  impl->acceptor.close(ec);
  impl->close_idle();
  async::TimeSource& clock = *impl->options.clock;
  auto deadline = clock.now() + impl->options.stop_grace;
  // A wake-up means that one session or the accept loop ended, not that all did, so the table is
  // checked again each time. Time comes from the clock in the options, and the deadline stays
  // fixed however many sessions end.
  while (!impl->connections.empty() && clock.now() < deadline) {
    bool notified = co_await impl->changed.wait(deadline, clock);
    (void)notified;
  }
  if (!impl->connections.empty()) {
    log::warning("HTTP server stop: closing {} connection(s) still busy after {} s",
                 impl->connections.size(), impl->options.stop_grace.count());
    impl->force_close_all();
  }
  // No time limit here: cancelled sessions still have to unwind. When this returns, the table is
  // empty and the accept loop is over.
  while (!impl->connections.empty() || impl->accepting) {
    bool notified = co_await impl->changed.wait();
    (void)notified;
  }
}

ReadRequests read_requests(std::string_view bytes, const ServerOptions& options, size_t read_size) {
  ReadRequests out;
  // A read_size of 0 means everything in one read; the added 1 keeps the chunk size above zero for
  // empty input too.
  MemoryReadStream stream(bytes, read_size == 0 ? bytes.size() + 1 : read_size);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    set_limits(parser, options);
    error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (!ec && !parser.is_done()) http::read(stream, buffer, parser, ec);
    if (ec) {
      // Input that ends cleanly or in the middle of a request gives 0; a malformed request gives
      // 400. Requests read before it stay in the result.
      out.refused_status = read_error_status(ec);
      return out;
    }
    http::request<http::string_body> msg = parser.release();
    out.requests.push_back(make_request(msg, "127.0.0.1"));
    out.upgrades.push_back(websocket::is_upgrade(msg));
    // What follows an upgrade is WebSocket frames, not HTTP, and after a request without
    // keep-alive a connection carries no further one.
    if (!msg.keep_alive() || out.upgrades.back()) return out;
  }
}

std::vector<std::string> read_websocket_messages(std::string_view handshake,
                                                 std::string_view frames,
                                                 const ServerOptions& options, size_t read_size) {
  std::vector<std::string> messages;
  asio::io_context ctx;
  std::string input(handshake);
  input.append(frames);
  beast::test::stream client_side(ctx, input);
  beast::test::stream peer(ctx);
  // accept() writes its handshake response, which needs a connected peer to go to. The remote end
  // is closed afterwards so that reading past the input ends with an error instead of waiting
  // forever for more bytes.
  client_side.connect(peer);
  client_side.close_remote();  // the client sends nothing after `frames`
  if (read_size) client_side.read_size(read_size);
  websocket::stream<beast::test::stream&> ws(client_side);
  ws.read_message_max(options.body_limit);
  error_code ec;
  ws.accept(ec);
  if (ec) return messages;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.consume(buffer.size());
    ws.read(buffer, ec);
    // The end of the input, a close frame, a broken frame and a message above the limit all stop
    // here; the messages collected so far are returned.
    if (ec) break;
    if (!ws.got_text()) continue;  // binary frames are not part of our protocols
    std::string text = beast::buffers_to_string(buffer.data());
    if (!util::utf8_valid(text)) break;  // the connection closes (see ServerWebSocket::receive)
    messages.push_back(std::move(text));
  }
  return messages;
}

}  // namespace corvane::net
