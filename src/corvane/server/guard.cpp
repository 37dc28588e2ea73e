/*
 * Admits or refuses a request from its method, path and headers alone; nothing is remembered
 * between calls. admit_request checks Host first, then Origin for requests that can change
 * something or start programs. origin_allowed cuts off the scheme and passes the rest to
 * host_allowed, so both headers obey one rule for name and port.
 */
#include "corvane/server/guard.hpp"

#include "corvane/net/url_codec.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::server {

namespace {

bool is_loopback_v4(std::string_view host) {
  auto parts = util::split(host, ".");
  if (parts.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    const std::string& p = parts[i];
    // At most three characters, all digits, keep std::stoi below 1000, so it cannot throw.
    if (p.empty() || p.size() > 3) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
    if (p.size() > 1 && p[0] == '0') return false;
    if (std::stoi(p) > 255) return false;
  }
  return parts[0] == "127";
}

// GET requests that start programs: the MCP inspection runs every configured stdio command.
bool starts_programs(const net::HttpRequest& req) {
  if (req.method != "GET") return false;
  std::vector<std::string> segments = net::split_path(req.path);
  // Decoding comes after the split, so "mcp%2Dtools" is recognised while an encoded slash cannot
  // add a segment.
  for (auto& s : segments) s = net::percent_decode(s);
  return segments == std::vector<std::string>{"api", "config", "mcp-tools"};
}

}  // namespace

bool host_allowed(std::string_view host, uint16_t port) {
  std::string_view name;
  std::string_view port_text;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return false;
    port_text = rest.substr(1);
  } else {
    // Without brackets the last colon splits, so "::1:8080" gives the name "::1", which matches
    // none of the forms below.
    auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return false;
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
  }
  // Compared as text, so "08080" does not pass for port 8080.
  if (port_text != std::to_string(port)) return false;
  return util::iequals(name, "localhost") || name == "[::1]" || is_loopback_v4(name);
}

bool origin_allowed(std::string_view origin, uint16_t port,
                    const std::vector<std::string>& allowed) {
  for (const auto& a : allowed)
    if (origin == a) return true;
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !util::iequals(origin.substr(0, scheme.size()), scheme))
    return false;
  return host_allowed(origin.substr(scheme.size()), port);
}

bool is_state_changing(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::optional<net::HttpResponse> admit_request(const net::HttpRequest& req, bool upgrade,
                                               uint16_t port,
                                               const std::vector<std::string>& allowed_origins) {
  auto host = req.headers.get_all("Host");
  // A missing or repeated Host is refused, since there must be exactly one name to judge.
  if (host.size() != 1 || !host_allowed(util::trim(host[0]), port))
    return net::HttpResponse::error(403, "Host not allowed");
  bool runs_programs = starts_programs(req);
  if (upgrade || is_state_changing(req.method) || runs_programs) {
    auto origins = req.headers.get_all("Origin");
    // No Origin at all passes here; two or more are refused even if each would be allowed.
    if (origins.size() > 1 ||
        (origins.size() == 1 && !origin_allowed(util::trim(origins[0]), port, allowed_origins)))
      return net::HttpResponse::error(403, "Origin not allowed");
    // A page of another site can make a browser send a GET without an Origin (an image, a
    // link); the browser still says where it came from.
    if (runs_programs && origins.empty()) {
      std::string site = util::to_lower(util::trim(req.headers.get("Sec-Fetch-Site").value_or("")));
      if (site == "cross-site" || site == "same-site")
        return net::HttpResponse::error(403, "Origin not allowed");
    }
  }
  return std::nullopt;
}

}  // namespace corvane::server
