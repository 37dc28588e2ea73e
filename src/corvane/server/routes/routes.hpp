// The REST route groups. Each registers its routes on the router; handlers reach the running
// services through the registry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "corvane/json/json.hpp"
#include "corvane/net/http_server.hpp"
#include "corvane/server/dependencies.hpp"

namespace corvane::server::routes {

// Adds a route; `wrap` decorates every handler (cross-origin headers, error mapping).
using AddRoute = std::function<void(std::string method, std::string path, net::Handler)>;

// Adds a route that receives its body in pieces (net::Router::stream) with that body limit.
using AddStreamRoute = std::function<void(std::string method, std::string path,
                                          std::uint64_t body_limit, net::Handler)>;

void register_chat_routes(const AddRoute& add, const Dependencies& deps);
// POST /api/chat/upload: the multipart upload, streamed to disk.
void register_chat_upload_route(const AddStreamRoute& add, const Dependencies& deps);
void register_project_routes(const AddRoute& add, const Dependencies& deps);
void register_session_routes(const AddRoute& add, const Dependencies& deps);
void register_status_routes(const AddRoute& add, const Dependencies& deps);
void register_config_routes(const AddRoute& add, const Dependencies& deps);
void register_memory_routes(const AddRoute& add, const Dependencies& deps);
void register_storage_routes(const AddRoute& add, const Dependencies& deps);
void register_usage_routes(const AddRoute& add, const Dependencies& deps);
void register_asset_routes(const AddRoute& add, const Dependencies& deps);
void register_task_routes(const AddRoute& add, const Dependencies& deps);
void register_skill_routes(const AddRoute& add, const Dependencies& deps);
void register_update_routes(const AddRoute& add, const Dependencies& deps);

// The update feed's address: $CORVANE_UPDATES_API_BASE + "/versions.json" when that is set,
// else the public feed.
std::string default_updates_url();
void register_creative_routes(const AddRoute& add, const Dependencies& deps);
// POST /api/creative/voice/clone/upload: a clone sample (at most 20 MB) read as it arrives.
void register_creative_upload_route(const AddStreamRoute& add, const Dependencies& deps);
void register_knowledge_routes(const AddRoute& add, const Dependencies& deps);

// A request that does not validate: answered 422 with {"detail": [{loc, msg, type}...]}.
class RequestInvalid : public std::runtime_error {
 public:
  RequestInvalid(json::Array detail)
      : std::runtime_error("request does not validate"), detail_(std::move(detail)) {}
  const json::Array& detail() const { return detail_; }

 private:
  json::Array detail_;
};

// The JSON object body of a request with a JSON content type. Another content type answers 415;
// a body that is not a JSON object answers 422.
json::Object json_body(const net::HttpRequest& req);
// A field of the body: required text, optional text (null allowed), list.
std::string required_text(const json::Object& body, std::string_view field);
std::optional<std::string> optional_text(const json::Object& body, std::string_view field);
json::Array optional_list(const json::Object& body, std::string_view field);
// A required query parameter.
std::string required_query(const net::HttpRequest& req, std::string_view name);

}  // namespace corvane::server::routes
