// The network guard's URL and host parsing (IDNA included) on arbitrary text. Properties:
//  - a host that the C library reads as a numeric address (every IPv4 spelling inet_aton takes,
//    IPv6 text) is taken as that same address literal, never as a name;
//  - is_blocked_address agrees with the refused networks, written out here as CIDR text and
//    matched independently (embedded IPv4 forms judged by their IPv4 address);
//  - validate_url_target never accepts a URL whose host literal lies in a refused network (the
//    resolver here refuses every name, so only literals can pass).
#include <arpa/inet.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/security/network_guard.hpp"

namespace {

namespace sec = corvane::security;
using Bytes16 = std::array<std::uint8_t, 16>;

[[noreturn]] void fail(const std::string& what, std::string_view text) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what.c_str(), static_cast<int>(text.size()),
               text.data());
  std::abort();
}

struct Cidr {
  Bytes16 base{};
  int bits = 0;
};

Cidr v6_cidr(const char* text, int bits) {
  Cidr c;
  if (inet_pton(AF_INET6, text, c.base.data()) != 1) std::abort();
  c.bits = bits;
  return c;
}

bool in_cidr(const std::uint8_t* a, const std::uint8_t* base, int bits) {
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a[i / 8] & mask) != (base[i / 8] & mask)) return false;
  }
  return true;
}

bool refused_v4(const std::uint8_t* a) {
  static const char* const nets[] = {
      "0.0.0.0/8",     "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",    "169.254.0.0/16",
      "172.16.0.0/12", "192.0.0.0/24",    "192.0.2.0/24",   "192.88.99.0/24", "192.168.0.0/16",
      "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",    "240.0.0.0/4"};
  for (const char* net : nets) {
    std::string text(net);
    size_t slash = text.find('/');
    std::uint8_t base[4];
    if (inet_pton(AF_INET, text.substr(0, slash).c_str(), base) != 1) std::abort();
    if (in_cidr(a, base, std::atoi(text.c_str() + slash + 1))) return true;
  }
  return false;
}

bool refused_v6(const Bytes16& a) {
  static const std::vector<Cidr> blocked = {v6_cidr("::", 96),     v6_cidr("64:ff9b:1::", 48),
                                            v6_cidr("100::", 64),  v6_cidr("2001:db8::", 32),
                                            v6_cidr("fc00::", 7),  v6_cidr("fe80::", 10),
                                            v6_cidr("fec0::", 10), v6_cidr("ff00::", 8)};
  for (const auto& c : blocked)
    if (in_cidr(a.data(), c.base.data(), c.bits)) return true;
  // Forms that carry an IPv4 address: mapped, translated, NAT64, 6to4, Teredo (inverted).
  static const Cidr mapped = v6_cidr("::ffff:0:0", 96), translated = v6_cidr("::ffff:0:0:0", 96),
                    nat64 = v6_cidr("64:ff9b::", 96), six_to_four = v6_cidr("2002::", 16),
                    teredo = v6_cidr("2001::", 32);
  for (const Cidr* c : {&mapped, &translated, &nat64})
    if (in_cidr(a.data(), c->base.data(), c->bits)) return refused_v4(a.data() + 12);
  if (in_cidr(a.data(), six_to_four.base.data(), six_to_four.bits)) return refused_v4(&a[2]);
  if (in_cidr(a.data(), teredo.base.data(), teredo.bits)) {
    std::uint8_t inverted[4];
    for (int i = 0; i < 4; ++i) inverted[i] = static_cast<std::uint8_t>(~a[12 + i]);
    return refused_v4(inverted);
  }
  return false;
}

bool refused(const sec::IpAddress& address) {
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    return refused_v4(b.data());
  }
  return refused_v6(address.to_v6().to_bytes());
}

// What the C library makes of a host as a numeric address, if anything.
std::optional<sec::IpAddress> libc_numeric(const std::string& host) {
  if (host.find_first_not_of("0123456789abcdefABCDEFxX.:") != std::string::npos) return {};
  Bytes16 v6{};
  if (inet_pton(AF_INET6, host.c_str(), v6.data()) == 1)
    return sec::IpAddress(boost::asio::ip::address_v6(v6));
  in_addr v4{};
  if (host.find(':') == std::string::npos && inet_aton(host.c_str(), &v4) == 1)
    return sec::IpAddress(boost::asio::ip::address_v4(ntohl(v4.s_addr)));
  return {};
}

void check_host(std::string_view host, std::string_view input) {
  const auto parsed = sec::parse_host(host);
  if (parsed && parsed->ip && sec::is_blocked_address(*parsed->ip) != refused(*parsed->ip))
    fail("is_blocked_address disagrees on " + parsed->ip->to_string(), input);
  if (!parsed) return;
  const auto numeric = libc_numeric(parsed->ascii);
  if (numeric && (!parsed->ip || *parsed->ip != *numeric))
    fail("host " + parsed->ascii + " is a numeric address the guard did not read as such", input);
  if (parsed->ip && parsed->ascii != parsed->ip->to_string())
    fail("an address literal is not kept in canonical form", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_host(text, text);

  std::string error;
  const auto url = sec::parse_url(text, &error);
  if (url) {
    check_host(url->host, text);
    (void)url->effective_port();
  }
  (void)sec::resolve_reference("https://example.com/a/b?q#f", text);
  (void)sec::escape_unsafe_url_bytes(text);
  (void)sec::NetworkGuard::find_urls(text);

  // The guard with a resolver that knows no name: only address literals can pass.
  static const sec::NetworkGuard guard(
      [](const std::string&) -> std::vector<sec::IpAddress> { throw std::runtime_error("none"); });
  boost::asio::io_context ctx;
  const sec::GuardResult result =
      corvane::async::run_until_complete(ctx, guard.validate_url_target(std::string(text)));
  if (result.ok) {
    const auto host = url ? sec::parse_host(url->host) : std::nullopt;
    if (!url || !host || !host->ip) fail("the guard accepted a URL without an address", text);
    if (refused(*host->ip)) fail("the guard accepted a refused address", text);
  }
  return 0;
}
