/*
 * Imitates a set of image, music, speech and voice endpoints on a local HTTP server, checking
 * requests strictly and answering with canned media. One fallback handler records each request,
 * serves GET under /media/ at once, and otherwise picks an endpoint function by path. That
 * function adds its complaints to a list and drafts a reply; a non-empty list turns the answer
 * into a 400, while a request without complaints may still get an override. The handler and the
 * server object share one state, so media and overrides can be changed between requests. start()
 * has to run before replies that contain URLs, because it fills in their base.
 */
#include "support/fake_minimax.hpp"

#include <map>
#include <regex>

#include "corvane/util/encoding.hpp"
#include "corvane/util/strings.hpp"
#include "support/media_samples.hpp"

namespace corvane::testing {

struct detail::FakeCreativeState {
  std::string api_key;
  std::string image = tiny_png(4, 3);
  std::string audio = tiny_mp3(8);
  // Read by image_openai() alone; the other image endpoint answers with base64 whatever this says.
  bool image_url = false;
  std::string base_url;
  std::map<std::string, FakeCreativeServer::Override> overrides;
  std::vector<RecordedRequest> requests;
  // Gathers the complaints of all requests, each prefixed with its path, and nothing here empties
  // it.
  std::vector<std::string> problems;
};

namespace {

using State = detail::FakeCreativeState;
using Reply = FakeCreativeServer::Reply;

// One row of a body's expected layout. The kind is plain text that of_kind() compares, so a new
// kind must be added there too.
struct Field {
  const char* name;
  const char* kind;  // string, int, bool, number, object, array
  bool required;
};

// An unknown kind yields false, so a misspelt kind in a field table shows up as a complaint about
// every value sent for that field.
bool of_kind(const json::Value& v, std::string_view kind) {
  if (kind == "string") return v.is_string();
  // Both integer forms count, but a value held as a double does not, even when it is whole.
  if (kind == "int") return v.is_int64() || v.is_uint64();
  if (kind == "bool") return v.is_bool();
  if (kind == "number") return v.is_number();
  if (kind == "object") return v.is_object();
  if (kind == "array") return v.is_array();
  return false;
}

// Every field present has its kind, the required ones are there, nothing else is.
void check_fields(const json::Value& body, std::initializer_list<Field> fields,
                  std::vector<std::string>& problems, const std::string& where = "") {
  // An empty or non-JSON request body arrives here as null. The function stops after one
  // complaint, since there are no members to walk. For a nested object the prefix gives a text
  // such as "voice_setting.body is not a JSON object".
  if (!body.is_object()) {
    problems.push_back(where + "body is not a JSON object");
    return;
  }
  const json::Object& obj = body.as_object();
  for (const Field& f : fields) {
    const json::Value* v = json::find(obj, f.name);
    // Absence matters only for required fields. A field sent as null is present, so it fails its
    // kind even when it is optional.
    if (!v) {
      if (f.required) problems.push_back(where + "missing " + f.name);
    } else if (!of_kind(*v, f.kind)) {
      problems.push_back(where + f.name + " should be " + f.kind);
    }
  }
  // The second pass goes the other way, from the body to the table, and catches misspelt or
  // surplus names that the first pass cannot see.
  for (const auto& [key, value] : obj) {
    bool known = false;
    for (const Field& f : fields) known = known || key == f.name;
    if (!known) problems.push_back(where + "unexpected field " + std::string(key));
  }
}

// Checks the value only when the key is there, since check_fields() already reports a missing one.
// With "hex" wanted and "mp3" sent, the complaint reads: output_format should be "hex", got "mp3".
void expect_value(const json::Value& body, std::string_view key, const json::Value& want,
                  std::vector<std::string>& problems) {
  const json::Value* v = json::find(body, key);
  if (v && *v != want)
    problems.push_back(std::string(key) + " should be " + json::dump(want) + ", got " +
                       json::dump(*v));
}

// The base_resp member of the replies; image_openai() is the one endpoint that leaves it out.
json::Object ok_envelope() { return json::Object{{"status_code", 0}, {"status_msg", "success"}}; }

Reply json_reply(const json::Value& value, int status = 200) {
  return Reply{status, json::dump(value), "application/json"};
}

// With keep_alive the shorter layout applies, and a bitrate is then reported as unexpected rather
// than ignored. A missing audio_setting is left to the caller's own field table, which requires
// it.
void check_audio_setting(const json::Value& body, std::vector<std::string>& problems,
                         bool keep_alive = false) {
  const json::Value* audio = json::find(body, "audio_setting");
  if (!audio) return;
  if (keep_alive) {
    check_fields(*audio, {{"sample_rate", "int", true}, {"format", "string", true}}, problems,
                 "audio_setting.");
  } else {
    check_fields(
        *audio,
        {{"sample_rate", "int", true}, {"bitrate", "int", true}, {"format", "string", true}},
        problems, "audio_setting.");
  }
}

// Like the other endpoint functions, this one builds its success reply even after complaints; the
// fallback handler discards it when p is not empty.
Reply image_minimax(State& s, const RecordedRequest& r, std::vector<std::string>& p) {
  check_fields(r.body,
               {{"model", "string", true},
                {"prompt", "string", true},
                {"response_format", "string", true},
                {"aspect_ratio", "string", true},
                {"quality", "string", false},
                {"subject_reference", "array", false}},
               p);
  expect_value(r.body, "response_format", "base64", p);
  // A ratio that is not a string has been reported above, so only strings are tested. regex_match
  // needs the whole text to fit: "16:9" passes, "1.5:1" and "16:9 " do not.
  if (auto* ratio = json::find(r.body, "aspect_ratio");
      ratio && ratio->is_string() &&
      !std::regex_match(std::string(ratio->get_string()), std::regex(R"(\d+:\d+)")))
    p.push_back("aspect_ratio is not W:H");
  // Each reference is checked by itself, but the prefix carries no index, so a complaint does not
  // tell which element was wrong.
  if (auto* refs = json::find(r.body, "subject_reference"); refs && refs->is_array())
    for (const auto& ref : refs->as_array())
      check_fields(ref, {{"type", "string", true}, {"image_file", "string", true}}, p,
                   "subject_reference[].");
  json::Object data{{"image_base64", json::Array{json::Value(util::base64_encode(s.image))}}};
  return json_reply(json::Object{{"id", "img-1"}, {"data", data}, {"base_resp", ok_envelope()}});
}

// The request must ask for b64_json even when the state is set to answer with a URL.
Reply image_openai(State& s, const RecordedRequest& r, std::vector<std::string>& p) {
  check_fields(r.body,
               {{"model", "string", true},
                {"prompt", "string", true},
                {"response_format", "string", true},
                {"size", "string", false},
                {"quality", "string", false},
                {"background", "string", false}},
               p);
  expect_value(r.body, "response_format", "b64_json", p);
  json::Object item;
  // The URL leads back to this server, whose /media/ branch returns the same s.image bytes that
  // the other form encodes.
  if (s.image_url)
    item["url"] = s.base_url + "/media/image.png";
  else
    item["b64_json"] = util::base64_encode(s.image);
  // Echoes the prompt, so "a cat" comes back as "revised: a cat" and shows that the text arrived
  // intact.
  item["revised_prompt"] = "revised: " + json::get_string(r.body, "prompt");
  return json_reply(json::Object{{"created", 1700000000}, {"data", json::Array{item}}});
}

Reply music(State& s, const RecordedRequest& r, std::vector<std::string>& p) {
  // The presence of cover_feature_id selects the layout. A cover must bring lyrics and may not
  // send is_instrumental or lyrics_optimizer; without the id, lyrics and both switches are
  // optional.
  bool cover = json::find(r.body, "cover_feature_id") != nullptr;
  if (cover) {
    check_fields(r.body,
                 {{"model", "string", true},
                  {"cover_feature_id", "string", true},
                  {"lyrics", "string", true},
                  {"prompt", "string", true},
                  {"output_format", "string", true},
                  {"audio_setting", "object", true}},
                 p);
  } else {
    check_fields(r.body,
                 {{"model", "string", true},
                  {"prompt", "string", true},
                  {"output_format", "string", true},
                  {"audio_setting", "object", true},
                  {"is_instrumental", "bool", false},
                  {"lyrics", "string", false},
                  {"lyrics_optimizer", "bool", false}},
                 p);
  }
  expect_value(r.body, "output_format", "hex", p);
  check_audio_setting(r.body, p);
  // Only the audio follows set_audio(); status and duration are constants and do not change with
  // it.
  json::Object data{{"audio", util::hex_encode(s.audio)}, {"status", 2}, {"duration", 208}};
  return json_reply(
      json::Object{{"data", data}, {"trace_id", "trace-music"}, {"base_resp", ok_envelope()}});
}

// The state is not needed, but the parameter stays so that the function fits the handler table's
// pointer type.
Reply cover_preprocess(State&, const RecordedRequest& r, std::vector<std::string>& p) {
  check_fields(r.body, {{"model", "string", true}, {"audio_base64", "string", true}}, p);
  if (auto* a = json::find(r.body, "audio_base64");
      a && a->is_string() && !util::base64_decode(a->get_string()))
    p.push_back("audio_base64 is not base64");
  return json_reply(json::Object{{"cover_feature_id", "cover-feature-1"},
                                 {"formatted_lyrics", "[verse]\nla la la, the fake sings"},
                                 {"base_resp", ok_envelope()}});
}

Reply tts(State& s, const RecordedRequest& r, std::vector<std::string>& p) {
  // A missing output_format is not an error but the mark of the short form, which also narrows
  // voice_setting and audio_setting. A full request that merely forgets the field is therefore
  // told that speed, vol, pitch and bitrate are unexpected.
  bool keep_alive = json::find(r.body, "output_format") == nullptr;
  if (keep_alive) {
    check_fields(r.body,
                 {{"model", "string", true},
                  {"text", "string", true},
                  {"voice_setting", "object", true},
                  {"audio_setting", "object", true}},
                 p);
  } else {
    check_fields(r.body,
                 {{"model", "string", true},
                  {"text", "string", true},
                  {"output_format", "string", true},
                  {"voice_setting", "object", true},
                  {"audio_setting", "object", true}},
                 p);
    expect_value(r.body, "output_format", "hex", p);
  }
  if (auto* voice = json::find(r.body, "voice_setting")) {
    if (keep_alive)
      check_fields(*voice, {{"voice_id", "string", true}}, p, "voice_setting.");
    else
      check_fields(*voice,
                   {{"voice_id", "string", true},
                    {"speed", "number", true},
                    {"vol", "number", true},
                    {"pitch", "int", true},
                    {"emotion", "string", false}},
                   p, "voice_setting.");
  }
  check_audio_setting(r.body, p, keep_alive);
  size_t chars = util::utf8_length(json::get_string(r.body, "text"));
  json::Object data{{"audio", util::hex_encode(s.audio)}, {"status", 2}};
  // usage_characters is computed from the request's text, while audio_length stays fixed.
  json::Object extra{{"audio_length", 208}, {"usage_characters", static_cast<int64_t>(chars)}};
  return json_reply(json::Object{{"data", data},
                                 {"extra_info", extra},
                                 {"trace_id", "trace-tts"},
                                 {"base_resp", ok_envelope()}});
}

// The parts of a multipart/form-data body: name -> (filename, content type, data).
struct FormPart {
  std::string filename;
  std::string content_type;
  std::string data;
  // Tells a part sent with filename="" from one without any filename, as both leave the filename
  // empty.
  bool is_file = false;
};

// Works on body_text, because a multipart body is not JSON and leaves r.body null. After a
// malformed part it returns the parts read so far together with the complaint.
std::map<std::string, FormPart> parse_form(const RecordedRequest& r, std::vector<std::string>& p) {
  std::map<std::string, FormPart> parts;
  std::string type = r.headers.get("Content-Type").value_or("");
  size_t at = type.find("boundary=");
  if (!type.starts_with("multipart/form-data") || at == std::string::npos) {
    p.push_back("content type is not multipart/form-data with a boundary");
    return parts;
  }
  // "boundary=" has 9 characters and everything after it is taken, so the boundary must be the
  // last parameter and unquoted. "multipart/form-data; boundary=XY" gives the delimiter "--XY".
  std::string boundary = "--" + type.substr(at + 9);
  const std::string& body = r.body_text;
  size_t pos = body.find(boundary);
  while (pos != std::string::npos) {
    // At the top of each pass pos stands on a delimiter. Two dashes directly after it mark the end
    // of the form.
    pos += boundary.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    size_t head_end = body.find("\r\n\r\n", pos);
    // The line break before the next delimiter belongs to that delimiter, so searching for both
    // together keeps it out of the part's data.
    size_t next = body.find("\r\n" + boundary, pos);
    if (head_end == std::string::npos || next == std::string::npos) {
      p.push_back("malformed multipart body");
      break;
    }
    std::string head = body.substr(pos, head_end - pos);
    FormPart part;
    // The 4 skips the blank line that ends the part's headers. With head_end at 50 and next at 65,
    // the data starts at 54 and is 65 - 50 - 4 = 11 bytes long, which fits "voice_clone".
    part.data = body.substr(head_end + 4, next - head_end - 4);
    std::smatch m;
    std::string name;
    // The backslash before the last quote keeps the raw string from ending early at a parenthesis
    // followed by a quote. The pattern also fits inside filename="...", so the name has to come
    // first in the header.
    if (std::regex_search(head, m, std::regex(R"(name="([^"]*)\")"))) name = m[1];
    if (std::regex_search(head, m, std::regex(R"(filename="([^"]*)\")"))) {
      part.filename = m[1];
      part.is_file = true;
    }
    // Header names are case-insensitive, hence icase. The capture stops at the carriage return, or
    // at the end of head for the last header.
    if (std::regex_search(head, m, std::regex(R"(Content-Type: ([^\r]*))", std::regex::icase)))
      part.content_type = m[1];
    // A repeated name replaces the earlier part, and a part without a name is stored under the
    // empty key.
    parts[name] = part;
    // Steps over the line break only, which puts pos on the delimiter for the next pass.
    pos = next + 2;
  }
  return parts;
}

Reply upload(State&, const RecordedRequest& r, std::vector<std::string>& p) {
  auto parts = parse_form(r, p);
  for (const auto& [name, part] : parts)
    if (name != "purpose" && name != "file") p.push_back("unexpected form field " + name);
  // count() goes first because operator[] would insert an empty part for a missing name.
  if (!parts.count("purpose") || parts["purpose"].data != "voice_clone")
    p.push_back("purpose should be voice_clone");
  if (!parts.count("file") || !parts["file"].is_file || parts["file"].data.empty())
    p.push_back("missing file part");
  // If the file is missing, this inserts an empty part, so the reply can still be built with 0
  // bytes; the complaint above already ensures that it is not sent.
  const FormPart& file = parts["file"];
  json::Object info{{"file_id", 987654321},
                    {"bytes", static_cast<int64_t>(file.data.size())},
                    {"created_at", 1700000000},
                    {"filename", file.filename},
                    {"purpose", "voice_clone"}};
  return json_reply(json::Object{{"file", info}, {"base_resp", ok_envelope()}});
}

Reply voice_clone(State& s, const RecordedRequest& r, std::vector<std::string>& p) {
  check_fields(r.body,
               {{"file_id", "int", true},
                {"voice_id", "string", true},
                {"need_noise_reduction", "bool", true},
                {"need_volume_normalization", "bool", true},
                {"text", "string", false},
                {"model", "string", false},
                {"language_boost", "string", false}},
               p);
  // The two presence tests differ exactly when one field comes without the other; both or neither
  // is accepted.
  if ((json::find(r.body, "text") != nullptr) != (json::find(r.body, "model") != nullptr))
    p.push_back("text and model go together");
  json::Object reply{
      {"input_sensitive", false}, {"input_sensitive_type", 0}, {"base_resp", ok_envelope()}};
  // A demo link appears only when a text was sent to be spoken.
  if (json::find(r.body, "text")) reply["demo_audio"] = s.base_url + "/media/demo.mp3";
  return json_reply(reply);
}

// Returns the caller's own voice_id rather than inventing one, and the sample audio as hex in
// trial_audio.
Reply voice_design(State& s, const RecordedRequest& r, std::vector<std::string>& p) {
  check_fields(r.body,
               {{"prompt", "string", true},
                {"preview_text", "string", true},
                {"voice_id", "string", true},
                {"aigc_watermark", "bool", true}},
               p);
  return json_reply(json::Object{{"voice_id", json::get_string(r.body, "voice_id")},
                                 {"trial_audio", util::hex_encode(s.audio)},
                                 {"trace_id", "trace-design"},
                                 {"base_resp", ok_envelope()}});
}

}  // namespace

FakeCreativeServer::FakeCreativeServer(async::Executor ex, std::string api_key)
    : state_(std::make_shared<State>()) {
  state_->api_key = std::move(api_key);
  net::Router router;
  // The handler captures this shared pointer instead of the server object, so the state lives as
  // long as either of them holds it.
  auto state = state_;
  router.fallback([state](net::HttpRequest req) -> async::Awaitable<net::HttpResponse> {
    // Recording comes first, so rejected requests, unknown paths and media downloads are all found
    // in requests().
    fake::record(state->requests, nullptr, req);
    // This reference into the vector holds until the next request is appended. The handler has no
    // co_await while using it; adding one would let another request grow the vector in between.
    const RecordedRequest& r = state->requests.back();
    net::HttpResponse res;
    // Media is answered before the credential and content type checks, so a plain GET is enough.
    // Any path here other than image.png yields the audio.
    if (req.method == "GET" && req.path.starts_with("/media/")) {
      bool image = req.path == "/media/image.png";
      res.body = image ? state->image : state->audio;
      res.headers.set("Content-Type", image ? "image/png" : "audio/mpeg");
      co_return res;
    }
    // Checks continue after a failure, so one answer can name all the complaints found.
    std::vector<std::string> p;
    if (req.headers.get("Authorization").value_or("") != "Bearer " + state->api_key)
      p.push_back("Authorization should be the bearer credential");
    // The upload is exempt from the JSON content type because parse_form() demands multipart
    // instead.
    bool form = req.path == "/v1/files/upload";
    if (!form && !req.headers.get("Content-Type").value_or("").starts_with("application/json"))
      p.push_back("content type should be application/json");
    if (req.method != "POST") p.push_back("method should be POST");
    Reply reply;
    // Built once, on the first request that reaches it. A new endpoint needs a function of this
    // signature and a row here.
    static const std::map<std::string,
                          Reply (*)(State&, const RecordedRequest&, std::vector<std::string>&)>
        handlers{{"/v1/image_generation", image_minimax},
                 {"/v1/images/generations", image_openai},
                 {"/v1/music_generation", music},
                 {"/v1/music_cover_preprocess", cover_preprocess},
                 {"/v1/t2a_v2", tts},
                 {"/v1/files/upload", upload},
                 {"/v1/voice_clone", voice_clone},
                 {"/v1/voice_design", voice_design}};
    auto it = handlers.find(req.path);
    if (it == handlers.end()) {
      // This 404 survives only if the earlier checks passed; an unknown path with a wrong
      // credential gets the 400 below.
      reply = json_reply(json::Object{{"error", "no such endpoint " + req.path}}, 404);
    } else {
      reply = it->second(*state, r, p);
    }
    // Complaints take precedence over overrides, so a prepared answer cannot hide a malformed
    // request.
    if (!p.empty()) {
      for (const auto& problem : p) state->problems.push_back(req.path + ": " + problem);
      // Overrides are looked up by path alone, even for paths without a handler, so one can also
      // stand in for an endpoint that is not in the table.
      reply = json_reply(json::Object{{"error", util::join(p, "; ")}}, 400);
    } else if (auto o = state->overrides.find(req.path); o != state->overrides.end()) {
      // An override that returns no value declines, and the drafted reply goes out. It can thus
      // fail one call and let the next through.
      if (auto own = o->second(r)) reply = std::move(*own);
    }
    res.status = reply.status;
    res.body = std::move(reply.body);
    res.headers.set("Content-Type", reply.content_type);
    co_return res;
  });
  net::ServerOptions options;
  options.host = "127.0.0.1";
  server_ = std::make_unique<net::HttpServer>(ex, std::move(router), options);
}

FakeCreativeServer::~FakeCreativeServer() = default;

void FakeCreativeServer::start() {
  server_->start();
  // The port is read after the server has started, and the URLs built by the endpoint functions
  // use the result.
  state_->base_url = base_url();
}
uint16_t FakeCreativeServer::port() const { return server_->port(); }
std::string FakeCreativeServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}
void FakeCreativeServer::set_image(std::string png) { state_->image = std::move(png); }
void FakeCreativeServer::set_audio(std::string mp3) { state_->audio = std::move(mp3); }
const std::string& FakeCreativeServer::image() const { return state_->image; }
const std::string& FakeCreativeServer::audio() const { return state_->audio; }
void FakeCreativeServer::answer_image_with_url(bool on) { state_->image_url = on; }
// A second override for the same path replaces the first.
void FakeCreativeServer::set_override(std::string path, Override reply) {
  state_->overrides[std::move(path)] = std::move(reply);
}

// An empty path selects every request. The result is a copy in order of arrival, so later traffic
// does not change it.
std::vector<RecordedRequest> FakeCreativeServer::requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->requests)
    if (path.empty() || r.path == path) out.push_back(r);
  return out;
}

std::vector<std::string> FakeCreativeServer::problems() const { return state_->problems; }

// Leaves the state alone, so requests() and problems() can still be read afterwards.
async::Awaitable<void> FakeCreativeServer::stop() { co_await server_->stop(); }

}  // namespace corvane::testing
