// The network guard: keeps model-chosen addresses away from private and internal networks.
//
// Every address a model or a peer picks (web_fetch, downloads, URLs inside shell commands) is
// checked here before anything is sent: only http/https, a host, and every address the host
// resolves to outside the blocked networks (loopback, private, link-local and cloud metadata,
// carrier-grade NAT, multicast, reserved, IPv6 unique-local and link-local, IPv4 embedded in
// IPv6). Numeric IPv4 hosts are read in every spelling a resolver accepts ("2130706433",
// "0177.0.0.1", "0x7f.1", "127.1").
//
// fetch() is the one safe way to GET such an address: it follows redirects itself, checks every
// hop, pins the checked addresses for the connection (a second DNS answer cannot differ), allows
// http/https only and caps the response size.
//
// The resolver is injectable in-process only. Nothing in configuration or the environment turns
// the guard off.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/net/http_client.hpp"

namespace corvane::security {

using IpAddress = boost::asio::ip::address;

// ok, or the reason the address was refused.
struct GuardResult {
  bool ok = true;
  std::string error;  // empty when ok
};

// An absolute URL split into its parts. Parsing is generic (any scheme); the host is kept as
// written (lower-cased, brackets of an IPv6 literal removed) and interpreted by parse_host().
struct ParsedUrl {
  std::string scheme;          // lower-case; "" when the text has none
  bool has_authority = false;  // "//" follows the scheme
  std::string authority;       // as written: [userinfo@]host[:port]
  std::string userinfo;
  std::string host;
  std::optional<uint16_t> port;  // explicit port
  std::string path;              // as written ("" when absent)
  bool has_query = false;
  std::string query;  // without '?'
  bool has_fragment = false;
  std::string fragment;

  uint16_t effective_port() const;  // explicit port, else 80/443 by scheme
};

// Splits `url`. Fails (nullopt, message in *error) on control characters only tolerable as
// whitespace, an unbalanced IPv6 bracket or a port that is not a number in 0..65535.
std::optional<ParsedUrl> parse_url(std::string_view url, std::string* error = nullptr);

// A host as it is looked up and connected to.
struct HostName {
  std::string ascii;            // lower-case ASCII name (IDN labels in "xn--" form), or the
                                // canonical text of the address literal
  std::optional<IpAddress> ip;  // set for address literals (every numeric IPv4 spelling, IPv6)
};

// Interprets a host as written: IPv6 literal, numeric IPv4 in any spelling, or a DNS name
// (Unicode names mapped to their ASCII form). nullopt when it is none of these.
std::optional<HostName> parse_host(std::string_view host);

// Numeric IPv4 in the forms resolvers accept: 1 to 4 parts, each decimal, octal (leading 0) or
// hex (0x); the last part fills the remaining bytes. nullopt when `text` is not such a number.
std::optional<boost::asio::ip::address_v4> parse_ipv4_number(std::string_view text);

// True when the address lies in a network the guard refuses. IPv6 forms that embed an IPv4
// address (mapped, NAT64, 6to4, Teredo) are judged by that address.
bool is_blocked_address(const IpAddress& address);

// Resolves a reference (a Location header) against an absolute base URL; the result is text
// for parse_url. Dot segments are removed.
std::string resolve_reference(std::string_view base, std::string_view reference);

// Bytes a request line cannot carry (controls, space, non-ASCII, quotes, ...) percent-encoded;
// everything else, existing escapes included, left alone.
std::string escape_unsafe_url_bytes(std::string_view text);

// Raised by NetworkGuard::fetch() when an address of the chain is refused.
class BlockedUrl : public std::runtime_error {
 public:
  enum class Stage { target, redirect };
  BlockedUrl(Stage stage, const std::string& message)
      : std::runtime_error(message), stage_(stage) {}
  Stage stage() const { return stage_; }

 private:
  Stage stage_;
};

struct SafeFetchOptions {
  net::Headers headers;
  std::optional<std::string> proxy;
  int max_redirects = 5;
  std::chrono::milliseconds timeout{30000};  // for the whole chain
  size_t max_response_size = 10 * 1024 * 1024;
};

struct SafeFetchResult {
  net::ClientResponse response;  // the final response, whatever its status
  std::string final_url;         // the address of that response as followed
};

class NetworkGuard {
 public:
  // Host name -> every address it resolves to. Throws or returns nothing when it cannot.
  // Called on a worker thread.
  using Resolver = std::function<std::vector<IpAddress>(const std::string& host)>;

  // One socket address that is allowed although its network is blocked.
  struct Exemption {
    IpAddress address;
    uint16_t port = 0;
  };

  // The system resolver (getaddrinfo, any family).
  static Resolver system_resolver();

  // `exemptions` exists for in-process tests that must reach a fake on loopback; it is never
  // filled from configuration or the environment.
  explicit NetworkGuard(Resolver resolver = system_resolver(),
                        std::vector<Exemption> exemptions = {});

  // Check before fetching: scheme, host, every resolved address.
  async::Awaitable<GuardResult> validate_url_target(std::string url) const;
  // Check of an address that was reached (after redirects): only its host's addresses; parse
  // and resolution failures count as ok.
  async::Awaitable<GuardResult> validate_resolved_url(std::string url) const;
  // True when the text holds an http(s) address that fails validate_url_target.
  async::Awaitable<bool> contains_internal_url(std::string command) const;

  // GET `url` safely (see the file comment). Throws BlockedUrl when the guard refuses a hop,
  // net::HttpError for transfer failures (too many redirects, size cap, time-out, an address
  // that cannot be resolved for pinning), async::Cancelled when cancelled.
  async::Awaitable<SafeFetchResult> fetch(std::string url, SafeFetchOptions options) const;

  // The http(s) addresses contains_internal_url() looks at, in order.
  static std::vector<std::string> find_urls(std::string_view text);

 private:
  struct Checked {
    GuardResult result;
    std::optional<ParsedUrl> url;
    std::optional<HostName> host;
    std::vector<IpAddress> addresses;
    bool resolved = false;  // false when the host could not be parsed or resolved
  };
  enum class Mode { target, resolved };

  async::Awaitable<Checked> check(std::string url, Mode mode) const;
  bool refused(const IpAddress& address, uint16_t port) const;

  Resolver resolver_;
  std::vector<Exemption> exemptions_;
};

}  // namespace corvane::security
