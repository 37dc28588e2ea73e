// The event-stream reader: the same bytes give the same events and the same retry value however
// they are split into pieces. The first input byte seeds the split points; the rest is the
// stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "corvane/net/sse.hpp"

namespace {

using corvane::net::SseEvent;
using corvane::net::SseParser;

bool same(const std::vector<SseEvent>& a, const std::vector<SseEvent>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].event != b[i].event || a[i].data != b[i].data || a[i].id != b[i].id) return false;
  return true;
}

void append(std::vector<SseEvent>& out, std::vector<SseEvent> more) {
  for (auto& e : more) out.push_back(std::move(e));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t seed = data[0] * 2654435761u + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  SseParser whole;
  const std::vector<SseEvent> expected = whole.feed(stream);
  // Only events that carried a data field are dispatched.
  if (!expected.empty() && stream.find("data") == std::string_view::npos) {
    std::fprintf(stderr, "an event came from a stream without a data field\n");
    std::abort();
  }

  // Byte by byte, and in pieces of pseudo-random sizes (empty pieces included).
  SseParser single;
  std::vector<SseEvent> by_byte;
  for (size_t i = 0; i < stream.size(); ++i) append(by_byte, single.feed(stream.substr(i, 1)));

  SseParser pieces;
  std::vector<SseEvent> by_piece;
  size_t pos = 0;
  while (pos < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t n = (seed >> 16) % 9;
    append(by_piece, pieces.feed(stream.substr(pos, n)));
    pos += n;
  }

  if (!same(expected, by_byte) || !same(expected, by_piece) || whole.retry() != single.retry() ||
      whole.retry() != pieces.retry()) {
    std::fprintf(stderr, "events depend on how the stream was split\n");
    std::abort();
  }
  return 0;
}
