/*
 * Serves chat over REST: a send is published on the bus and parked under a generated request id
 * until an outbound message carrying that id completes it, or the timeout answers in its place.
 * The session methods load a session through the shared session manager, change or summarize it,
 * and save any change before they report it. The project methods build on them, so deleting a
 * project runs the session deletion for each of its sessions. Stored content passes through
 * sanitize_content on its way to the browser, in the history and in the previews. Sending and
 * delivering share pending_, whose entries last no longer than the send that made them.
 */
#include "corvane/server/chat_service.hpp"

#include <algorithm>
#include <system_error>

#include "corvane/agent/context_blocks.hpp"
#include "corvane/agent/helpers.hpp"
#include "corvane/log/log.hpp"
#include "corvane/security/paths.hpp"
#include "corvane/server/web_channel.hpp"
#include "corvane/server/ws_handler.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::server {

namespace fs = std::filesystem;

namespace {

// Metadata key that ties an answer to its waiting send: send_message writes it and
// deliver_outbound looks for it, so it has to come back on the outbound message.
constexpr std::string_view kRequestKey = "sync_request_id";

// True only for a JSON boolean true; an absent key, a number or the text "true" counts as not set.
bool meta_flag(const json::Object& meta, std::string_view key) {
  const json::Value* v = json::find(meta, key);
  return v && v->is_bool() && v->get_bool();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DDTHH:MM:SS[.f{1,6}]" (a blank may stand for the T) as a comparable key with the
// fraction padded to six digits; nullopt for anything else.
std::optional<std::string> timestamp_key(std::string_view text) {
  // 19 is the length of date and time without a fraction; the test also keeps text[i] in range in
  // the loop below.
  if (text.size() < 19) return std::nullopt;
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  for (size_t i = 0; i < shape.size(); ++i) {
    char want = shape[i];
    char got = text[i];
    // In the shape, d stands for any digit and T for a T or a blank; other characters must match
    // themselves. Only the form is tested, not the calendar.
    if (want == 'd' ? !is_digit(got) : (want == 'T' ? (got != 'T' && got != ' ') : got != want))
      return std::nullopt;
  }
  std::string key(text.substr(0, 19));
  // Both spellings get one separator. A blank sorts below T, so without this two equal times could
  // compare as different.
  key[10] = 'T';
  std::string_view rest = text.substr(19);
  std::string fraction;
  if (!rest.empty() && rest[0] == '.') {
    rest.remove_prefix(1);
    // Takes at most six digits. A seventh digit, like a zone suffix such as Z, stays in `rest` and
    // makes the whole text unparsable below.
    while (!rest.empty() && is_digit(rest[0]) && fraction.size() < 6) {
      fraction.push_back(rest[0]);
      rest.remove_prefix(1);
    }
    // A dot with no digit after it is refused, not read as a zero fraction.
    if (fraction.empty()) return std::nullopt;
  }
  if (!rest.empty()) return std::nullopt;
  // With equal width, text order is time order: ".5" and ".500000" both end in 500000 and compare
  // equal, and a missing fraction becomes 000000.
  fraction.resize(6, '0');
  return key + "." + fraction;
}

}  // namespace

// "web:abc" gives {"web", "abc"} and "a:b:c" gives {"a", "b:c"}, since later colons stay in the
// second part.
std::pair<std::string, std::string> split_session_key(const std::string& key) {
  auto colon = key.find(':');
  if (colon == std::string::npos) return {"web", key};
  return {key.substr(0, colon), key.substr(colon + 1)};
}

// Text is stripped as a whole. In a list each block is copied and its text stripped, and items
// that are not objects are dropped. Other kinds, such as null or a single object, come back
// unchanged. The input itself is not modified.
json::Value sanitize_content(const json::Value& content) {
  if (content.is_string()) return json::Value(agent::strip_metadata_prefix(content.get_string()));
  if (!content.is_array()) return content;
  json::Array blocks;
  for (const auto& item : content.get_array()) {
    if (!item.is_object()) continue;
    json::Object block = item.get_object();
    if (const json::Value* text = json::find(block, "text"); text && text->is_string()) {
      std::string stripped = agent::strip_metadata_prefix(text->get_string());
      // Only a block of type "text" disappears when nothing but blanks is left; a block of another
      // type stays, with its stripped text.
      if (json::get_string(block, "type") == "text" && util::trim_unicode(stripped).empty())
        continue;
      block["text"] = stripped;
    }
    blocks.push_back(std::move(block));
  }
  return json::Value(std::move(blocks));
}

// Goes through the user messages in order and previews the cleaned content, so a message that
// starts with context blocks still shows what follows them.
json::Value session_preview(const agent::Session& session) {
  for (const auto& m : session.messages) {
    if (!m.is_object() || json::get_string(m, "role") != "user") continue;
    const json::Value* content = json::find(m, "content");
    if (!content) continue;
    json::Value clean = sanitize_content(*content);
    if (clean.is_string()) {
      std::string text = util::trim_unicode(clean.get_string());
      // A plain text message settles the result even when it is blank: the preview is then null
      // and later messages are not tried.
      if (text.empty()) return nullptr;
      return json::Value(std::string(util::utf8_prefix(text, 50)));
    }
    if (clean.is_array()) {
      std::vector<std::string> parts;
      for (const auto& block : clean.get_array()) {
        const json::Value* text = json::find(block, "text");
        if (text && text->is_string() && !util::trim_unicode(text->get_string()).empty())
          parts.push_back(util::trim_unicode(text->get_string()));
      }
      // A block list without usable text, such as one holding only images, lets the search go on
      // to the next user message.
      if (parts.empty()) continue;
      std::string joined = util::join(parts, "\n");
      return json::Value(std::string(util::utf8_prefix(joined, 50)));
    }
  }
  return nullptr;
}

// Times are compared by their normalized key, but the text is returned as it was stored. Messages
// and timeline events compete in one pass, and items without a readable timestamp are skipped.
std::optional<std::string> last_activity(const agent::Session& session) {
  std::optional<std::string> best_key;
  std::optional<std::string> best;
  auto consider = [&](const json::Value& item) {
    if (!item.is_object()) return;
    const json::Value* ts = json::find(item, "timestamp");
    if (!ts || !ts->is_string()) return;
    auto key = timestamp_key(ts->get_string());
    if (!key) return;
    // Strictly greater, so of two equal times the first one seen stays, and messages are seen
    // before events.
    if (!best_key || *key > *best_key) {
      best_key = key;
      best = std::string(ts->get_string());
    }
  };
  for (const auto& m : session.messages) consider(m);
  for (const auto& e : session.timeline_events) consider(e);
  return best;
}

// The audit log, the attachment store and the project store are built from workspace_, not from
// the parameter, which has been moved from by then. This depends on workspace_ being declared
// before them in the class.
ChatService::ChatService(bus::MessageBus& bus, std::shared_ptr<agent::SessionManager> sessions,
                         fs::path workspace, ChatServiceOptions options,
                         std::shared_ptr<records::AttachmentStore> attachments)
    : bus_(bus),
      sessions_(std::move(sessions)),
      workspace_(std::move(workspace)),
      options_(options),
      audit_(workspace_),
      attachments_(attachments ? std::move(attachments)
                               : std::make_shared<records::AttachmentStore>(workspace_)),
      projects_(workspace_, options_.clock) {}

async::Awaitable<json::Object> ChatService::send_message(std::string content,
                                                         std::string session_id,
                                                         json::Array attachments) {
  // The counter makes the id unique within this service (rest-1, rest-2, ...), so two sends to one
  // session wait under different keys.
  std::string request_id = "rest-" + std::to_string(++next_request_);
  async::OneShot<json::Object> done;
  // Registered before the message is published, so an answer cannot come in while there is no
  // entry for it.
  pending_[request_id] = Pending{session_id, done};
  // Takes the entry out on every way out of the coroutine: an answer, a timeout, an exception or
  // the destruction of the suspended frame. It refers to request_id, which is declared earlier and
  // therefore outlives it.
  struct Remove {
    std::map<std::string, Pending>& pending;
    const std::string& id;
    ~Remove() { pending.erase(id); }
  } remove{pending_, request_id};

  json::Value given(std::move(attachments));
  // Runs once the entry is guarded, so an exception here leaves nothing pending.
  json::Array checked = resolve_attachments(&given, *attachments_);
  bus::InboundMessage msg;
  msg.channel = "web";
  msg.sender_id = "web_user";
  msg.chat_id = session_id;
  msg.content = std::move(content);
  // Has to come before `checked` is moved into the metadata below.
  msg.media = image_paths(checked);
  msg.metadata["sync_response"] = true;
  msg.metadata["attachments"] = std::move(checked);
  msg.metadata[kRequestKey] = request_id;
  // Names the session key outright, the same key the other methods pass to the session manager.
  msg.session_key_override = session_id;
  msg.capabilities = web_capabilities();
  msg.capabilities.reply_always = true;  // the request waits for an answer, even an empty one
  bus_.publish_inbound(std::move(msg));

  auto limit = std::chrono::duration_cast<async::Duration>(options_.reply_timeout);
  std::optional<json::Object> reply = co_await done.wait_for(limit, *options_.clock);
  if (reply) co_return std::move(*reply);
  // A timeout is answered with the same three keys as a reply, so callers handle one shape. The
  // published message is not withdrawn; an answer that comes later finds no entry, and
  // deliver_response returns false.
  json::Object timed_out;
  timed_out["response"] = "Request timed out. Please try again.";
  timed_out["session_id"] = session_id;
  timed_out["tools_used"] = json::Array();
  co_return timed_out;
}

// Leaves the entry in the map, because the send erases it itself when it ends. The session id in
// the reply comes from the entry, not from the caller.
bool ChatService::deliver_response(const std::string& request_id, std::string response,
                                   json::Array tools_used) {
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return false;
  json::Object reply;
  reply["response"] = std::move(response);
  reply["session_id"] = it->second.session_id;
  reply["tools_used"] = std::move(tools_used);
  return it->second.reply.set_value(std::move(reply));
}

// Accepts a message only when it is on the web channel, carries a text request id and has none of
// the flags below. A false result leaves the message for the caller to route elsewhere.
bool ChatService::deliver_outbound(const bus::OutboundMessage& msg) {
  const json::Object& m = msg.metadata;
  const json::Value* id = json::find(m, kRequestKey);
  if (msg.channel != "web" || !id || !id->is_string()) return false;
  // A message with one of these flags is not the final answer, though it may carry the request id.
  // Taking it as one would end the wait early with the wrong text.
  for (const char* key : {"_progress", "_approval_required", "_approval_error",
                          "_session_title_updated", "_guidance_received"})
    if (meta_flag(m, key)) return false;
  json::Array tools;
  if (const json::Value* used = json::find(m, "_tools_used"); used && used->is_array())
    tools = used->get_array();
  return deliver_response(std::string(id->get_string()), msg.content, std::move(tools));
}

// Works on copies, so the session keeps its content as stored and only the returned history is
// cleaned. Messages that are not objects pass through as they are.
json::Object ChatService::get_history(const std::string& session_id) {
  auto session = sessions_->get_or_create(session_id);
  json::Array messages;
  for (const auto& item : session->messages) {
    if (!item.is_object()) {
      messages.push_back(item);
      continue;
    }
    json::Object copy = item.get_object();
    if (const json::Value* content = json::find(copy, "content"))
      copy["content"] = sanitize_content(*content);
    if (const json::Value* refs = json::find(copy, "attachments"); refs && refs->is_array())
      copy["attachments"] = attachments_->hydrate_refs(*refs);
    messages.push_back(std::move(copy));
  }
  json::Object out;
  out["messages"] = std::move(messages);
  out["timeline_events"] = session->timeline_events;
  return out;
}

// The session's own data comes first; the two extra arguments fill in only when it has no readable
// timestamp or no project of its own.
json::Object ChatService::session_summary(const agent::Session& session,
                                          const json::Value& fallback_updated,
                                          const json::Value& entry_project) {
  json::Object s;
  s["session_id"] = session.key;
  auto last = last_activity(session);
  s["updated_at"] = last ? json::Value(*last) : fallback_updated;
  s["created_at"] = session.created_at;
  s["message_count"] = static_cast<std::int64_t>(session.messages.size());
  s["first_message"] = session_preview(session);
  auto title = session.title();
  s["title"] = title ? json::Value(*title) : json::Value(nullptr);
  auto project = session.project_id();
  s["project_id"] = project ? json::Value(*project) : entry_project;
  return s;
}

namespace {

// Newest first, compared as text. Entries whose updated_at is null or absent count as empty text
// and go last, and the stable sort keeps equal entries in their incoming order.
void sort_by_updated(json::Array& list) {
  auto text = [](const json::Value& v) {
    const json::Value* u = json::find(v, "updated_at");
    return u && u->is_string() ? std::string(u->get_string()) : std::string();
  };
  std::stable_sort(list.begin(), list.end(),
                   [&](const json::Value& a, const json::Value& b) { return text(a) > text(b); });
}

}  // namespace

// Lists only sessions outside projects. The project is looked up twice, in the list entry and in
// the loaded session, and either one is enough to leave the session out.
json::Array ChatService::list_sessions() {
  json::Array out;
  for (const auto& entry : sessions_->list_sessions()) {
    const json::Value* project = json::find(entry, "project_id");
    // Tested before get_or_create, so a session known to belong to a project is not fetched at
    // all.
    if (project && project->is_string() && !project->get_string().empty()) continue;
    auto session = sessions_->get_or_create(json::get_string(entry, "key"));
    if (session->project_id()) continue;
    const json::Value* updated = json::find(entry, "updated_at");
    out.push_back(session_summary(*session, updated ? *updated : json::Value(nullptr),
                                  project ? *project : json::Value(nullptr)));
  }
  sort_by_updated(out);
  return out;
}

json::Array ChatService::list_project_sessions(const std::string& project_id) {
  json::Array out;
  for (const auto& entry : sessions_->list_sessions()) {
    auto session = sessions_->get_or_create(json::get_string(entry, "key"));
    // An empty optional differs from every string, even an empty one, so sessions without a
    // project never match.
    if (session->project_id() != project_id) continue;
    const json::Value* updated = json::find(entry, "updated_at");
    out.push_back(session_summary(*session, updated ? *updated : json::Value(nullptr)));
  }
  sort_by_updated(out);
  return out;
}

// A missing or blank title leaves the current one alone, so a repeated call does not wipe it. The
// session is saved in either case.
json::Object ChatService::ensure_session(const std::string& session_id,
                                         const std::optional<std::string>& title) {
  auto session = sessions_->get_or_create(session_id);
  if (title && !util::trim_unicode(*title).empty()) session->set_title(title);
  sessions_->save(session);
  json::Object out;
  out["session_id"] = session_id;
  auto t = session->title();
  out["title"] = t ? json::Value(*t) : json::Value(nullptr);
  return out;
}

// Unlike ensure_session, hands the title on even when it is absent or blank. The answer reads it
// back from the session, so it shows what was kept.
json::Object ChatService::rename_session(const std::string& session_id,
                                         const std::optional<std::string>& title) {
  auto session = sessions_->get_or_create(session_id);
  session->set_title(title);
  sessions_->save(session);
  json::Object out;
  out["session_id"] = session_id;
  auto t = session->title();
  out["title"] = t ? json::Value(*t) : json::Value(nullptr);
  return out;
}

// The audit entry comes after the save, so a save that throws is not recorded as a success.
bool ChatService::clear_history(const std::string& session_id) {
  auto session = sessions_->get_or_create(session_id);
  session->clear();
  sessions_->save(session);
  auto [channel, chat] = split_session_key(session_id);
  audit_.record("session.cleared", "success", session_id, channel, chat, "web_user");
  return true;
}

bool ChatService::delete_message(const std::string& session_id, const std::string& timestamp) {
  auto session = sessions_->get_or_create(session_id);
  // No message was deleted for this timestamp, so there is nothing to save or to record.
  if (!session->delete_message(timestamp)) return false;
  sessions_->save(session);
  auto [channel, chat] = split_session_key(session_id);
  json::Object details;
  details["timestamp"] = timestamp;
  audit_.record("session.message.deleted", "success", session_id, channel, chat, "web_user",
                details);
  return true;
}

// The audit action is a parameter so that delete_project can log its sessions under a name of its
// own. Whether uploads existed goes only into the audit details; the result is true whenever
// nothing throws.
bool ChatService::delete_session(const std::string& session_id, std::string_view audit_action) {
  sessions_->remove(session_id);  // a failure here fails the request

  // The store names and contains the directory; a link in its place goes, never its target.
  bool existed = attachments_->remove_session_uploads(session_id);
  auto [channel, chat] = split_session_key(session_id);
  json::Object details;
  details["uploads_removed"] = existed;
  audit_.record(audit_action, "success", session_id, channel, chat, "web_user", details);
  return true;
}

namespace {

json::Object project_item(const records::ProjectRecord& p, std::int64_t sessions) {
  json::Object o = p.to_json();
  o["session_count"] = sessions;
  return o;
}

// Turns a missing project into NotFound and returns a copy, which stays usable after the store
// drops the record.
records::ProjectRecord require_project(records::ProjectStore& store, const std::string& id) {
  auto p = store.get_project(id);
  if (!p) throw NotFound("Project not found");
  return *p;
}

}  // namespace

// Each count comes from a full pass over the session list, so the work grows with projects times
// sessions.
json::Object ChatService::list_projects() {
  json::Array items;
  for (const auto& p : projects_.list_projects())
    items.push_back(project_item(p, static_cast<std::int64_t>(list_project_sessions(p.id).size())));
  json::Object out;
  out["items"] = std::move(items);
  return out;
}

json::Object ChatService::create_project(const std::string& name) {
  return project_item(projects_.create_project(name), 0);
}

json::Object ChatService::get_project_detail(const std::string& project_id) {
  records::ProjectRecord p = require_project(projects_, project_id);
  json::Object out;
  out["project"] = p.to_json();
  out["sessions"] = list_project_sessions(project_id);
  return out;
}

json::Object ChatService::rename_project(const std::string& project_id, const std::string& name) {
  json::Object out;
  out["project"] = projects_.rename_project(project_id, name).to_json();
  return out;
}

json::Object ChatService::create_project_session(const std::string& project_id,
                                                 const std::string& session_id,
                                                 const std::optional<std::string>& title) {
  // Checked first, so a request for an unknown project does not touch any session.
  require_project(projects_, project_id);
  auto session = sessions_->get_or_create(session_id);
  session->set_project_id(project_id);
  if (title && !util::trim_unicode(*title).empty()) session->set_title(title);
  sessions_->save(session);
  // A new session has no dated message yet, so its own updated_at serves as the fallback.
  return session_summary(*session, json::Value(session->updated_at));
}

json::Object ChatService::move_session_to_project(const std::string& project_id,
                                                  const std::string& session_id) {
  require_project(projects_, project_id);
  auto session = sessions_->get_or_create(session_id);
  // Refused for any project, even the one asked for, so moving a session twice gives a conflict
  // the second time.
  if (session->project_id()) throw Conflict("Session already belongs to a project");
  session->set_project_id(project_id);
  sessions_->save(session);
  json::Object out;
  out["session"] = session_summary(*session, json::Value(session->updated_at));
  return out;
}

json::Object ChatService::delete_project(const std::string& project_id) {
  records::ProjectRecord p = require_project(projects_, project_id);
  std::int64_t deleted = 0;
  // The list is a separate array made before the loop, so deleting sessions does not disturb the
  // iteration.
  for (const auto& s : list_project_sessions(project_id)) {
    delete_session(json::get_string(s, "session_id"), "project.session.deleted");
    ++deleted;
  }
  // The project goes last. If deleting a session throws, the record is still there and the call
  // can be repeated for the remaining sessions.
  projects_.delete_project(project_id);
  json::Object details;
  details["project_id"] = project_id;
  details["project_name"] = p.name;
  details["deleted_session_count"] = deleted;
  // The session, channel and chat fields are empty because the event belongs to a project, not to
  // one session.
  audit_.record("project.deleted", "success", "", "", "", "web_user", details);
  json::Object out;
  out["success"] = true;
  out["project_id"] = project_id;
  out["deleted_session_count"] = deleted;
  return out;
}

}  // namespace corvane::server
