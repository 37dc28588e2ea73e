// /api/knowledge: knowledge bases, their documents (multipart uploads processed in the
// background) and the links between sessions and knowledge bases.
#include "corvane/log/log.hpp"
#include "corvane/net/multipart.hpp"
#include "corvane/server/knowledge_desk.hpp"
#include "corvane/server/routes/routes.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::server::routes {

namespace {

using Handler = std::function<async::Awaitable<net::HttpResponse>(net::HttpRequest)>;

// The files of an upload form ("files" parts with a file name), held in memory: the desk
// takes each document whole.
class UploadForm final : public net::MultipartSink {
 public:
  void part_begin(const net::MultipartPart& part) override {
    keep_ = part.name == "files" && part.filename.has_value();
    if (keep_) files.push_back(KnowledgeUpload{*part.filename, {}});
  }
  void part_data(std::string_view data) override {
    if (keep_) files.back().content.append(data);
  }
  void part_end() override { keep_ = false; }

  std::vector<KnowledgeUpload> files;

 private:
  bool keep_ = false;
};

std::vector<KnowledgeUpload> uploaded_files(const net::HttpRequest& req) {
  std::string type = req.headers.get("Content-Type").value_or("");
  if (!util::to_lower(type).starts_with("multipart/form-data"))
    throw InvalidInput("Content-Type must be multipart/form-data", 415);
  std::optional<std::string> boundary = net::multipart_boundary(type);
  if (!boundary) throw InvalidInput("Malformed multipart body: no boundary");
  UploadForm form;
  net::MultipartParser parser(*boundary, form, net::MultipartLimits{.max_parts = 1000});
  parser.feed(req.body);
  parser.finish();
  return std::move(form.files);
}

// 404 for a missing base or document where the caller names one; other service errors keep
// their status; anything else answers 500 with `what` and the reason.
template <class Body>
async::Awaitable<net::HttpResponse> guarded(std::string what, bool not_found_passes, Body body) {
  std::optional<net::HttpResponse> res;
  std::string failure;
  try {
    // `body` is a by-value parameter, so the closure and the request inside it live in this
    // coroutine's frame until the handler has finished.
    net::HttpResponse answer = co_await body();
    res = std::move(answer);
  } catch (const RequestInvalid&) {
    // Field errors raised by the handler keep their list of problems for the caller, whatever
    // not_found_passes says.
    throw;
  } catch (const NotFound& e) {
    // This clause must stand before the broader ones. With the flag false, NotFound is not passed
    // on but falls through to the 500 below, its text appended to `what`.
    if (not_found_passes) throw;
    failure = e.what();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    // Cancellation has to keep unwinding, not end as a 500 response.
    if (async::is_cancelled(e)) throw;
    failure = e.what();
  }
  // Set only when the handler returned; otherwise `failure` holds the reason. A response the
  // handler chose itself, such as the 400 in upload(), also leaves here unchanged.
  if (res) co_return std::move(*res);
  co_return net::HttpResponse::error(500, what + ": " + failure);
}

// Three outcomes matter to update(): true, false, and nullopt for a field that is absent or null,
// so that "not sent" is not mistaken for false.
std::optional<bool> optional_flag(const json::Object& body, std::string_view field) {
  const json::Value* v = json::find(body, field);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_bool()) {
    json::Array detail;
    json::Object p;
    p["loc"] = json::Array{json::Value("body"), json::Value(field)};
    p["msg"] = "Input should be a valid boolean";
    p["type"] = "bool_type";
    detail.push_back(std::move(p));
    throw RequestInvalid(std::move(detail));
  }
  return v->as_bool();
}

async::Awaitable<net::HttpResponse> overview(KnowledgeDesk* desk, net::HttpRequest) {
  json::Object out = co_await desk->overview();
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> create(KnowledgeDesk* desk, net::HttpRequest req) {
  json::Object body = json_body(req);
  std::string name = required_text(body, "name");
  // The desk gets a plain string here, empty when none was sent. update() passes the optional on
  // instead, keeping absence visible.
  std::string description = optional_text(body, "description").value_or("");
  json::Object out = co_await desk->create(std::move(name), std::move(description));
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> detail(KnowledgeDesk* desk, net::HttpRequest req) {
  std::string id = req.param("knowledge_base_id");
  json::Object out = co_await desk->detail(std::move(id));
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> update(KnowledgeDesk* desk, net::HttpRequest req) {
  json::Object body = json_body(req);
  std::optional<std::string> name = optional_text(body, "name");
  std::optional<std::string> description = optional_text(body, "description");
  std::optional<bool> enabled = optional_flag(body, "enabled");
  std::string id = req.param("knowledge_base_id");
  json::Object base =
      co_await desk->update(std::move(id), std::move(name), std::move(description), enabled);
  json::Object out;
  // The result is nested under "knowledge_base", whereas create() and detail() return the desk's
  // object as it is.
  out["knowledge_base"] = std::move(base);
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> remove(KnowledgeDesk* desk, net::HttpRequest req) {
  std::string id = req.param("knowledge_base_id");
  json::Object out = co_await desk->remove(std::move(id));
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> get_links(KnowledgeDesk* desk, net::HttpRequest req) {
  std::string session = req.param("session_id");
  // A copy to be moved into the call; `session` is still needed for the response after the await.
  std::string key = session;
  std::vector<std::string> ids = co_await desk->links(std::move(key));
  json::Object out;
  out["session_id"] = session;
  json::Array list;
  for (auto& id : ids) list.emplace_back(id);
  out["knowledge_base_ids"] = std::move(list);
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> put_links(KnowledgeDesk* desk, net::HttpRequest req) {
  json::Object body = json_body(req);
  // The returned value is not used: the field has to pass required_text, but the session that gets
  // changed is the one in the path.
  required_text(body, "session_id");
  // optional_list reads the field as optional, so a missing key has to be refused beforehand.
  if (!json::find(body, "knowledge_base_ids")) {
    json::Array detail;
    json::Object p;
    p["loc"] = json::Array{json::Value("body"), json::Value("knowledge_base_ids")};
    p["msg"] = "Field required";
    p["type"] = "missing";
    detail.push_back(std::move(p));
    throw RequestInvalid(std::move(detail));
  }
  json::Array sent = optional_list(body, "knowledge_base_ids");
  std::vector<std::string> ids;
  // All entries are checked before set_links is called, so one entry that is not a string rejects
  // the request with the links untouched.
  for (const auto& v : sent) {
    if (!v.is_string()) {
      json::Array detail;
      json::Object p;
      p["loc"] = json::Array{json::Value("body"), json::Value("knowledge_base_ids")};
      p["msg"] = "Input should be a valid string";
      p["type"] = "string_type";
      detail.push_back(std::move(p));
      throw RequestInvalid(std::move(detail));
    }
    ids.emplace_back(v.get_string());
  }
  std::string session = req.param("session_id");
  std::string key = session;
  co_await desk->set_links(std::move(key), std::move(ids));
  json::Object out;
  out["session_id"] = session;
  // Echoes the list as the client sent it, not as read back from the desk. The ids were copied out
  // above, so `sent` is still whole and can be moved.
  out["knowledge_base_ids"] = std::move(sent);
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> upload(KnowledgeDesk* desk, net::HttpRequest req) {
  std::vector<KnowledgeUpload> files = uploaded_files(req);
  if (files.empty()) co_return net::HttpResponse::error(400, "No files provided");
  std::string id = req.param("knowledge_base_id");
  json::Array docs = co_await desk->upload(std::move(id), std::move(files));
  json::Object out;
  out["documents"] = std::move(docs);
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> delete_document(KnowledgeDesk* desk, net::HttpRequest req) {
  std::string base = req.param("knowledge_base_id");
  std::string doc = req.param("document_id");
  std::string base_arg = base, doc_arg = doc;
  co_await desk->delete_document(std::move(base_arg), std::move(doc_arg));
  json::Object out;
  // Reached only when the desk call did not throw; a failure goes to guarded() instead.
  out["success"] = true;
  out["knowledge_base_id"] = base;
  out["document_id"] = doc;
  co_return net::HttpResponse::json(out);
}

// Wraps a handler with the error mapping of its endpoint.
template <class F>
net::Handler mapped(KnowledgeDesk* desk, std::string what, bool not_found_passes, F f) {
  return [desk, what = std::move(what), not_found_passes, f](net::HttpRequest req) {
    // The desk is tested on each request, not at registration, so the paths exist without it and
    // answer 503.
    if (!desk) {
      // This coroutine lambda captures nothing, which matters because the closure is gone once the
      // statement ends while the coroutine may still have to run.
      return [](net::HttpRequest) -> async::Awaitable<net::HttpResponse> {
        co_return net::HttpResponse::error(503, "Knowledge bases are not available");
      }(std::move(req));
    }
    // The closure owns the request. It is not mutable, so the handler receives its own copy of the
    // request as a by-value parameter.
    auto body = [desk, f, req = std::move(req)]() { return f(desk, req); };
    // `what` is copied, not moved, because the same handler serves many requests.
    return guarded(what, not_found_passes, std::move(body));
  };
}

}  // namespace

// The boolean decides what a NotFound from the desk becomes. It passes through as it is for
// detail, update, remove and delete_document; for the other routes it turns into a 500 with the
// given text. The desk pointer is copied into every handler, so the desk must outlive the routes.
void register_knowledge_routes(const AddRoute& add, const Dependencies& deps) {
  KnowledgeDesk* desk = deps.knowledge;
  add("GET", "/api/knowledge", mapped(desk, "Failed to load knowledge bases", false, overview));
  add("POST", "/api/knowledge", mapped(desk, "Failed to create knowledge base", false, create));
  add("GET", "/api/knowledge/links/{session_id}",
      mapped(desk, "Failed to load session knowledge links", false, get_links));
  add("PUT", "/api/knowledge/links/{session_id}",
      mapped(desk, "Failed to update session knowledge links", false, put_links));
  add("GET", "/api/knowledge/{knowledge_base_id}",
      mapped(desk, "Failed to load knowledge base detail", true, detail));
  add("PUT", "/api/knowledge/{knowledge_base_id}",
      mapped(desk, "Failed to update knowledge base", true, update));
  add("DELETE", "/api/knowledge/{knowledge_base_id}",
      mapped(desk, "Failed to delete knowledge base", true, remove));
  // Here a NotFound for the base does not pass: the client gets a 500 starting with "Failed to
  // upload knowledge documents".
  add("POST", "/api/knowledge/{knowledge_base_id}/documents",
      mapped(desk, "Failed to upload knowledge documents", false, upload));
  add("DELETE", "/api/knowledge/{knowledge_base_id}/documents/{document_id}",
      mapped(desk, "Failed to delete knowledge document", true, delete_document));
}

}  // namespace corvane::server::routes
