// The `corvane web` process as a whole, against a model on loopback that answers at once:
//   - exec to the first answered GET /api/status (wall time per start) and resident memory once
//     it serves and sits idle;
//   - GET /api/status requests per second over one keep-alive connection;
//   - N concurrent WebSocket sessions (1,000 by default; CORVANE_BENCH_WS_SESSIONS changes it),
//     each sending one message and reading its streamed answer: lost and crossed answers, p50 and
//     p99 latency from send to "response_end", and resident memory per open connection. It runs
//     twice: with the home on disk, where every turn waits for its session file to reach the
//     disk, and under /dev/shm, where fsync costs nothing, so the second figure is the program's
//     own overhead.
// The model echoes a token of the message it was asked about, so an answer that reached the
// wrong session is seen. CORVANE_BENCH_BINARY names another build of the program to measure.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/json/json.hpp"
#include "corvane/net/http_server.hpp"
#include "support/raw_http.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace net = corvane::net;
namespace async = corvane::async;
namespace json = corvane::json;
using Clock = std::chrono::steady_clock;
using async::Awaitable;

// An unset variable and an empty one both fall back to the path built in as CORVANE_BINARY.
std::string binary() {
  const char* other = std::getenv("CORVANE_BENCH_BINARY");
  return other && *other ? other : CORVANE_BINARY;
}

// The text of the SSE chunk or the completion the fake model answers with.
std::string completion(const std::string& text, bool stream) {
  json::Object message{{"role", "assistant"}, {"content", text}};
  if (!stream) {
    json::Object choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
    json::Object usage{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
    json::Object body{{"id", "cmpl-bench"},
                      {"object", "chat.completion"},
                      {"model", "fake-model"},
                      {"choices", json::Array{choice}},
                      {"usage", usage}};
    return json::dump_compact(body);
  }
  json::Object delta{{"role", "assistant"}, {"content", text}};
  json::Object choice{{"index", 0}, {"delta", delta}, {"finish_reason", "stop"}};
  json::Object chunk{{"id", "cmpl-bench"},
                     {"object", "chat.completion.chunk"},
                     {"model", "fake-model"},
                     {"choices", json::Array{choice}}};
  return "data: " + json::dump_compact(chunk) + "\n\ndata: [DONE]\n\n";
}

// A chat-completions endpoint that answers at once with "echo <token>", the token being the last
// "msg-<digits>" in the request's last message.
class EchoModel {
 public:
  // The work guard keeps io_.run() from returning while no request is pending. The route is
  // registered before the router is moved into the server, and the handler runs on thread_, the
  // one thread that runs io_.
  EchoModel() : work_(io_.get_executor()) {
    net::Router router;
    auto answer = [](net::HttpRequest req) -> Awaitable<net::HttpResponse> {
      json::Value body = json::parse(req.body);
      const json::Array& messages = body.at("messages").as_array();
      // The search runs over the JSON text of the whole last message, so it does not matter
      // whether the content is a plain string or nested parts.
      std::string last = json::dump_compact(messages.back());
      static const std::regex token("msg-[0-9]+");
      std::string text = "untitled";
      // Each match overwrites the one before, so the last token wins: "msg-1 then msg-7" gives
      // "echo msg-7". A message without a token is answered with "untitled".
      for (std::sregex_iterator it(last.begin(), last.end(), token), end; it != end; ++it)
        text = "echo " + it->str();
      // A missing or non-boolean "stream" counts as false and gets the plain JSON answer.
      const json::Value* stream = body.as_object().if_contains("stream");
      bool streamed = stream && stream->is_bool() && stream->as_bool();
      net::HttpResponse res;
      res.body = completion(text, streamed);
      res.headers.set("Content-Type", streamed ? "text/event-stream" : "application/json");
      co_return res;
    };
    router.post("/v1/chat/completions", answer);
    server_ = std::make_unique<net::HttpServer>(io_.get_executor(), std::move(router));
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread has to be joined before the members go, since destroying a joinable std::thread
  // terminates the program, and run() uses io_ until it returns.
  ~EchoModel() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return server_->port(); }

 private:
  // Declared first and so destroyed last: the guard and the server both hold its executor.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<net::HttpServer> server_;
  std::thread thread_;
};

// Binding to port 0 makes the kernel choose a port, which getsockname reads back. The socket is
// closed again so that the child process can bind the number itself.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Resident memory in kB, read from the VmRSS line of /proc. The first word of each line is the
// key, and the rest of a line that does not match is discarded. The result is 0 when the file
// cannot be opened, as for a process that is gone, or has no such line.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

// One blocking HTTP/1.1 connection to 127.0.0.1.
class BlockingClient {
 public:
  explicit BlockingClient(uint16_t port) : port_(port) {}
  ~BlockingClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      // Resetting the descriptor keeps the destructor from closing the same number twice.
      fd_ = -1;
      return false;
    }
    // Turns off Nagle's algorithm, so that small requests are not held back and the delay counted
    // as server latency.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  // GET `path` on the open connection; the status, 0 when the connection failed.
  int get(const std::string& path) {
    std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return;
    // otherwise SIGPIPE would end the benchmark.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return 0;
    for (;;) {
      size_t head_end = buf_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t at = buf_.find("Content-Length: ");
        // The name with its colon and space is 16 characters long, so the digits start at at + 16.
        // A header that is absent (npos) or found only past the head gives length 0.
        size_t length = at < head_end ? std::stoul(buf_.substr(at + 16)) : 0;
        // The 4 is the blank line's "\r\n\r\n". With head_end 80 and a length of 20, the response
        // is complete at 104 bytes; until then the loop keeps receiving.
        if (buf_.size() >= head_end + 4 + length) {
          // In "HTTP/1.1 200 OK" the status code starts at offset 9.
          int status = std::stoi(buf_.substr(9, 3));
          buf_.erase(0, head_end + 4 + length);
          return status;
        }
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  uint16_t port_;
  int fd_ = -1;
  // Bytes received but not yet consumed. It outlives a call, so anything read past one response is
  // kept for the next.
  std::string buf_;
};

// `corvane web` on a free port in a temporary HOME, with the echo model as its provider.
class WebProcess {
 public:
  // Prepares the home directory and picks the port, but starts nothing. When /dev/shm is not a
  // directory, an in_memory request falls back to the temporary directory.
  WebProcess(uint16_t model_port, const std::string& name, bool in_memory = false) {
    std::error_code ec;
    fs::path base = in_memory && fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                                  : fs::temp_directory_path();
    // The process id keeps parallel benchmark runs apart. Within one run the same name gives the
    // same directory, so it is emptied first and each start sees a fresh home.
    root_ = base / ("corvane-bench-web-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / ".corvane");
    // The raw strings break off inside JSON strings, and the next one supplies the closing quote
    // after the inserted path or port. The temporary stream closes at the end of the statement, so
    // the file is written before start() can run.
    std::ofstream(root_ / ".corvane" / "config.json")
        << R"({"agents": {"defaults": {"provider": "custom", "model": "fake-model", "workspace": ")"
        << (root_ / "ws").string()
        << R"("}}, "providers": {"custom": {"apiKey": "k", "apiBase": "http://127.0.0.1:)"
        << model_port << R"(/v1"}}})";
    port_ = free_port();
  }
  // stop() waits for the child to exit, so the directory is removed only when the process no
  // longer uses it.
  ~WebProcess() {
    stop();
    fs::remove_all(root_);
  }

  // Starts the program; returns the time from exec to the first 200 of GET /api/status.
  std::optional<double> start() {
    std::string port = std::to_string(port_);
    std::vector<std::string> args = {binary(), "web", "--port", port};
    // This is the child's whole environment; nothing is inherited from the benchmark. HOME is what
    // leads it to the prepared configuration.
    std::vector<std::string> env = {"HOME=" + root_.string(), "PATH=/usr/bin:/bin", "TERM=dumb"};
    // These pointers refer into the strings of args and env, which must stay unchanged until
    // posix_spawn returns. Both arrays end with a null pointer, as exec requires.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    auto t0 = Clock::now();
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    // Each attempt opens a new connection, since one made before the server listens is refused.
    // The 200 microsecond pause limits how coarse the measured time is. After ten seconds the
    // start counts as failed, and the child is left for stop() to end.
    while (Clock::now() - t0 < std::chrono::seconds(10)) {
      BlockingClient client(port_);
      if (client.connect() && client.get("/api/status") == 200)
        return std::chrono::duration<double>(Clock::now() - t0).count();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
  }

  // Can be called repeatedly: pid_ is -1 before a start and after a stop, and the call then does
  // nothing. waitpid also reaps the child, so no zombie is left between iterations.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }

 private:
  fs::path root_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

void BM_WebExecToStatus(benchmark::State& state) {
  EchoModel model;
  std::vector<long> idle_kb;
  for (auto _ : state) {
    WebProcess web(model.port(), "start");
    std::optional<double> took = web.start();
    if (!took) {
      state.SkipWithError("corvane web did not answer /api/status");
      break;
    }
    // The reported time is the one start() measured, so the settling pause and the shutdown below
    // do not count.
    state.SetIterationTime(*took);
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // settled and idle
    idle_kb.push_back(rss_kb(web.pid()));
    web.stop();
    state.ResumeTiming();
  }
  // A failure in the first iteration leaves no samples, and the median below would index an empty
  // vector.
  if (idle_kb.empty()) return;
  std::sort(idle_kb.begin(), idle_kb.end());
  // The median, taking the upper of the two middle values for an even count: of 20 samples, index
  // 10, the 11th smallest.
  state.counters["idle_rss_MB"] = static_cast<double>(idle_kb[idle_kb.size() / 2]) / 1024.0;
}
BENCHMARK(BM_WebExecToStatus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Process start and connection happen before the loop, so an iteration is one request and its
// response on a warm connection.
void BM_WebStatusKeepAlive(benchmark::State& state) {
  EchoModel model;
  WebProcess web(model.port(), "status");
  if (!web.start()) {
    state.SkipWithError("corvane web did not start");
    return;
  }
  BlockingClient client(web.port());
  if (!client.connect()) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (auto _ : state) {
    if (client.get("/api/status") != 200) {
      state.SkipWithError("GET /api/status failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WebStatusKeepAlive)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The defaults describe a session that never got its answer. crossed is set only together with
// answered, so no session counts as both lost and crossed.
struct SessionResult {
  bool answered = false;
  bool crossed = false;
  double latency_ms = 0;
};

// One browser session: connect, wait for "connected", wait for the start signal, send one
// message and read frames until "response_end".
Awaitable<void> browser_session(uint16_t port, int index, SessionResult* out, int* connected,
                                async::OneShot<bool> go) {
  using corvane::testing::RawClient;
  try {
    RawClient ws = co_await RawClient::connect(port);
    char key[32];
    // Zero-padded to twelve digits: index 7 gives "web:000000000007", a separate session for each
    // index.
    std::snprintf(key, sizeof key, "web:%012d", index);
    std::string target = std::string("/ws/chat?session_id=") + key;
    co_await ws.ws_handshake(target);
    for (;;) {
      corvane::testing::WsFrame f = co_await ws.ws_read();
      if (json::parse(f.payload).at("type") == "connected") break;
    }
    ++*connected;
    // All sessions hold here until the caller has measured the open, idle connections; then they
    // send together.
    bool started = co_await go.wait();
    (void)started;
    std::string token = "msg-" + std::to_string(index);
    json::Object message{{"type", "message"}, {"content", "please answer " + token}};
    std::string text = json::dump_compact(message);
    auto t0 = Clock::now();
    co_await ws.ws_send(text);
    std::string streamed;
    for (;;) {
      corvane::testing::WsFrame f = co_await ws.ws_read();
      // Opcode 1 is a text frame. Any other kind ends the session without an answer, so it counts
      // as lost.
      if (f.opcode != 1) break;
      json::Value frame = json::parse(f.payload);
      std::string type(frame.at("type").as_string());
      if (type == "response_delta") streamed += frame.at("content").as_string();
      if (type != "response_end") continue;
      out->latency_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::string content(frame.at("content").as_string());
      out->answered = true;
      // The final content must be this session's own echo, "echo msg-7" for index 7, and the
      // deltas joined must equal it. An incomplete stream therefore counts here too.
      out->crossed = content != "echo " + token || streamed != content;
      break;
    }
    ws.close();
  } catch (const std::exception&) {
  }
}

void BM_WebSocketSessions(benchmark::State& state) {
  int sessions = 1000;
  if (const char* n = std::getenv("CORVANE_BENCH_WS_SESSIONS")) sessions = std::atoi(n);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Every session takes a descriptor here and another in the server, so the soft limit is raised
  // to the hard one. This has to come before the process is spawned.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // the child inherits it

  EchoModel model;
  for (auto _ : state) {
    WebProcess web(model.port(), "ws", state.range(0) == 1);
    if (!web.start()) {
      state.SkipWithError("corvane web did not start");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long idle = rss_kb(web.pid());
    asio::io_context io;
    // Sized once up front, because each coroutine keeps a pointer to its element and a
    // reallocation would leave it dangling.
    std::vector<SessionResult> results(static_cast<size_t>(sessions));
    int connected = 0;
    async::OneShot<bool> go;
    std::vector<async::Task<void>> tasks;
    for (int i = 0; i < sessions; ++i)
      tasks.push_back(async::Task<void>::spawn(
          io.get_executor(),
          browser_session(web.port(), i, &results[static_cast<size_t>(i)], &connected, go)));
    // One 60-second budget covers both connecting and answering.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (connected < sessions && Clock::now() < deadline)
      io.run_for(std::chrono::milliseconds(10));
    // Sampled before the start signal, so it shows the cost of open connections without that of
    // running turns.
    long with_connections = rss_kb(web.pid());
    go.set_value(true);
    auto t0 = Clock::now();
    while (Clock::now() < deadline &&
           std::any_of(tasks.begin(), tasks.end(), [](const auto& t) { return !t.done(); }))
      io.run_for(std::chrono::milliseconds(10));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    // Sessions still waiting are cancelled, and the loop runs a little longer so they can unwind
    // while the results and the counter they point to still exist.
    for (auto& t : tasks) t.cancel();
    io.run_for(std::chrono::milliseconds(200));

    std::vector<double> latencies;
    int lost = 0, crossed = 0;
    for (const auto& r : results) {
      if (!r.answered) ++lost;
      if (r.crossed) ++crossed;
      if (r.answered) latencies.push_back(r.latency_ms);
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
      // With 1,000 latencies, p50 is index 500 and p99 index 990. The minimum keeps the index
      // inside the vector, and without any answers the figure is 0.
      return latencies.empty() ? 0.0
                               : latencies[std::min(latencies.size() - 1,
                                                    static_cast<size_t>(p * latencies.size()))];
    };
    state.counters["sessions"] = sessions;
    state.counters["connected"] = connected;
    state.counters["lost"] = lost;
    state.counters["crossed"] = crossed;
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["idle_rss_MB"] = static_cast<double>(idle) / 1024.0;
    // Growth over the idle process, shared among the connections: from 20,000 kB to 60,000 kB with
    // 1,000 connected gives 40.
    state.counters["KB_per_connection"] =
        connected ? static_cast<double>(with_connections - idle) / connected : 0.0;
  }
}
// Argument 0 puts the home on disk and 1 under /dev/shm. One iteration is enough, since it already
// holds a whole batch of sessions.
BENCHMARK(BM_WebSocketSessions)
    ->ArgName("in_memory")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
