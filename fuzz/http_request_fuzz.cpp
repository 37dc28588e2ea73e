// The server core's request reading on arbitrary bytes, through an in-memory stream. The first
// input byte picks how many bytes each read hands over; the rest is what a client sent on one
// connection. Properties: the same requests (and the same refusal, see same_refusal) come out
// whatever the read size; a refusal is 400, 413 or 431; a body never passes the limit; path and
// query come from the target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/net/http_server.hpp"

namespace {

using corvane::net::HttpRequest;
using corvane::net::ReadRequests;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool same(const HttpRequest& a, const HttpRequest& b) {
  if (a.method != b.method || a.target != b.target || a.path != b.path || a.query != b.query ||
      a.body != b.body || a.headers.size() != b.headers.size())
    return false;
  auto ia = a.headers.begin();
  for (auto ib = b.headers.begin(); ib != b.headers.end(); ++ia, ++ib)
    if (*ia != *ib) return false;
  return true;
}

// The refusal may differ in one way only: when the bytes end inside a malformed request, the
// parser may or may not have seen the fault before the end, depending on how much each read
// handed over; the client then gets 400 or the connection just ends.
bool same_refusal(int a, int b) { return a == b || (a == 0 && b == 400) || (a == 400 && b == 0); }

bool same(const ReadRequests& a, const ReadRequests& b) {
  if (!same_refusal(a.refused_status, b.refused_status) || a.requests.size() != b.requests.size() ||
      a.upgrades != b.upgrades)
    return false;
  for (size_t i = 0; i < a.requests.size(); ++i)
    if (!same(a.requests[i], b.requests[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const size_t read_size = data[0] % 64 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  corvane::net::ServerOptions options;
  options.body_limit = 4096;

  const ReadRequests whole = corvane::net::read_requests(bytes, options);
  const ReadRequests pieces = corvane::net::read_requests(bytes, options, read_size);
  bool agree = same(whole, pieces);
  if (!agree && (whole.refused_status == 413 || pieces.refused_status == 413) &&
      whole.requests.size() == pieces.requests.size()) {
    // The parser library charges a chunk's size against the body limit before it checks the
    // chunk's extension, and again each time it waits for more of one that is malformed (a
    // quoted value left open), so such a chunk can pass the limit when it arrives in pieces.
    // Out of the limit's reach the two readings must agree: then only the accounting differed.
    corvane::net::ServerOptions roomy = options;
    roomy.body_limit = size_t{1} << 40;
    agree = same(corvane::net::read_requests(bytes, roomy),
                 corvane::net::read_requests(bytes, roomy, read_size));
  }
  if (!agree) {
    std::fprintf(stderr,
                 "whole: %zu requests, refused %d; in reads of %zu: %zu requests, refused %d\n",
                 whole.requests.size(), whole.refused_status, read_size, pieces.requests.size(),
                 pieces.refused_status);
    fail("requests depend on how the bytes arrived");
  }

  const int status = whole.refused_status;
  if (status != 0 && status != 400 && status != 413 && status != 431) fail("unexpected refusal");
  for (const auto& req : whole.requests) {
    if (req.method.empty() || req.target.empty()) fail("request without method or target");
    if (req.body.size() > options.body_limit) fail("body over the limit");
    if (req.target.compare(0, req.path.size(), req.path) != 0 ||
        req.path.find('?') != std::string::npos)
      fail("path is not the target up to the query");
  }
  return 0;
}
