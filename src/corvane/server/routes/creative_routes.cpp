// /api/creative: music, voice cloning and design, speech. Configuration and validation failures
// of the services answer 400 (404 on keep-alive), unknown voices 404, everything else 500 with
// "Failed to <action>: <error>".
#include "corvane/net/multipart.hpp"
#include "corvane/server/creative_service.hpp"
#include "corvane/server/routes/routes.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::server::routes {

namespace {

// Shared exit of the body checks below: it wraps one problem, located at ["body", field], in a
// list and throws RequestInvalid. Being noreturn, it lets a caller such as flag() carry on with a
// value the check has just vouched for. Handlers read their fields before they reach answer(), so
// this exception leaves the handler directly and is not mapped to a status by the catch clauses
// there.
[[noreturn]] void invalid(std::string_view field, std::string msg, std::string type) {
  json::Object p;
  p["loc"] = json::Array{json::Value("body"), json::Value(field)};
  p["msg"] = std::move(msg);
  p["type"] = std::move(type);
  throw RequestInvalid(json::Array{std::move(p)});
}

// Text whose length in characters lies within [min, max].
std::optional<std::string> text_within(const json::Object& body, std::string_view field,
                                       bool required, size_t min, size_t max) {
  // With `required` set, the optional is built from a plain string and so holds a value on return,
  // which is why design() and synthesize() dereference the result without a test.
  std::optional<std::string> v = required ? std::optional<std::string>(required_text(body, field))
                                          : optional_text(body, field);
  // An absent optional field skips both limits; they apply only to text that was sent.
  if (!v) return v;
  // Counted in characters, not bytes: 500 two-byte letters take 1000 bytes and still meet a
  // maximum of 500.
  size_t n = util::utf8_length(*v);
  if (n < min)
    invalid(field, "String should have at least " + std::to_string(min) + " characters",
            "string_too_short");
  if (n > max)
    invalid(field, "String should have at most " + std::to_string(max) + " characters",
            "string_too_long");
  return v;
}

// Absent and null both mean the fallback. Nothing is converted: the string "true" or the number 1
// is refused.
bool flag(const json::Object& body, std::string_view field, bool fallback) {
  const json::Value* v = json::find(body, field);
  if (!v || v->is_null()) return fallback;
  if (!v->is_bool()) invalid(field, "Input should be a valid boolean", "bool_type");
  return v->as_bool();
}

// Absent and null are treated alike: nullopt for an optional field, an exception for a required
// one. A call with `required` set therefore returns a value or throws, and clone_create() relies
// on that when it dereferences the result.
std::optional<long long> whole(const json::Object& body, std::string_view field, bool required) {
  const json::Value* v = json::find(body, field);
  if (!v || v->is_null()) {
    if (required) invalid(field, "Field required", "missing");
    return std::nullopt;
  }
  // Booleans are turned away before whole_number sees them, so true cannot pass for 1. They share
  // the int_type error with fractions and strings.
  std::optional<long long> n = v->is_bool() ? std::nullopt : json::whole_number(*v);
  if (!n) invalid(field, "Input should be a valid integer", "int_type");
  return n;
}

// The fallback is returned without a range check, so callers must pass one that fits. Both bounds
// are inclusive: with 0.5 to 2.0, a speed of 2.0 passes and 2.1 throws.
double number(const json::Object& body, std::string_view field, double fallback, double lo,
              double hi) {
  const json::Value* v = json::find(body, field);
  if (!v || v->is_null()) return fallback;
  if (!v->is_number()) invalid(field, "Input should be a valid number", "float_type");
  double d = v->to_number<double>();
  if (d < lo || d > hi)
    invalid(field,
            "Input should be between " + util::trim(json::dump(lo)) + " and " + json::dump(hi),
            "value_error");
  return d;
}

// Inclusive at both ends: for 1 to 4, a count of 4 passes, while 0 and 5 throw.
void in_range(std::string_view field, long long v, long long lo, long long hi) {
  if (v < lo || v > hi)
    invalid(field, "Input should be between " + std::to_string(lo) + " and " + std::to_string(hi),
            "value_error");
}

// Runs a service call: InvalidInput answers `invalid_status`, NotFound 404, others 500 with
// "Failed to <action>: <error>".
async::Awaitable<net::HttpResponse> answer(async::Awaitable<json::Object> call, std::string action,
                                           int invalid_status = 400) {
  // Set by the catch clauses and read after the try block. Success returns from inside the try and
  // cancellation is rethrown, so the initial 0 does not reach a response.
  int status = 0;
  std::string detail;
  try {
    json::Object out = co_await std::move(call);
    co_return net::HttpResponse::json(out);
  } catch (const InvalidInput& e) {
    // Clauses are tried in order, so the two specific ones must stay above std::exception; below
    // it, a caller's mistake would be reported as a 500.
    status = invalid_status;
    detail = e.what();
  } catch (const NotFound& e) {
    status = 404;
    detail = e.what();
  } catch (const std::exception& e) {
    // A cancelled request has to keep unwinding. Turning the cancellation into a 500 would end it
    // here as if the service had failed.
    if (async::is_cancelled(e)) throw;
    status = 500;
    detail = "Failed to " + action + ": " + e.what();
  }
  co_return net::HttpResponse::error(status, detail);
}

// The routes are registered even when the pointer is null, so a run without the service answers
// 503 instead of lacking the paths. Most handlers call this after validating, which means a bad
// body is reported first.
CreativeService* need(CreativeService* c) {
  if (!c) throw ServiceFailure("Creative services are not available in this run", 503);
  return c;
}

async::Awaitable<net::HttpResponse> music(CreativeService* c, net::HttpRequest req) {
  json::Object body = json_body(req);
  MusicParams p;
  p.prompt = required_text(body, "prompt");
  p.lyrics = optional_text(body, "lyrics");
  p.lyrics_optimizer = flag(body, "lyrics_optimizer", false);
  p.is_instrumental = flag(body, "is_instrumental", false);
  // Absent or null becomes 1 before the range check; an explicit 0 is refused, not replaced by the
  // default.
  p.count = whole(body, "count", false).value_or(1);
  in_range("count", p.count, 1, 4);
  p.reference_audio_base64 = optional_text(body, "reference_audio_base64");
  p.reference_audio_name = optional_text(body, "reference_audio_name");
  // need() runs here, outside answer(), so its 503 is not rewritten as a 500. The parameters are
  // moved into the call and must not be read afterwards.
  auto call = need(c)->generate_music(std::move(p));
  std::string action = "generate music";
  net::HttpResponse res = co_await answer(std::move(call), std::move(action));
  co_return res;
}

// The provider takes clone samples of up to 20 MB; the body may carry a little framing and the
// purpose field besides.
constexpr std::uint64_t kMaxCloneSampleBytes = std::uint64_t{20} << 20;
// Added to the sample limit this allows 20971520 + 65536 = 21037056 bytes for the whole body; the
// file alone is still held to 20971520 by CloneSampleForm.
constexpr std::uint64_t kCloneFormFraming = 64 * 1024;

// Used both for a length announced up front and for bytes counted on arrival, so the two cases
// give the client the same 413.
[[noreturn]] void sample_too_large() {
  throw Error("Audio file is too large: voice clone samples can be at most 20 MB", 413);
}

// Collects the first "file" part of a clone sample upload, up to the size limit; every other
// part ("purpose" included) is passed over.
class CloneSampleForm final : public net::MultipartSink {
 public:
  void part_begin(const net::MultipartPart& part) override {
    // file_ is false only until the first "file" part begins; a second one leaves reading_ false
    // and its data is dropped.
    reading_ = part.name == "file" && !file_;
    if (!reading_) return;
    // Set when the part begins, not when data arrives, so an empty file counts as present and is
    // passed to the service with zero bytes.
    file_ = true;
    filename_ = part.filename.value_or("");
    content_type_ = util::trim(part.content_type);
  }
  void part_data(std::string_view data) override {
    if (!reading_) return;
    // Checked before appending, so the buffer stays within the limit however the data is cut into
    // chunks. A sample of exactly 20971520 bytes is accepted; one more byte throws.
    if (bytes_.size() + data.size() > kMaxCloneSampleBytes) sample_too_large();
    bytes_.append(data);
  }
  void part_end() override { reading_ = false; }

  bool has_file() const { return file_; }
  // Hands over the buffer, so it is meant for a single call once parsing has finished.
  std::string take_bytes() { return std::move(bytes_); }
  const std::string& filename() const { return filename_; }
  // A blank or missing part type becomes nullopt, so the service is not given an empty string as a
  // type.
  std::optional<std::string> content_type() const {
    if (content_type_.empty()) return std::nullopt;
    return content_type_;
  }

 private:
  // True only while the chosen part is being read.
  bool reading_ = false;
  // Stays true once set, also after the part has ended.
  bool file_ = false;
  std::string bytes_;
  std::string filename_;
  std::string content_type_;
};

async::Awaitable<net::HttpResponse> clone_upload(CreativeService* c, net::HttpRequest req) {
  // Checked before the body is touched, so a run without the service refuses the upload without
  // reading it.
  CreativeService* creative = need(c);
  std::shared_ptr<net::BodyReader> body = req.body_stream;
  // Only a route added as a stream route gets a body_stream. Its absence means wrong registration,
  // not a client mistake, hence a logic_error.
  if (!body) throw std::logic_error("clone upload route without a streamed body");
  std::optional<std::string> boundary =
      net::multipart_boundary(req.headers.get("Content-Type").value_or(""));
  if (!boundary) throw InvalidInput("Expected a multipart/form-data body with a boundary");
  const std::uint64_t ceiling = kMaxCloneSampleBytes + kCloneFormFraming;
  // More than any sample can take is announced: refuse before reading any of it.
  if (body->content_length() && *body->content_length() > ceiling) sample_too_large();
  // Content-Length may be absent, so the check above cannot catch every oversized body. The
  // reader's own limit covers the rest and has to be in place before parsing starts.
  body->set_limit(ceiling);
  CloneSampleForm form;
  net::MultipartParser parser(*boundary, form);
  // The parser feeds the parts to `form` as they arrive, so the whole request is not held in
  // memory, only the sample. An oversized sample throws from inside this await.
  co_await parser.parse(*body);
  if (!form.has_file()) {
    json::Object p;
    p["loc"] = json::Array{json::Value("body"), json::Value("file")};
    p["msg"] = "Field required";
    p["type"] = "missing";
    throw RequestInvalid(json::Array{std::move(p)});
  }
  auto call = creative->upload_clone_audio(form.take_bytes(), form.filename(), form.content_type());
  std::string action = "upload voice clone audio";
  net::HttpResponse res = co_await answer(std::move(call), std::move(action));
  co_return res;
}

async::Awaitable<net::HttpResponse> clone_create(CreativeService* c, net::HttpRequest req) {
  json::Object body = json_body(req);
  CloneParams p;
  p.file_id = *whole(body, "file_id", true);
  // The field is known to be a whole number by now; zero and negative ids are refused before the
  // service is called.
  if (p.file_id <= 0) invalid("file_id", "Input should be greater than 0", "greater_than");
  p.voice_id = optional_text(body, "voice_id");
  p.preview_text = text_within(body, "preview_text", false, 0, 1000);
  p.need_noise_reduction = flag(body, "need_noise_reduction", false);
  p.need_volume_normalization = flag(body, "need_volume_normalization", false);
  p.language_boost = text_within(body, "language_boost", false, 0, 32);
  p.source_filename = text_within(body, "source_filename", false, 0, 255);
  auto call = need(c)->create_clone(std::move(p));
  std::string action = "create voice clone";
  net::HttpResponse res = co_await answer(std::move(call), std::move(action));
  co_return res;
}

async::Awaitable<net::HttpResponse> clone_list(CreativeService* c, net::HttpRequest req) {
  std::optional<std::string> source = req.query_param("source");
  // "?source=" is treated like a missing parameter: no filter.
  if (source && source->empty()) source.reset();
  if (source && *source != "clone" && *source != "design") {
    json::Object p;
    // Built by hand because invalid() places its problems in the body, while this one lies in the
    // query.
    p["loc"] = json::Array{json::Value("query"), json::Value("source")};
    p["msg"] = "Input should be 'clone' or 'design'";
    p["type"] = "literal_error";
    throw RequestInvalid(json::Array{std::move(p)});
  }
  // Not awaited and not wrapped in answer(), so an exception from list_voices leaves the handler
  // as it is.
  co_return net::HttpResponse::json(need(c)->list_voices(source));
}

async::Awaitable<net::HttpResponse> keep_alive(CreativeService* c, net::HttpRequest req) {
  auto call = need(c)->keep_alive(req.param("voice_id"));
  std::string action = "keep voice clone alive";
  // With 404 as the invalid status, a voice id the service rejects as InvalidInput answers like an
  // unknown voice.
  net::HttpResponse res = co_await answer(std::move(call), std::move(action), 404);
  co_return res;
}

async::Awaitable<net::HttpResponse> remove(CreativeService* c, net::HttpRequest req) {
  // As in clone_list(), exceptions pass through without the "Failed to" text.
  co_return net::HttpResponse::json(need(c)->delete_voice(req.param("voice_id")));
}

async::Awaitable<net::HttpResponse> design(CreativeService* c, net::HttpRequest req) {
  json::Object body = json_body(req);
  DesignParams p;
  p.prompt = *text_within(body, "prompt", true, 5, 500);
  p.preview_text = *text_within(body, "preview_text", true, 1, 500);
  p.voice_id = text_within(body, "voice_id", false, 0, 256);
  p.display_name = text_within(body, "display_name", false, 0, 64);
  auto call = need(c)->design_voice(std::move(p));
  std::string action = "design voice";
  net::HttpResponse res = co_await answer(std::move(call), std::move(action));
  co_return res;
}

async::Awaitable<net::HttpResponse> synthesize(CreativeService* c, net::HttpRequest req) {
  json::Object body = json_body(req);
  SpeechParams p;
  p.text = *text_within(body, "text", true, 1, 10000);
  p.voice_id = *text_within(body, "voice_id", true, 1, 256);
  p.model = text_within(body, "model", false, 0, 64);
  p.speed = number(body, "speed", 1.0, 0.5, 2.0);
  p.volume = number(body, "volume", 1.0, 0.01, 10.0);
  long long pitch = whole(body, "pitch", false).value_or(0);
  // The range is checked on the long long, before the cast. Narrowed first, 4294967297 would
  // become 1 on a 32-bit int and pass.
  in_range("pitch", pitch, -12, 12);
  p.pitch = static_cast<int>(pitch);
  p.emotion = text_within(body, "emotion", false, 0, 32);
  auto call = need(c)->synthesize(std::move(p));
  std::string action = "synthesize speech";
  net::HttpResponse res = co_await answer(std::move(call), std::move(action));
  co_return res;
}

async::Awaitable<net::HttpResponse> voices(CreativeService* c, net::HttpRequest) {
  co_return net::HttpResponse::json(need(c)->voice_options());
}

}  // namespace

// Each lambda copies the raw pointer, so the service must outlive the routes. The clone upload is
// registered separately because it needs a streamed body.
void register_creative_routes(const AddRoute& add, const Dependencies& deps) {
  CreativeService* c = deps.creative_service;
  add("POST", "/api/creative/music/generate",
      [c](net::HttpRequest r) { return music(c, std::move(r)); });
  add("POST", "/api/creative/voice/clone/create",
      [c](net::HttpRequest r) { return clone_create(c, std::move(r)); });
  add("GET", "/api/creative/voice/clone/list",
      [c](net::HttpRequest r) { return clone_list(c, std::move(r)); });
  add("POST", "/api/creative/voice/clone/{voice_id}/keep-alive",
      [c](net::HttpRequest r) { return keep_alive(c, std::move(r)); });
  add("DELETE", "/api/creative/voice/clone/{voice_id}",
      [c](net::HttpRequest r) { return remove(c, std::move(r)); });
  add("POST", "/api/creative/voice/design/create",
      [c](net::HttpRequest r) { return design(c, std::move(r)); });
  add("POST", "/api/creative/voice/tts/synthesize",
      [c](net::HttpRequest r) { return synthesize(c, std::move(r)); });
  add("GET", "/api/creative/voice/tts/voices",
      [c](net::HttpRequest r) { return voices(c, std::move(r)); });
}

void register_creative_upload_route(const AddStreamRoute& add, const Dependencies& deps) {
  CreativeService* c = deps.creative_service;
  // The same sum that clone_upload() sets as its ceiling; change the two together.
  add("POST", "/api/creative/voice/clone/upload", kMaxCloneSampleBytes + kCloneFormFraming,
      [c](net::HttpRequest r) { return clone_upload(c, std::move(r)); });
}

}  // namespace corvane::server::routes
