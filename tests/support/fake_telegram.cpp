/*
 * Imitates the Telegram Bot API and an audio transcription endpoint over local HTTP and keeps what
 * it receives for tests to inspect. Telegram requests all arrive at handle(), which checks path,
 * token and method, applies a pending fault, and otherwise builds the answer and records the call.
 * getUpdates stays open until push_update() queues something or its time runs out. A mutex guards
 * the data shared by test threads and the server loop; blocking waits use a condition variable,
 * while coroutines wait on lists that belong to the loop. The transcription server reuses
 * parse_multipart().
 */
#include "support/fake_telegram.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <deque>
#include <set>

#include "corvane/net/url_codec.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::testing {

// Malformed input raises no error: without a boundary the result is empty, and a part cut short
// ends the parse with the parts found before it.
std::vector<MultipartPart> parse_multipart(const std::string& content_type,
                                           const std::string& body) {
  std::vector<MultipartPart> parts;
  size_t b = content_type.find("boundary=");
  if (b == std::string::npos) return parts;
  // For boundary="abc"; charset=x the text after the equals sign is cut at the semicolon, then
  // loses its quotes, so the delimiter becomes --abc.
  std::string boundary = content_type.substr(b + 9);
  if (size_t semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // Two dashes right after the delimiter mark the end of the whole body.
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
    size_t header_end = body.find("\r\n\r\n", pos);
    if (header_end == std::string::npos) break;
    std::string headers = body.substr(pos, header_end - pos);
    size_t data_start = header_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the data. Searching for
    // both together keeps binary content exact, including line breaks of its own.
    size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string::npos) break;
    MultipartPart part;
    part.data = body.substr(data_start, next - data_start);
    for (const auto& line : util::split(headers, "\r\n")) {
      std::string lower = util::to_lower(line);
      // The prefix is matched in lower case, but the value is cut from the original line so that
      // its case survives.
      if (lower.rfind("content-type:", 0) == 0) part.content_type = util::trim(line.substr(13));
      if (lower.rfind("content-disposition:", 0) == 0) {
        // Tells an absent attribute from an empty one, which matters for the file name: its
        // presence is what makes a part a file.
        auto value_of = [&](const std::string& key) -> std::optional<std::string> {
          size_t k = line.find(key + "=\"");
          if (k == std::string::npos) return std::nullopt;
          size_t start = k + key.size() + 2;
          size_t end = line.find('"', start);
          return line.substr(start, end - start);
        };
        // "filename" contains "name": look for the field name as a whole word.
        size_t k = line.find("; name=\"");
        if (k != std::string::npos) {
          size_t start = k + 8;
          part.name = line.substr(start, line.find('"', start) - start);
        }
        part.file_name = value_of("filename");
      }
    }
    parts.push_back(std::move(part));
    // Skips only the line break, so `pos` is on the delimiter again, as the top of the loop
    // expects.
    pos = next + 2;
  }
  return parts;
}

// Returns the first problem found, or nothing when the markup is acceptable. Open tags are kept on
// a stack, so "<b><i>x</b></i>" fails at </b> with "unmatched end tag b", because i is the
// innermost open tag.
std::optional<std::string> telegram_html_error(const std::string& html) {
  static const std::set<std::string> allowed = {
      "b",   "strong", "i",    "em",  "u",    "ins",        "s",         "strike",
      "del", "a",      "code", "pre", "span", "tg-spoiler", "blockquote"};
  std::vector<std::string> open;
  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '<') {
      size_t end = html.find('>', i);
      if (end == std::string::npos) return "unclosed tag";
      std::string tag = html.substr(i + 1, end - i - 1);
      bool closing = !tag.empty() && tag[0] == '/';
      if (closing) tag = tag.substr(1);
      // Cuts at the first space to drop attributes: a tag with an href is checked as "a". Without
      // a space the whole tag is the name. The comparison is case-sensitive, so <B> is refused.
      std::string name = tag.substr(0, tag.find(' '));
      if (!allowed.count(name)) return "unsupported tag " + name;
      if (closing) {
        if (open.empty() || open.back() != name) return "unmatched end tag " + name;
        open.pop_back();
      } else {
        open.push_back(name);
      }
      i = end + 1;
    } else if (c == '>') {
      // The bracket that ends a tag was skipped along with the tag, so one met here stands in
      // plain text.
      return "unescaped >";
    } else if (c == '&') {
      // Takes everything up to the next semicolon as the entity: "&lt;" gives "lt" and passes,
      // while "a & b; c" gives " b" and is refused as unknown.
      size_t semi = html.find(';', i);
      if (semi == std::string::npos) return "unescaped &";
      std::string ent = html.substr(i + 1, semi - i - 1);
      bool ok = ent == "lt" || ent == "gt" || ent == "amp" || ent == "quot" ||
                (ent.size() > 1 && ent[0] == '#');
      if (!ok) return "unknown entity " + ent;
      i = semi + 1;
    } else {
      ++i;
    }
  }
  // Names the innermost tag still open at the end of the text.
  if (!open.empty()) return "unclosed " + open.back();
  return std::nullopt;
}

namespace detail {

// A prepared failure for one method; `times` is how many more requests it will answer.
struct Fault {
  int status;
  std::string description;
  std::optional<int> retry_after;
  int times;
};

// `token` and `ex` are set in the constructor and read without the lock. The other data can change
// while the server runs and needs the mutex, except the two wait lists, which are not covered by
// it and must stay on the loop.
struct FakeTelegramState {
  async::Executor ex;
  std::string token;
  std::vector<std::string> other_tokens;  // accepted as well
  mutable std::mutex mutex;
  std::condition_variable changed;
  // Kept in ascending id order; an update leaves only when a poll's offset has moved past it.
  std::deque<json::Object> updates;
  int64_t next_update_id = 1000;
  std::map<std::string, std::pair<std::string, std::string>> files;  // id -> (path, bytes)
  std::map<std::string, Fault> faults;                               // lower-case method
  std::vector<TelegramCall> calls;
  int64_t next_message_id = 5000;
  async::detail::WaitList update_waiters;  // loop only
  async::detail::WaitList call_waiters;    // loop only
};

}  // namespace detail

namespace {

using detail::FakeTelegramState;

// These spellings are the ones stored in recorded calls, whatever case the client used in the
// path.
const std::vector<std::string>& known_methods() {
  static const std::vector<std::string> m = {
      "getMe",       "getUpdates",       "deleteWebhook",  "setMyCommands",      "getFile",
      "sendMessage", "sendMessageDraft", "sendChatAction", "setMessageReaction", "editMessageText",
      "sendPhoto",   "sendVoice",        "sendAudio",      "sendDocument"};
  return m;
}

// HTML without its tags, every entity counted as one character.
std::string visible_text(const std::string& html) {
  // Used for measuring only: "<b>a&amp;b</b>" becomes "a_b", which is 3 characters.
  std::string out;
  for (size_t i = 0; i < html.size(); ++i) {
    if (html[i] == '<') {
      size_t end = html.find('>', i);
      // This runs before the markup is checked, so an unclosed tag or entity must end the scan
      // here; the check reports it afterwards.
      if (end == std::string::npos) break;
      i = end;
    } else if (html[i] == '&') {
      size_t semi = html.find(';', i);
      if (semi == std::string::npos) break;
      out += '_';
      i = semi;
    } else {
      out += html[i];
    }
  }
  return out;
}

// The status is sent both as the HTTP status and in the body, and the waiting time goes under
// "parameters", where Bot API clients read it.
net::HttpResponse api_error(int status, const std::string& description,
                            std::optional<int> retry_after = std::nullopt) {
  json::Object body;
  body["ok"] = false;
  body["error_code"] = status;
  body["description"] = description;
  if (retry_after) {
    json::Object params;
    params["retry_after"] = *retry_after;
    body["parameters"] = std::move(params);
  }
  return net::HttpResponse::json(body, status);
}

net::HttpResponse api_ok(json::Value result) {
  json::Object body;
  body["ok"] = true;
  body["result"] = std::move(result);
  return net::HttpResponse::json(body);
}

// Merges the query string and the body into one object and puts uploaded files into `files`.
json::Object read_params(const net::HttpRequest& req, std::map<std::string, MultipartPart>* files) {
  json::Object params;
  // Query values go in first, so a body parameter of the same name replaces them.
  for (const auto& [k, v] : req.query) params[k] = v;
  std::string type = util::to_lower(req.headers.get("Content-Type").value_or(""));
  // Form values arrive as text. Only those that look like an object or array and parse as one are
  // converted; "42" stays a string, and so does "{oops".
  auto decoded = [](const std::string& text) -> json::Value {
    if (!text.empty() && (text[0] == '{' || text[0] == '['))
      if (auto v = json::try_parse(text)) return *v;
    return json::Value(text);
  };
  if (type.find("application/json") != std::string::npos) {
    if (auto v = json::try_parse(req.body); v && v->is_object())
      for (const auto& item : v->get_object()) params[item.key()] = item.value();
  } else if (type.find("multipart/form-data") != std::string::npos) {
    // Passes the header in its original case, since the boundary has to match the body exactly;
    // `type` was lowered only for recognising the format.
    for (auto& part : parse_multipart(req.headers.get("Content-Type").value_or(""), req.body)) {
      if (part.file_name)
        (*files)[part.name] = part;
      else
        params[part.name] = decoded(part.data);
    }
  } else if (type.find("x-www-form-urlencoded") != std::string::npos) {
    for (const auto& [k, v] : net::parse_query(req.body)) params[k] = decoded(v);
  }
  return params;
}

// Accepts numbers and numeric text alike, because form and query values stay strings. Text such as
// "@name" makes stoll throw and yields the fallback.
int64_t int_param(const json::Object& params, std::string_view key, int64_t fallback) {
  const json::Value* v = json::find(params, key);
  if (!v) return fallback;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_string()) {
    try {
      return std::stoll(std::string(v->get_string()));
    } catch (...) {
      return fallback;
    }
  }
  return fallback;
}

// Must run on the loop, because it wakes `call_waiters`. The lock is released before the
// notifications so that a woken thread can take the mutex at once.
void record(FakeTelegramState& s, TelegramCall call) {
  {
    std::lock_guard lock(s.mutex);
    s.calls.push_back(std::move(call));
  }
  s.changed.notify_all();
  s.call_waiters.notify_all();
}

// Takes the mutex itself, so a caller must not hold it already. Ids count up from 5000 across all
// chats.
json::Object sent_message(FakeTelegramState& s, const json::Object& params) {
  json::Object m;
  {
    std::lock_guard lock(s.mutex);
    m["message_id"] = s.next_message_id++;
  }
  json::Object chat;
  chat["id"] = int_param(params, "chat_id", 0);
  m["chat"] = std::move(chat);
  // A fixed time keeps the replies the same from run to run.
  m["date"] = 1767225600;
  if (const json::Value* t = json::find(params, "text")) m["text"] = *t;
  return m;
}

async::Awaitable<net::HttpResponse> get_updates(std::shared_ptr<FakeTelegramState> s,
                                                json::Object params) {
  int64_t offset = int_param(params, "offset", 0);
  // Keeps the limit between 1 and 100: a request for 500 gets at most 100, a request for 0 gets
  // one.
  int64_t limit = std::clamp<int64_t>(int_param(params, "limit", 100), 1, 100);
  int64_t timeout = std::max<int64_t>(int_param(params, "timeout", 0), 0);
  // With no timeout the deadline is already reached, so the first pass answers even when the list
  // is empty.
  auto deadline = async::real_time().now() + std::chrono::seconds(timeout);
  while (true) {
    json::Array result;
    {
      std::lock_guard lock(s->mutex);
      // The offset acknowledges older updates: with 1000, 1001 and 1002 queued, offset 1002
      // removes the first two. Looking only at the front is enough because the ids ascend. Offset
      // 0 removes nothing.
      while (!s->updates.empty() && offset > 0 &&
             json::find(s->updates.front(), "update_id")->get_int64() < offset)
        s->updates.pop_front();
      // Copies without removing, so a client that does not raise its offset gets the same updates
      // again.
      for (const auto& u : s->updates) {
        if (static_cast<int64_t>(result.size()) >= limit) break;
        result.push_back(u);
      }
    }
    if (!result.empty() || async::real_time().now() >= deadline) co_return api_ok(result);
    // The mutex was released at the end of the block above, before this suspension. The result can
    // be ignored because the loop checks both the queue and the deadline again.
    bool notified = co_await s->update_waiters.wait(deadline);
    (void)notified;
  }
}

// Requests with a bad path, an unknown token or an unknown method return early and are not
// recorded as calls.
async::Awaitable<net::HttpResponse> handle(std::shared_ptr<FakeTelegramState> s,
                                           net::HttpRequest req) {
  std::vector<std::string> segments = net::split_path(req.path);
  // The token of "bot<token>", when it is one the fake answers to.
  auto token_of = [&s](const std::string& segment) -> std::optional<std::string> {
    if (segment == "bot" + s->token) return s->token;
    std::lock_guard lock(s->mutex);
    for (const auto& t : s->other_tokens)
      if (segment == "bot" + t) return t;
    return std::nullopt;
  };
  // /file/bot<token>/<path...>
  if (segments.size() >= 3 && segments[0] == "file") {
    std::optional<std::string> file_token = token_of(segments[1]);
    if (!file_token) co_return api_error(401, "Unauthorized");
    // Cuts off the prefix by length: for token T1 and /file/botT1/docs/a.txt that is 9 + 2 + 1 =
    // 12 characters, which leaves docs/a.txt. Decoding comes after, as escapes would upset the
    // count.
    std::string path = req.path.substr(std::string("/file/bot").size() + file_token->size() + 1);
    path = net::percent_decode(path);
    std::lock_guard lock(s->mutex);
    for (const auto& [id, file] : s->files)
      if (file.first == path)
        co_return net::HttpResponse::text(file.second, 200, "application/octet-stream");
    co_return api_error(404, "Not Found");
  }
  if (segments.size() != 2 || segments[0].rfind("bot", 0) != 0)
    co_return api_error(404, "Not Found");
  std::optional<std::string> token = token_of(segments[0]);
  if (!token) co_return api_error(401, "Unauthorized");
  std::string method;
  for (const auto& m : known_methods())
    if (util::iequals(m, segments[1])) method = m;
  if (method.empty()) co_return api_error(404, "Not Found: method not found");

  TelegramCall call;
  call.method = method;
  call.params = read_params(req, &call.files);
  call.token = *token;

  std::optional<detail::Fault> fault;
  {
    std::lock_guard lock(s->mutex);
    auto it = s->faults.find(util::to_lower(method));
    if (it != s->faults.end()) {
      // Copied before the count goes down, since the erase would destroy it. With `times` 2 the
      // first request leaves 1, and the second brings it to 0 and removes the entry.
      fault = it->second;
      if (--it->second.times <= 0) s->faults.erase(it);
    }
  }
  if (fault) {
    // A planned failure is recorded with its status, but the method's own checks and effects are
    // skipped.
    call.status = fault->status;
    record(*s, call);
    co_return api_error(fault->status, fault->description, fault->retry_after);
  }

  net::HttpResponse res;
  if (method == "getUpdates") {
    // Recorded before the wait, unlike the other methods, so a test can see that a poll has begun
    // while it is still open.
    record(*s, call);
    json::Object params = call.params;
    auto pending = get_updates(s, std::move(params));
    res = co_await std::move(pending);
    co_return res;
  }
  if (method == "getMe") {
    json::Object me;
    me["id"] = FakeTelegramServer::kBotId;
    me["is_bot"] = true;
    me["first_name"] = "Corvane Test";
    me["username"] = FakeTelegramServer::kBotUsername;
    me["can_read_all_group_messages"] = false;
    me["has_topics_enabled"] = false;
    res = api_ok(me);
  } else if (method == "deleteWebhook" || method == "setMyCommands" || method == "sendChatAction" ||
             method == "setMessageReaction") {
    res = api_ok(true);
  } else if (method == "getFile") {
    std::string id = json::get_string(json::Value(call.params), "file_id");
    std::lock_guard lock(s->mutex);
    auto it = s->files.find(id);
    if (it == s->files.end()) {
      res = api_error(400, "Bad Request: invalid file_id");
    } else if (it->second.second.size() > 20 * 1024 * 1024) {
      res = api_error(400, "Bad Request: file is too big");
    } else {
      // A file of exactly 20 MiB still gets here; one byte more is refused above.
      json::Object file;
      file["file_id"] = id;
      file["file_unique_id"] = "u" + id;
      file["file_size"] = it->second.second.size();
      file["file_path"] = it->second.first;
      res = api_ok(file);
    }
  } else if (method == "sendMessage" || method == "sendMessageDraft" ||
             method == "editMessageText") {
    std::string text = json::get_string(json::Value(call.params), "text");
    bool draft = method == "sendMessageDraft";
    std::string parse_mode = json::get_string(json::Value(call.params), "parse_mode");
    // Telegram counts the text after the markup is taken out.
    size_t length = util::utf8_length(parse_mode == "HTML" ? visible_text(text) : text);
    std::optional<std::string> html_error;
    if (parse_mode == "HTML") html_error = telegram_html_error(text);
    // Group chats have negative ids, and a missing or non-numeric id reads as 0, so both are
    // refused. This comes before the length and markup checks, and the first failure decides the
    // answer.
    if (draft && int_param(call.params, "chat_id", 0) <= 0) {
      res = api_error(400, "Bad Request: drafts can be sent to private chats only");
    } else if ((!draft && length == 0) || length > 4096) {
      res = api_error(400, "Bad Request: message text is empty or too long");
    } else if (html_error) {
      res = api_error(400, "Bad Request: can't parse entities: " + *html_error);
    } else {
      // A draft is answered with plain true and uses up no message id.
      res = draft ? api_ok(true) : api_ok(sent_message(*s, call.params));
    }
  } else {  // sendPhoto, sendVoice, sendAudio, sendDocument
    std::string field = method == "sendPhoto"   ? "photo"
                        : method == "sendVoice" ? "voice"
                        : method == "sendAudio" ? "audio"
                                                : "document";
    // The media may be an uploaded file or an ordinary parameter, such as the id of a file sent
    // before.
    if (!call.files.count(field) && !json::find(call.params, field))
      res = api_error(400, "Bad Request: there is no " + field + " in the request");
    else
      res = api_ok(sent_message(*s, call.params));
  }
  // Taken from the finished response, so refused calls are recorded with their error status too.
  call.status = res.status;
  record(*s, std::move(call));
  co_return res;
}

}  // namespace

FakeTelegramServer::FakeTelegramServer(async::Executor ex, std::string token)
    : state_(std::make_shared<FakeTelegramState>()) {
  // Kept so that push_update() can hand its wake-up to the loop.
  state_->ex = ex;
  state_->token = std::move(token);
  net::Router router;
  auto state = state_;
  // The token is part of the path, so a single fallback takes all requests and handle() does the
  // routing.
  router.fallback([state](net::HttpRequest req) { return handle(state, std::move(req)); });
  server_ = std::make_unique<net::HttpServer>(ex, std::move(router));
}

FakeTelegramServer::~FakeTelegramServer() = default;

void FakeTelegramServer::start() { server_->start(); }
uint16_t FakeTelegramServer::port() const { return server_->port(); }
std::string FakeTelegramServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}
const std::string& FakeTelegramServer::token() const { return state_->token; }

// Adds a further token beside the first; each call's `token` tells which one was used.
void FakeTelegramServer::accept_token(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->other_tokens.push_back(std::move(token));
}

int64_t FakeTelegramServer::push_update(json::Object update) {
  int64_t id;
  {
    std::lock_guard lock(state_->mutex);
    // The id is assigned and the update queued under one lock, so that concurrent pushes cannot
    // break the ascending order. An "update_id" given by the caller is overwritten.
    id = state_->next_update_id++;
    update["update_id"] = id;
    state_->updates.push_back(std::move(update));
  }
  auto state = state_;
  // The wait list belongs to the loop, so a test thread may not notify it directly. The posted
  // function holds the state itself and does not depend on the server object.
  boost::asio::post(state_->ex, [state] { state->update_waiters.notify_all(); });
  return id;
}

void FakeTelegramServer::add_file(std::string file_id, std::string file_path, std::string bytes) {
  std::lock_guard lock(state_->mutex);
  state_->files[file_id] = {std::move(file_path), std::move(bytes)};
}

// Keeps one fault per method: a second call for the same method replaces the first. The method's
// case does not matter here.
void FakeTelegramServer::fail_next(std::string method, int status, std::string description,
                                   std::optional<int> retry_after, int times) {
  std::lock_guard lock(state_->mutex);
  state_->faults[util::to_lower(method)] = {status, std::move(description), retry_after, times};
}

std::vector<TelegramCall> FakeTelegramServer::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

// Compares exactly, so the name needs the spelling from known_methods(); "sendmessage" finds
// nothing.
std::vector<TelegramCall> FakeTelegramServer::calls_of(const std::string& method) const {
  std::vector<TelegramCall> out;
  for (auto& c : calls())
    if (c.method == method) out.push_back(std::move(c));
  return out;
}

// Blocks the calling thread, so it must not run on the loop, where it would hold up the very
// handlers it waits for. `n` counts calls since the start, not new ones. Returns false when time
// runs out first.
bool FakeTelegramServer::wait_for_calls(const std::string& method, size_t n,
                                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& c : state_->calls)
      if (c.method == method) ++count;
    return count >= n;
  });
}

bool FakeTelegramServer::wait_for(const std::function<bool(const std::vector<TelegramCall>&)>& done,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // `done` runs with the mutex held, so it must not call calls() or other members that lock it.
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->calls); });
}

async::Awaitable<void> FakeTelegramServer::until_calls(std::string_view method_name, size_t n) {
  auto state = state_;
  // Copied because the view's text may be gone by the time the coroutine resumes.
  std::string method(method_name);
  // A wake-up can come from a call to another method, so the count is taken again each time. It
  // has to run on the loop, where no call can be recorded between the count and the wait.
  while (calls_of(method).size() < n) {
    bool notified = co_await state->call_waiters.wait();
    (void)notified;
  }
}

async::Awaitable<void> FakeTelegramServer::stop() {
  // Touches a loop-only list, so stop() has to be awaited on the loop.
  state_->update_waiters.notify_all();
  co_await server_->stop();
}

// --- transcription ---

namespace detail {
struct FakeTranscriptionState {
  mutable std::mutex mutex;
  // When unset, the answer is a JSON object without a "text" member.
  std::optional<std::string> text = std::string("hello from a voice note");
  int status = 200;
  std::vector<FakeTranscriptionServer::Upload> uploads;
};
}  // namespace detail

namespace {

async::Awaitable<net::HttpResponse> transcribe(std::shared_ptr<detail::FakeTranscriptionState> s,
                                               net::HttpRequest req) {
  FakeTranscriptionServer::Upload up;
  up.authorization = req.headers.get("Authorization").value_or("");
  for (auto& part : parse_multipart(req.headers.get("Content-Type").value_or(""), req.body)) {
    if (part.name == "model") up.model = part.data;
    // The file name distinguishes nothing here: the part is recognised by its field name, and a
    // missing file name is stored as empty.
    if (part.name == "file") {
      up.file_name = part.file_name.value_or("");
      up.data = part.data;
    }
  }
  // Taken after the parsing and held to the end, which is fine because nothing below suspends.
  std::lock_guard lock(s->mutex);
  // Stored before the status is looked at, so uploads answered with an error are listed too.
  s->uploads.push_back(std::move(up));
  if (s->status != 200) co_return net::HttpResponse::error(s->status, "failed");
  json::Object body;
  if (s->text) body["text"] = *s->text;
  co_return net::HttpResponse::json(body);
}

}  // namespace

FakeTranscriptionServer::FakeTranscriptionServer(async::Executor ex)
    : state_(std::make_shared<detail::FakeTranscriptionState>()) {
  net::Router router;
  auto state = state_;
  // The path begins with /openai/v1, which base_url() leaves out, so a client has to add it.
  router.post("/openai/v1/audio/transcriptions",
              [state](net::HttpRequest req) { return transcribe(state, std::move(req)); });
  server_ = std::make_unique<net::HttpServer>(ex, std::move(router));
}
FakeTranscriptionServer::~FakeTranscriptionServer() = default;
void FakeTranscriptionServer::start() { server_->start(); }
std::string FakeTranscriptionServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}
void FakeTranscriptionServer::set_text(std::optional<std::string> text) {
  std::lock_guard lock(state_->mutex);
  state_->text = std::move(text);
}
// Stays in force for later requests until changed again; a value other than 200 turns them into
// errors.
void FakeTranscriptionServer::set_status(int status) {
  std::lock_guard lock(state_->mutex);
  state_->status = status;
}
std::vector<FakeTranscriptionServer::Upload> FakeTranscriptionServer::uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploads;
}
async::Awaitable<void> FakeTranscriptionServer::stop() { co_await server_->stop(); }

}  // namespace corvane::testing
