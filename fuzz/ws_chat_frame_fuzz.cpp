// Frames a browser sends on the chat WebSocket, handled as the connection's loop handles them,
// against a real attachment store in a temporary workspace that holds a text file, an image and
// an expired attachment. The placeholders "@A", "@B" and "@C" in the input stand for their ids.
//
// Properties: no exception escapes; a frame does one thing at most (publish, answer or end the
// connection), and ends it only when it is not an object or its message content is not text;
// answers are "pong" or "error" frames that serialise to strict JSON; what is published comes
// from the web channel of the connection's session, in valid UTF-8, with a known control kind
// and metadata that serialise to strict JSON; attachments are only the stored, unexpired ones,
// with their stored paths inside the uploads root, and the images among them are the media.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"
#include "corvane/records/attachment_store.hpp"
#include "corvane/server/ws_handler.hpp"
#include "corvane/util/strings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

const std::string kSession = "web:fuzz";

fs::path g_root;
std::unique_ptr<records::AttachmentStore> g_store;
std::string g_text_id, g_image_id, g_expired_id;
std::set<std::string> g_paths;  // stored paths of the usable attachments

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

std::string id_of(const json::Object& ref) { return json::get_string(json::Value(ref), "id"); }

void check_strict(const json::Value& value, const char* what) {
  const std::string text = json::dump(value);
  std::optional<json::Value> back = json::try_parse(text);
  if (!back || json::dump(*back) != text) fail(what, text);
}

std::string with_ids(std::string_view input) {
  std::string text(input);
  text = util::replace_all(text, "@A", g_text_id);
  text = util::replace_all(text, "@B", g_image_id);
  return util::replace_all(text, "@C", g_expired_id);
}

void check_published(const bus::InboundMessage& msg, const json::Object& frame) {
  if (msg.channel != "web" || msg.sender_id != "web_user" || msg.chat_id != kSession ||
      msg.session_key() != kSession)
    fail("published outside the connection's session", msg.chat_id);
  if (!util::utf8_valid(msg.content)) fail("published content is not UTF-8", msg.content);
  check_strict(json::Value(msg.metadata), "metadata do not serialise to strict JSON");

  const std::string type = json::get_string(json::Value(frame), "type");
  const json::Value* control = json::find(msg.metadata, "control");
  if (type == "message") {
    if (control) fail("a chat message carries a control kind");
  } else {
    if (!control || !control->is_string() || control->get_string() != type)
      fail("control kind differs from the frame type", type);
    if (type != "stop" && type != "tool_approval" && type != "guidance")
      fail("published an unknown control", type);
  }
  if (type == "guidance" && util::trim_unicode(msg.content).empty())
    fail("empty guidance was published");

  const json::Value* attachments = json::find(msg.metadata, "attachments");
  if (type != "message") {
    if (attachments || !msg.media.empty()) fail("control frame carries attachments");
    return;
  }
  if (!attachments || !attachments->is_array()) fail("message without its attachment list");
  std::set<std::string> images;
  for (const auto& item : attachments->get_array()) {
    if (!item.is_object()) fail("attachment is not an object");
    const std::string id = id_of(item.get_object());
    const std::string path = json::get_string(item, "path");
    if (id != g_text_id && id != g_image_id) fail("attachment that is not stored and usable", id);
    if (!g_paths.count(path)) fail("attachment path the store did not give", path);
    if (id == g_image_id) images.insert(path);
  }
  for (const auto& media : msg.media)
    if (!images.count(media)) fail("media that is not an attached image", media);
  if (msg.content.empty() && attachments->get_array().empty() && type == "message") {
    const json::Value* given = json::find(frame, "attachments");
    if (!given || !given->is_array() || given->get_array().empty())
      fail("empty message without attachments was published");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::init(log::Level::off);
  log::set_level(log::Level::off);
  std::string pattern = (fs::temp_directory_path() / "corvane-ws-fuzz-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  g_root = pattern;
  std::atexit([] {
    g_store.reset();
    std::error_code ec;
    fs::remove_all(g_root, ec);
  });
  g_store = std::make_unique<records::AttachmentStore>(g_root / "workspace");
  g_text_id = id_of(g_store->create_generated(kSession, "notes.txt", "some notes\n"));
  g_image_id =
      id_of(g_store->create_generated(kSession, "pic.png", "\x89PNG\r\n\x1a\n", "image/png"));
  g_expired_id = id_of(g_store->create_generated(kSession, "old.txt", "gone"));
  g_store->mark_expired(g_expired_id);
  for (const std::string& id : {g_text_id, g_image_id})
    g_paths.insert(g_store->resolve(id).storage_path);
  if (g_paths.size() != 2) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = with_ids(std::string_view(reinterpret_cast<const char*>(data), size));
  server::FrameAction action = server::handle_frame(text, kSession, *g_store);

  const int done = (action.publish ? 1 : 0) + (action.reply ? 1 : 0) + (action.fatal ? 1 : 0);
  if (done > 1) fail("a frame did more than one thing", text);

  std::optional<json::Value> frame = json::try_parse(text);
  if (action.fatal) {
    bool expected = frame && !frame->is_object();
    if (frame && frame->is_object()) {
      const json::Value* content = json::find(*frame, "content");
      expected = json::get_string(*frame, "type") == "message" && content && !content->is_string();
    }
    if (!expected) fail("connection ended for a frame that does not warrant it", text);
  }
  if (action.reply) {
    const json::Value reply(*action.reply);
    check_strict(reply, "answer does not serialise to strict JSON");
    const std::string type = json::get_string(reply, "type");
    if (type != "pong" && type != "error") fail("answer of an unknown type", type);
    if (type == "error" && !util::utf8_valid(json::get_string(reply, "content")))
      fail("error text is not UTF-8");
  }
  if (action.publish) {
    if (!frame || !frame->is_object()) fail("published a frame that is not an object", text);
    check_published(*action.publish, frame->get_object());
  }
  return 0;
}
