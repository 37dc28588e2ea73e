// /api/assets: the asset library, a view of the attachment index by category (generated images,
// music, speech and voices, uploads). Files are only ever reached through their index entry.
#include <algorithm>
#include <map>

#include "corvane/records/attachment_store.hpp"
#include "corvane/server/chat_service.hpp"
#include "corvane/server/routes/params.hpp"
#include "corvane/server/routes/routes.hpp"

namespace corvane::server::routes {

namespace {

// The page size when the query names none. Other values are clamped to 1 through kMaxLimit: 0
// becomes 1 and 500 becomes 200.
constexpr long long kDefaultLimit = 60;
constexpr long long kMaxLimit = 200;

// Call this before using deps.chat_service: the handlers dereference that pointer later without a
// test of their own and rely on the 503 thrown here.
records::AttachmentStore& store(const Dependencies& deps) {
  if (!deps.chat_service) throw ServiceFailure("Attachment store unavailable", 503);
  return deps.chat_service->attachments();
}

// Whatever is not one of these three categories counts as "file" in the library.
bool is_media(const std::string& category) {
  return category == "audio" || category == "image" || category == "video";
}

// Whether the library filter `filter` selects the record.
bool selects(const std::string& filter, const records::AttachmentRecord& r) {
  // The filters overlap: "audio" takes every audio record, while the four names in the map take
  // only audio from one fixed session. A record of session "creative:tts" is thus listed under
  // both "audio" and "tts".
  if (filter == "image" || filter == "video") return r.category == filter;
  if (filter == "audio") return r.category == "audio";
  if (filter == "file") return !is_media(r.category);
  static const std::map<std::string, std::string> sessions = {
      {"music", "creative:music"},
      {"tts", "creative:tts"},
      {"voice_clone", "creative:voice_clone"},
      {"voice_design", "creative:voice_design"},
  };
  auto it = sessions.find(filter);
  return it != sessions.end() && r.category == "audio" && r.session_id == it->second;
}

// Keep this list in step with selects and with the message in list: a filter missing here is
// refused before selects sees it, and one missing there selects nothing.
bool known_filter(const std::string& f) {
  for (const char* k :
       {"image", "video", "music", "tts", "voice_clone", "voice_design", "audio", "file"})
    if (f == k) return true;
  return false;
}

// Projects of sessions, each session looked up once.
class ProjectLookup {
 public:
  // Meant to live for one request, so a project changed later shows up in the next answer. It
  // holds a reference, so the chat service must outlive it.
  explicit ProjectLookup(ChatService& chat) : chat_(chat) {}
  json::Value operator()(const std::string& session_id) {
    auto it = cache_.find(session_id);
    if (it != cache_.end()) return it->second;
    json::Value project = nullptr;
    try {
      std::error_code ec;
      // A session without a file never reaches get_or_create, so listing the assets of a deleted
      // session does not ask for a new one.
      if (std::filesystem::exists(chat_.sessions().session_path(session_id), ec)) {
        if (auto id = chat_.sessions().get_or_create(session_id)->project_id()) project = *id;
      }
    } catch (const std::exception&) {
      // A session that fails to load gives a null project instead of failing the whole page.
      project = nullptr;
    }
    // Null results are cached as well, so a missing or unreadable session is tried once per
    // request.
    cache_.emplace(session_id, project);
    return project;
  }

 private:
  ChatService& chat_;
  std::map<std::string, json::Value> cache_;
};

json::Object asset_item(const records::AttachmentRecord& r, ProjectLookup& projects) {
  json::Object o;
  o["id"] = r.id;
  o["name"] = r.name;
  o["category"] = r.category;
  o["is_image"] = r.is_image;
  // An empty type is answered as null, so the client need not tell "" from absent.
  o["mime_type"] = r.mime_type.empty() ? json::Value(nullptr) : json::Value(r.mime_type);
  o["size"] = r.size;
  o["session_id"] = r.session_id;
  o["project_id"] = projects(r.session_id);
  o["created_at"] = r.created_at;
  o["favorite"] = r.favorite;
  o["storage_path"] = r.storage_path;
  o["preview_text"] = r.preview_text ? json::Value(*r.preview_text) : json::Value(nullptr);
  return o;
}

// The session whose messages still refer to an upload, if any.
std::optional<std::string> referring_session(ChatService& chat,
                                             const records::AttachmentRecord& r) {
  std::error_code ec;
  if (!std::filesystem::exists(chat.sessions().session_path(r.session_id), ec)) return std::nullopt;
  auto session = chat.sessions().get_or_create(r.session_id);
  for (const auto& message : session->messages) {
    // Searching the message's JSON text finds the id or path at any depth, whichever field holds
    // it.
    std::string text = json::dump_compact(message);
    if (text.find(r.id) != std::string::npos ||
        (!r.storage_path.empty() && text.find(r.storage_path) != std::string::npos))
      return r.session_id;
  }
  return std::nullopt;
}

async::Awaitable<net::HttpResponse> list(Dependencies deps, net::HttpRequest req) {
  records::AttachmentStore& attachments = store(deps);
  std::string category = req.query_param("category").value_or("image");
  if (!known_filter(category)) {
    json::Object p;
    p["loc"] = json::Array{"query", "category"};
    p["msg"] =
        "Input should be 'image', 'video', 'music', 'tts', 'voice_clone', 'voice_design', "
        "'audio' or 'file'";
    p["type"] = "literal_error";
    json::Array detail;
    detail.push_back(std::move(p));
    throw RequestInvalid(std::move(detail));
  }
  std::optional<bool> favorite = query_bool(req, "favorite");
  long long limit = std::clamp(query_int(req, "limit").value_or(kDefaultLimit), 1LL, kMaxLimit);
  // The cursor is an offset into the sorted matches. A negative one becomes 0; one past the end
  // gives no items and a null next_cursor.
  long long cursor = std::max(query_int(req, "cursor").value_or(0), 0LL);

  std::vector<records::AttachmentRecord> matching;
  for (auto& r : attachments.list_records()) {
    if (r.status == "expired" || !selects(category, r)) continue;
    if (favorite && r.favorite != *favorite) continue;
    matching.push_back(std::move(r));
  }
  // Larger created_at comes first. Being stable, the sort keeps equal times in the order of
  // list_records, so that offsets mean the same from page to page.
  std::stable_sort(matching.begin(), matching.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  long long total = static_cast<long long>(matching.size());
  ProjectLookup projects(*deps.chat_service);
  json::Array items;
  // Items are built for this page alone, so projects are not looked up for the other matches.
  for (long long i = cursor; i < total && i < cursor + limit; ++i)
    items.push_back(asset_item(matching[static_cast<size_t>(i)], projects));
  json::Object out;
  out["items"] = std::move(items);
  // With 130 matches and a limit of 60 the cursors run 0, 60, 120; the last page has ten items,
  // and as 120 + 60 is not below 130 the next cursor is null.
  out["next_cursor"] = cursor + limit < total ? json::Value(cursor + limit) : json::Value(nullptr);
  out["total"] = total;
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> patch(Dependencies deps, net::HttpRequest req) {
  records::AttachmentStore& attachments = store(deps);
  json::Object body = json_body(req);
  bool favorite = required_bool(body, "favorite");
  // The answer is built from the record that set_favorite returns, so no second lookup is needed.
  records::AttachmentRecord r = attachments.set_favorite(req.param("asset_id"), favorite);
  ProjectLookup projects(*deps.chat_service);
  co_return net::HttpResponse::json(asset_item(r, projects));
}

async::Awaitable<net::HttpResponse> remove(Dependencies deps, net::HttpRequest req) {
  records::AttachmentStore& attachments = store(deps);
  std::string id = req.param("asset_id");
  auto record = attachments.get_record(id);
  if (!record) throw NotFound("Attachment not found");
  // An upload is part of the conversation it was sent in: removing it would break that history.
  if (record->owner_role == "user") {
    // There is no co_await between this check and the removal, so no other coroutine on this
    // thread can run between them.
    if (auto session = referring_session(*deps.chat_service, *record)) {
      throw Conflict("Attachment is still used by session '" + *session +
                     "'; delete that message or session first");
    }
  }
  attachments.remove(id);
  json::Object out;
  out["success"] = true;
  out["id"] = id;
  co_return net::HttpResponse::json(out);
}

}  // namespace

void register_asset_routes(const AddRoute& add, const Dependencies& deps) {
  // The handlers and the coroutines they start each hold their own copy, so `deps` itself need not
  // outlive this call.
  Dependencies d = deps;
  add("GET", "/api/assets", [d](net::HttpRequest r) { return list(d, std::move(r)); });
  add("PATCH", "/api/assets/{asset_id}",
      [d](net::HttpRequest r) { return patch(d, std::move(r)); });
  add("DELETE", "/api/assets/{asset_id}",
      [d](net::HttpRequest r) { return remove(d, std::move(r)); });
}

}  // namespace corvane::server::routes
