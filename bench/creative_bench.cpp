// Creative services: our own cost of an image generation round trip against an instant local
// service, and the memory a 10 MB generated song takes on its way to disk (decoded straight into
// the attachment's file, and for comparison through an in-memory result).
//
// The service side is a bare socket that answers every request with one response prepared
// before measuring, so the figures are the client's: request building, HTTP, JSON, Base64 or
// hexadecimal decoding, the type check and (for the tool) storing the attachment.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "corvane/agent/attachment_registrar.hpp"
#include "corvane/creative/image_tool.hpp"
#include "corvane/creative/music_generation.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/records/attachment_store.hpp"
#include "corvane/tools/registry.hpp"
#include "corvane/util/encoding.hpp"
#include "support/media_samples.hpp"

// Heap accounting: every allocation made through operator new is counted, so the peak above a
// baseline shows how many copies of a large body were alive at once.
namespace {
std::atomic<long long> g_current{0};
std::atomic<long long> g_peak{0};
constexpr size_t kHeader = 16;

void* counted_alloc(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  long long now = g_current.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + kHeader;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - kHeader;
  g_current.fetch_sub(static_cast<long long>(*reinterpret_cast<size_t*>(base)));
  std::free(base);
}
}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = corvane::json;
namespace creative = corvane::creative;
using corvane::async::Awaitable;

// Answers every request on 127.0.0.1 with `response` (a whole HTTP response).
class InstantServer {
 public:
  InstantServer(asio::io_context& io, std::string response)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), response_(std::move(response)) {
    accept();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()) + "/v1"; }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    asio::ip::tcp::socket socket;
    asio::streambuf buf;
    const std::string* response;
    Conn(asio::ip::tcp::socket s, const std::string* r) : socket(std::move(s)), response(r) {}
    void read_head() {
      auto self = shared_from_this();
      asio::async_read_until(socket, buf, "\r\n\r\n", [self](auto ec, size_t n) {
        if (ec) return;
        std::string head(asio::buffers_begin(self->buf.data()),
                         asio::buffers_begin(self->buf.data()) + static_cast<long>(n));
        self->buf.consume(n);
        size_t length = 0;
        std::string lower = head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("content-length:"); at != std::string::npos)
          length = std::stoul(lower.substr(at + 15));
        self->read_body(length);
      });
    }
    void read_body(size_t length) {
      auto self = shared_from_this();
      if (buf.size() >= length) {
        buf.consume(length);
        asio::async_write(socket, asio::buffer(*response), [self](auto ec, size_t) {
          if (!ec) self->read_head();
        });
        return;
      }
      asio::async_read(socket, buf, asio::transfer_at_least(1), [self, length](auto ec, size_t) {
        if (!ec) self->read_body(length);
      });
    }
  };

  void accept() {
    acceptor_.async_accept([this](auto ec, asio::ip::tcp::socket s) {
      if (ec) return;
      std::make_shared<Conn>(std::move(s), &response_)->read_head();
      accept();
    });
  }

  asio::ip::tcp::acceptor acceptor_;
  std::string response_;
};

std::string http_json(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

fs::path temp_workspace(const std::string& name) {
  fs::path p =
      fs::temp_directory_path() / ("corvane-bench-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

corvane::config::CreativeCapabilityConfig capability(const std::string& provider,
                                                     const std::string& base) {
  corvane::config::CreativeCapabilityConfig c;
  c.enabled = true;
  c.provider = provider;
  c.api_key = "bench-key";
  c.api_base = base;
  return c;
}

std::string image_reply() {
  json::Object item{{"b64_json", corvane::util::base64_encode(corvane::testing::tiny_png(64, 64))}};
  return http_json(json::dump(json::Object{{"data", json::Array{item}}}));
}

// The service alone: request, reply, decoding, type check.
void BM_ImageGenerationRoundTrip(benchmark::State& state) {
  asio::io_context io;
  InstantServer server(io, image_reply());
  corvane::net::HttpClient http(io.get_executor());
  creative::ServiceContext ctx;
  ctx.http = &http;
  creative::ImageGenerationService service(capability("openai", server.base()), ctx);
  for (auto _ : state) {
    auto once = [](creative::ImageGenerationService* s) -> Awaitable<size_t> {
      creative::ImageRequest req;
      req.prompt = "a lighthouse at dusk";
      creative::GeneratedImageResult r = co_await s->generate(std::move(req));
      co_return r.data.size();
    };
    io.restart();
    benchmark::DoNotOptimize(corvane::async::run_until_complete(io, once(&service)));
  }
}
BENCHMARK(BM_ImageGenerationRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The generate_image tool as a web turn calls it: the round trip plus storing the attachment
// (one index rewrite; the index grows by one entry per iteration).
void BM_GenerateImageToolWithStore(benchmark::State& state) {
  asio::io_context io;
  InstantServer server(io, image_reply());
  corvane::net::HttpClient http(io.get_executor());
  creative::ServiceContext ctx;
  ctx.http = &http;
  fs::path ws = temp_workspace("image-tool");
  auto store = std::make_shared<corvane::records::AttachmentStore>(ws);
  auto sink = corvane::agent::make_attachment_registrar(store);
  corvane::tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<creative::GenerateImageTool>(
      capability("openai", server.base()), ctx, sink, ws, ws));
  for (auto _ : state) {
    auto once = [](corvane::tools::ToolRegistry* r) -> Awaitable<std::string> {
      corvane::tools::ToolContext turn;
      turn.channel = "web";
      turn.chat_id = "web:0123456789ab";
      std::string name = "generate_image";
      json::Value args = json::Object{{"prompt", "a lighthouse at dusk"}};
      std::string out = co_await r->execute(name, args, turn);
      co_return out;
    };
    io.restart();
    std::string out = corvane::async::run_until_complete(io, once(&registry));
    if (out.starts_with("Error")) state.SkipWithError(out.c_str());
  }
  fs::remove_all(ws);
}
BENCHMARK(BM_GenerateImageToolWithStore)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(200);

// A 10 MB song answered as 20 MB of hexadecimal text: time, and the heap above the baseline at
// its peak while the reply is read, decoded and stored, in units of the audio size. `streamed`:
// decoded straight into the attachment's file, as the web server stores music; otherwise decoded
// into the result's bytes, which are then stored.
void song_to_disk(benchmark::State& state, bool streamed) {
  const size_t frames = (10u << 20) / 417;
  std::string audio = corvane::testing::tiny_mp3(frames);
  std::string reply;
  {
    std::string hex = corvane::util::hex_encode(audio);
    std::string body = R"({"data": {"audio": ")" + hex + R"(", "status": 2, "duration": 271000},
      "trace_id": "bench", "base_resp": {"status_code": 0, "status_msg": "success"}})";
    reply = http_json(body);
  }
  asio::io_context io;
  InstantServer server(io, std::move(reply));
  corvane::net::HttpClient http(io.get_executor());
  creative::ServiceContext ctx;
  ctx.http = &http;
  fs::path ws = temp_workspace("song");
  corvane::records::AttachmentStore store(ws);
  creative::MusicGenerationService service(capability("minimax", server.base()), ctx);
  double ratio = 0;
  for (auto _ : state) {
    io.restart();
    long long baseline = g_current.load();
    g_peak.store(baseline);
    auto once = [](creative::MusicGenerationService* s, corvane::records::AttachmentStore* st,
                   bool streamed) -> Awaitable<size_t> {
      creative::MusicRequest req;
      req.prompt = "city pop";
      req.is_instrumental = true;
      if (streamed)
        req.store_to = [st](const std::string& filename) {
          return st->begin_generated("creative:music", filename, std::string("creative-music"));
        };
      creative::GeneratedMusicResult r = co_await s->generate(std::move(req));
      if (!streamed)
        st->create_generated("creative:music", r.filename, r.data, r.mime_type,
                             std::string("creative-music"));
      co_return static_cast<size_t>(r.size);
    };
    size_t size = corvane::async::run_until_complete(io, once(&service, &store, streamed));
    ratio = static_cast<double>(g_peak.load() - baseline) / static_cast<double>(size);
  }
  state.counters["audio_MB"] = static_cast<double>(audio.size()) / (1 << 20);
  state.counters["peak_heap_per_audio_byte"] = ratio;
  fs::remove_all(ws);
}
void BM_TenMegabyteSongToDisk(benchmark::State& state) { song_to_disk(state, true); }
void BM_TenMegabyteSongThroughMemory(benchmark::State& state) { song_to_disk(state, false); }
BENCHMARK(BM_TenMegabyteSongToDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TenMegabyteSongThroughMemory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
