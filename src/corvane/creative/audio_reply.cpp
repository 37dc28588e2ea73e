#include "corvane/creative/audio_reply.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <functional>
#include <optional>

#include "corvane/util/encoding.hpp"

namespace corvane::creative {

namespace {

namespace bj = boost::json;
using bj::error_code;

// Decoded bytes in pieces of about a megabyte, joined once at the end while the pieces are
// released one by one: the audio is held once, never once per doubling of a growing buffer.
// With an opener the bytes go to an attachment file instead, decoded a slice at a time.
struct ChunkedBytes {
  static constexpr size_t kPiece = size_t{1} << 20;
  static constexpr size_t kFileSlice = size_t{64} << 10;
  std::vector<std::string> pieces;
  size_t size = 0;
  util::HexStreamDecoder decoder;
  std::function<records::AttachmentWriter()> open;
  std::optional<records::AttachmentWriter> file;
  std::string slice;
  std::string store_error;

  bool feed(std::string_view hex) {
    if (open) return feed_file(hex);
    while (!hex.empty()) {
      if (pieces.empty() || pieces.back().size() >= kPiece) {
        pieces.emplace_back();
        pieces.back().reserve(kPiece + 1);
      }
      size_t room = (kPiece - std::min(kPiece, pieces.back().size())) * 2 + 1;
      std::string_view part = hex.substr(0, room);
      size_t before = pieces.back().size();
      if (!decoder.feed(part, pieces.back())) return false;
      size += pieces.back().size() - before;
      hex.remove_prefix(part.size());
    }
    return true;
  }
  bool feed_file(std::string_view hex) {
    if (hex.empty()) return true;
    try {
      if (!file) file.emplace(open());
      while (!hex.empty()) {
        std::string_view part = hex.substr(0, kFileSlice * 2);
        slice.clear();
        if (!decoder.feed(part, slice)) return false;
        file->write(slice);
        size += slice.size();
        hex.remove_prefix(part.size());
      }
    } catch (const std::exception& e) {
      store_error = e.what();
      file.reset();
      return false;
    }
    return true;
  }
  // A later member of the same name replaces this one, as it does in the parsed document.
  void reset() {
    pieces.clear();
    size = 0;
    decoder = {};
    file.reset();  // an uncommitted file is deleted
    slice.clear();
  }
  std::string take() {
    if (open) return "";  // the bytes went to the file
    std::string out;
    out.reserve(size);
    for (auto& p : pieces) {
      out += p;
      std::string().swap(p);
    }
    pieces.clear();
    size = 0;
    return out;
  }
};

// Builds the document on a stack of open containers; strings at the audio paths go to the
// hexadecimal decoders instead.
struct Builder {
  // basic_parser requires these limits of its handler. The largest size_t turns them off, which
  // leaves the bound on the reply's size to the HTTP request.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  struct Frame {
    json::Value container;
    std::string key;  // objects: the member being read
  };

  std::string field;
  std::vector<Frame> stack;
  std::string number_text;  // the parts of a number read so far
  json::Value root;
  std::string text;  // string or key being read
  std::string number;
  ChunkedBytes top_audio;
  ChunkedBytes nested_audio;
  bool bad_hex = false;

  // The preferred source wins only if it has bytes. With top_first false and audio only at the top
  // level, top_audio is still chosen; with no audio at all the result is the empty top_audio.
  ChunkedBytes& chosen(bool top_first) {
    if (top_first && top_audio.size > 0) return top_audio;
    if (nested_audio.size > 0) return nested_audio;
    return top_audio;
  }
  std::string store_error() const {
    return top_audio.store_error.empty() ? nested_audio.store_error : top_audio.store_error;
  }

  // 1: the top-level field, 2: data.<field>, 0: anything else.
  int audio_target() const {
    // Depth is part of the test: with field "audio", the string in {"audio": ...} gives 1 and the
    // one in {"data": {"audio": ...}} gives 2, while the same key inside an array or deeper down
    // is an ordinary string.
    if (stack.size() == 1 && stack[0].container.is_object() && stack[0].key == field) return 1;
    if (stack.size() == 2 && stack[1].container.is_object() && stack[1].key == field &&
        stack[0].container.is_object() && stack[0].key == "data")
      return 2;
    return 0;
  }

  void put(json::Value v) {
    if (stack.empty()) {
      root = std::move(v);
      return;
    }
    Frame& top = stack.back();
    if (top.container.is_array())
      top.container.as_array().push_back(std::move(v));
    else
      top.container.as_object()[top.key] = std::move(v);
  }

  // Tells whether the string belongs to the audio, not whether it decoded: a failure sets bad_hex
  // and still returns true, so the hex does not end up in the document.
  bool audio_part(std::string_view s) {
    int target = audio_target();
    if (target == 0) return false;
    bool ok = target == 1 ? top_audio.feed(s) : nested_audio.feed(s);
    if (!ok) bad_hex = true;
    return true;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    stack.push_back({json::Array{}, {}});
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) {
    stack.push_back({json::Object{}, {}});
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool close() {
    json::Value done = std::move(stack.back().container);
    stack.pop_back();
    put(std::move(done));
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    if (!audio_part(std::string_view(s.data(), s.size()))) text.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, error_code&) {
    if (audio_part(std::string_view(s.data(), s.size()))) {
      put(json::Value(""));
    } else {
      text.append(s.data(), s.size());
      put(json::Value(text));
    }
    text.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code&) {
    text.append(s.data(), s.size());
    stack.back().key = std::move(text);
    text.clear();
    // A repeated member replaces the earlier one (the last one wins, as the strict parser
    // reads it), so audio read for the earlier one is dropped rather than joined to the next.
    if (stack.size() == 1 && stack[0].key == "data") nested_audio.reset();
    if (int target = audio_target(); target != 0) (target == 1 ? top_audio : nested_audio).reset();
    return true;
  }
  // A number cut by a piece boundary arrives in parts; its double is read from the whole text,
  // as the strict parser does, so that the value never depends on where the pieces end.
  bool on_number_part(bj::string_view s, error_code&) {
    number_text.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, error_code&) {
    number_text.clear();
    put(json::Value(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, error_code&) {
    number_text.clear();
    put(json::Value(u));
    return true;
  }
  bool on_double(double d, bj::string_view s, error_code&) {
    number_text.append(s.data(), s.size());
    put(json::Value(json::exact_double(number_text, d)));
    number_text.clear();
    return true;
  }
  bool on_bool(bool b, error_code&) {
    put(json::Value(b));
    return true;
  }
  bool on_null(error_code&) {
    put(json::Value(nullptr));
    return true;
  }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }
};

}  // namespace

struct AudioReplyReader::Impl {
  Impl(std::string field, std::function<records::AttachmentWriter()> open)
      : parser(bj::parse_options{}) {
    parser.handler().field = std::move(field);
    parser.handler().top_audio.open = open;
    parser.handler().nested_audio.open = std::move(open);
  }
  bj::basic_parser<Builder> parser;
  std::string error;
};

AudioReplyReader::AudioReplyReader(std::string field,
                                   std::function<records::AttachmentWriter()> open)
    : impl_(std::make_unique<Impl>(std::move(field), std::move(open))) {}
AudioReplyReader::~AudioReplyReader() = default;
AudioReplyReader::AudioReplyReader(AudioReplyReader&&) noexcept = default;
AudioReplyReader& AudioReplyReader::operator=(AudioReplyReader&&) noexcept = default;

bool AudioReplyReader::feed(std::string_view chunk) {
  if (!impl_->error.empty()) return false;
  error_code ec;
  while (!chunk.empty()) {
    // The argument true says that more input may follow, so a value cut at the end of the chunk is
    // not an error yet; finish() passes false.
    std::size_t used = impl_->parser.write_some(true, chunk.data(), chunk.size(), ec);
    if (ec) {
      impl_->error = ec.message();
      return false;
    }
    // The parser stops after a complete value: whatever follows it is not part of the reply,
    // however the bytes were cut ("0" followed by "8" is a whole number and then junk).
    if (used < chunk.size() && (used == 0 || impl_->parser.done())) {
      impl_->error = "unexpected data after the JSON reply";
      return false;
    }
    chunk.remove_prefix(used);
  }
  // Checked after the whole chunk, because the callbacks record a failure in bad_hex and do not
  // stop the parser.
  if (impl_->parser.handler().bad_hex) {
    std::string failed = impl_->parser.handler().store_error();
    impl_->error = failed.empty() ? "audio is not hexadecimal" : failed;
    return false;
  }
  return true;
}

bool AudioReplyReader::store_failed() const {
  return !impl_->parser.handler().store_error().empty();
}

bool AudioReplyReader::finish() {
  if (!impl_->error.empty()) return false;
  error_code ec;
  // An empty write without more input to come ends the document: a truncated reply fails here, and
  // a bare number at the top level is complete only now.
  impl_->parser.write_some(false, nullptr, 0, ec);
  if (ec) {
    impl_->error = ec.message();
    return false;
  }
  Builder& b = impl_->parser.handler();
  // complete() catches an odd count of digits, such as "abc", where each digit is valid but the
  // last byte lacks its second half.
  if (b.bad_hex || !b.top_audio.decoder.complete() || !b.nested_audio.decoder.complete()) {
    impl_->error = "audio is not hexadecimal";
    return false;
  }
  return true;
}

const std::string& AudioReplyReader::error() const { return impl_->error; }
json::Value& AudioReplyReader::reply() { return impl_->parser.handler().root; }

std::string AudioReplyReader::take_audio(bool top_first) {
  return impl_->parser.handler().chosen(top_first).take();
}

std::optional<records::AttachmentWriter> AudioReplyReader::take_file(bool top_first) {
  ChunkedBytes& audio = impl_->parser.handler().chosen(top_first);
  std::optional<records::AttachmentWriter> out = std::move(audio.file);
  // Moving from an optional leaves it engaged with a moved-from writer, so it is reset explicitly
  // and a second call gives nullopt.
  audio.file.reset();
  return out;
}

async::Awaitable<AudioReplyReader> post_json_for_audio(
    ServiceContext ctx, std::string url, net::Headers headers, json::Value body,
    std::chrono::seconds timeout, std::string field,
    std::function<records::AttachmentWriter()> open) {
  auto reader = std::make_shared<AudioReplyReader>(std::move(field), std::move(open));
  auto head = std::make_shared<std::string>();  // the first bytes, for error messages
  auto malformed = std::make_shared<bool>(false);
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.json_body(body);
  for (const auto& [name, value] : headers) req.headers.set(name, value);
  req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  req.allowed_schemes = {"http", "https"};
  req.max_response_size = size_t{512} << 20;
  req.on_data = [reader, head, malformed](std::string_view chunk) {
    // Filled even after parsing has failed, since the body of an HTTP error need not be JSON and
    // its start belongs in the message.
    if (head->size() < 300) head->append(chunk.substr(0, 300 - head->size()));
    if (!*malformed && !reader->feed(chunk)) *malformed = true;
  };
  net::ClientResponse res;
  try {
    res = co_await ctx.http->send(std::move(req));
  } catch (const net::HttpError& e) {
    throw ServiceFailure("Request to " + url + " failed: " + e.what());
  }
  if (!res.ok())
    throw ServiceFailure("HTTP " + std::to_string(res.status) + " from " + url +
                         (head->empty() ? "" : ": " + *head));
  // The order of the checks picks the message: the HTTP status comes first, then a storage
  // failure, which also sets malformed and would otherwise be reported as invalid JSON.
  if (reader->store_failed()) throw ServiceFailure(reader->error());
  if (*malformed || !reader->finish())
    throw ServiceFailure("Invalid JSON from " + url + ": " + reader->error());
  co_return std::move(*reader);
}

async::Awaitable<AudioReplyReader> post_json_for_audio(ServiceContext ctx, std::string url,
                                                       net::Headers headers, json::Value body,
                                                       std::chrono::seconds timeout,
                                                       std::string field) {
  // Not a coroutine: the empty opener is a parameter of the one that is.
  return post_json_for_audio(std::move(ctx), std::move(url), std::move(headers), std::move(body),
                             timeout, std::move(field),
                             std::function<records::AttachmentWriter()>());
}

}  // namespace corvane::creative
