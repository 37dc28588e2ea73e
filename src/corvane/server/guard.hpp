// Who may talk to the local web server. It has no login of its own, so a request is answered
// only when its Host is a loopback name or address with the serving port (a page of another
// site that rebinds its name to 127.0.0.1 sends its own name), and WebSocket upgrades and
// state-changing requests (and the GET that starts the configured MCP commands) only when their
// Origin is this server's own or an allowed one (any
// page the user visits could otherwise drive the agent and approve its own shell commands).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/net/http_types.hpp"

namespace corvane::server {

// "localhost", "127.x.y.z" or "[::1]", with ":port" equal to `port`.
bool host_allowed(std::string_view host, uint16_t port);
// "http://" + an allowed host, or one of `allowed` exactly.
bool origin_allowed(std::string_view origin, uint16_t port,
                    const std::vector<std::string>& allowed);
bool is_state_changing(std::string_view method);

// The refusal for a request (403 with a JSON error), or nullopt when it may go on.
std::optional<net::HttpResponse> admit_request(const net::HttpRequest& req, bool upgrade,
                                               uint16_t port,
                                               const std::vector<std::string>& allowed_origins);

}  // namespace corvane::server
