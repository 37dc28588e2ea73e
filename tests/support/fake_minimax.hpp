// A fake of the creative services on 127.0.0.1: MiniMax's image, music, speech, file upload,
// voice clone and voice design endpoints under /v1, and the OpenAI-compatible image endpoint
// /v1/images/generations. Every request is checked field by field (credential, content type,
// each field's presence and type, no unknown fields, fixed values); a request that does not pass
// is answered 400 with the problems in "error" and recorded like the others. Good requests are
// answered with real small media (a PNG, an MP3), which /media/ also serves for address replies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/json/json.hpp"
#include "corvane/net/http_server.hpp"
#include "support/fake_common.hpp"

namespace corvane::testing {

namespace detail {
struct FakeCreativeState;
}

class FakeCreativeServer {
 public:
  // A reply of a test's own: status and JSON body, or raw bytes with a content type.
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  using Override = std::function<std::optional<Reply>(const RecordedRequest&)>;

  explicit FakeCreativeServer(async::Executor ex, std::string api_key = "test-key");
  ~FakeCreativeServer();
  FakeCreativeServer(const FakeCreativeServer&) = delete;
  FakeCreativeServer& operator=(const FakeCreativeServer&) = delete;

  void start();
  uint16_t port() const;
  std::string base_url() const;  // http://127.0.0.1:PORT (the host root; the APIs are under /v1)

  // Media the default replies carry.
  void set_image(std::string png);
  void set_audio(std::string mp3);
  const std::string& image() const;
  const std::string& audio() const;
  // The OpenAI-compatible image reply gives an address under /media/ instead of b64_json.
  void answer_image_with_url(bool on);
  // A reply for requests to `path` that replaces the default when it returns one (the request
  // is still checked and recorded first).
  void set_override(std::string path, Override reply);

  // Recorded requests, optionally only those to one path.
  std::vector<RecordedRequest> requests(const std::string& path = "") const;
  // The problems found in requests so far ("path: problem"); empty when all were well formed.
  std::vector<std::string> problems() const;

  async::Awaitable<void> stop();

 private:
  std::shared_ptr<detail::FakeCreativeState> state_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace corvane::testing
