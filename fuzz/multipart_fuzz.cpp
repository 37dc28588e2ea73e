// The multipart/form-data reader on arbitrary bytes. The first input byte picks how many bytes
// each feed hands over; the first line of the rest is a Content-Type value (its boundary is
// used when it has a valid one, else "b0und"), the remainder is the body. Properties: the same
// parts (heads and data) and the same outcome come out whatever the feed size; no part's data
// holds the delimiter; the part count stays within the limit; a boundary taken from a header is
// 1 to 70 characters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/net/multipart.hpp"

namespace {

using corvane::net::MultipartError;
using corvane::net::MultipartLimits;
using corvane::net::MultipartParser;
using corvane::net::MultipartPart;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Outcome {
  std::vector<std::string> heads;
  std::vector<std::string> data;  // joined per part
  int ends = 0;
  bool error = false;
  bool done = false;
  bool operator==(const Outcome&) const = default;
};

class Recorder final : public corvane::net::MultipartSink {
 public:
  explicit Recorder(Outcome& out) : out_(out) {}
  void part_begin(const MultipartPart& part) override {
    if (open_) fail("part begins before the previous one ended");
    open_ = true;
    out_.heads.push_back(part.name + "\n" + part.filename.value_or("<none>") + "\n" +
                         part.content_type);
    out_.data.emplace_back();
  }
  void part_data(std::string_view data) override {
    if (!open_) fail("data outside a part");
    if (data.empty()) fail("empty data piece");
    out_.data.back().append(data);
  }
  void part_end() override {
    if (!open_) fail("part ends twice");
    open_ = false;
    ++out_.ends;
  }

 private:
  Outcome& out_;
  bool open_ = false;
};

Outcome parse(const std::string& boundary, std::string_view body, size_t feed_size,
              const MultipartLimits& limits) {
  Outcome out;
  Recorder recorder(out);
  MultipartParser parser(boundary, recorder, limits);
  try {
    for (size_t at = 0; at < body.size(); at += feed_size) parser.feed(body.substr(at, feed_size));
    parser.finish();
  } catch (const MultipartError&) {
    out.error = true;
  }
  out.done = parser.done();
  if (out.heads.size() != parser.parts()) fail("part count differs from the heads seen");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const size_t feed_size = data[0] % 64 + 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t eol = rest.find('\n');
  std::string_view content_type = eol == std::string_view::npos ? rest : rest.substr(0, eol);
  std::string_view body = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);

  std::string boundary = "b0und";
  if (auto found = corvane::net::multipart_boundary(content_type)) {
    if (found->empty() || found->size() > 70) fail("boundary of an invalid length");
    boundary = *found;
  }
  MultipartLimits limits;
  limits.max_head_bytes = 256;
  limits.max_parts = 8;

  const Outcome whole = parse(boundary, body, body.size() + 1, limits);
  const Outcome pieces = parse(boundary, body, feed_size, limits);
  if (!(whole == pieces)) fail("parts depend on how the bytes arrived");
  if (whole.heads.size() > limits.max_parts) fail("more parts than the limit");
  if (whole.done && whole.error) fail("done and failed at once");
  if (whole.done && whole.ends != static_cast<int>(whole.heads.size()))
    fail("closed body with an unfinished part");
  const std::string delimiter = "\r\n--" + boundary;
  for (const auto& d : whole.data)
    if (d.find(delimiter) != std::string::npos) fail("part data holds the delimiter");
  return 0;
}
