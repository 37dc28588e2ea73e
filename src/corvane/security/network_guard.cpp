/*
 * Decides whether a URL may be contacted, judging by the addresses its host stands for, and
 * fetches URLs with that decision applied to each redirect hop. parse_url splits the text,
 * parse_host turns the host into an IP address or an ASCII name, and check looks names up and
 * refuses the URL if one address is in a blocked range without an exemption. fetch passes the
 * checked addresses to the HTTP client and follows redirects itself, so that check runs before
 * each request. Other helpers find URLs in command text and resolve Location values.
 */
#include "corvane/security/network_guard.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "corvane/util/strings.hpp"

namespace corvane::security {

namespace asio = boost::asio;
using async::Awaitable;

namespace {

// These classes cover ASCII only and do not depend on the locale; a byte with the high bit set is
// in none of them.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepts; it does not report others.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_special_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Length of a leading "scheme:" (without the colon), or 0 when the text starts with none.
size_t scheme_length(std::string_view s) {
  // A scheme starts with a letter, so a found length is at least 1 and 0 can stand for none.
  if (s.empty() || !is_alpha(s[0])) return 0;
  size_t i = 1;
  while (i < s.size() &&
         (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  return i < s.size() && s[i] == ':' ? i : 0;
}

// Leading and trailing controls and spaces go; tabs and line breaks go everywhere, as browsers
// read addresses.
std::string clean_url_text(std::string_view url) {
  size_t b = 0, e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  // Runs before the scheme is looked for, so a scheme broken up by a tab or line break is still
  // recognised.
  for (size_t i = b; i < e; ++i)
    if (url[i] != '\t' && url[i] != '\n' && url[i] != '\r') out += url[i];
  return out;
}

std::string percent_escape_byte(unsigned char c) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "%";
  out += digits[c >> 4];
  out += digits[c & 15];
  return out;
}

std::string escape_bytes(std::string_view text, std::string_view also) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool unsafe =
        c <= 0x20 || c >= 0x7f ||
        std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos ||
        also.find(static_cast<char>(c)) != std::string_view::npos;
    // A percent sign that starts a valid escape stays, so escaped text is not escaped twice: %20
    // is kept, while 5% becomes 5%25.
    if (c == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])))
      unsafe = true;
    if (unsafe)
      out += percent_escape_byte(c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string bracketed(const std::string& host) {
  // A colon means an IPv6 address here, as parse_url cuts an unbracketed host at its first colon.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  std::string in(input);
  std::string out;
  // Each round shortens the input or turns it into a single slash. /a/b/../d moves /a and /b to
  // the output, then /../d becomes /d and cuts /b, which gives /a/d. With nothing left to cut, the
  // .. is just dropped, so a path cannot climb above the root.
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // Moves one segment with its leading slash, up to but without the next slash.
      size_t start = in[0] == '/' ? 1 : 0;
      size_t next = in.find('/', start);
      if (next == std::string::npos) next = in.size();
      out.append(in, 0, next);
      in.erase(0, next);
    }
  }
  return out;
}

// RFC 3492 encoder for one label of code points.
std::optional<std::string> punycode(const std::u32string& input) {
  constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  std::string out;
  // The ASCII characters go first, then a hyphen if there were any; the others follow as coded
  // numbers. For bücher this gives bcher- and then kva.
  for (char32_t c : input)
    if (c < 0x80) out += static_cast<char>(c);
  size_t basic = out.size();
  size_t handled = basic;
  if (basic > 0) out += '-';
  uint32_t n = 128, bias = 72;
  uint64_t delta = 0;
  // Sets the bias for the next number from the size of the last delta. The first delta is divided
  // by 700 instead of 2, as it also covers the jump from 128 to the script's first code point.
  auto adapt = [&](uint64_t d, size_t points, bool first) {
    d = first ? d / damp : d / 2;
    d += d / points;
    uint32_t k = 0;
    while (d > ((base - tmin) * tmax) / 2) {
      d /= base - tmin;
      k += base;
    }
    return static_cast<uint32_t>(k + (base - tmin + 1) * d / (d + skew));
  };
  auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  while (handled < input.size()) {
    // Finds the smallest code point not yet handled. delta grows by the gap times handled + 1, the
    // number of places for an insertion: for bücher (252 - 128) * 6 = 744.
    uint32_t m = UINT32_MAX;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    delta += static_cast<uint64_t>(m - n) * (handled + 1);
    // delta is kept in 64 bits and checked against 32, so an excessive label gives nullopt and not
    // a wrapped number.
    if (delta > UINT32_MAX) return std::nullopt;
    n = m;
    for (char32_t c : input) {
      // Each smaller code point before the insertion place adds one, so the b in bücher turns 744
      // into 745.
      if (c < n && ++delta > UINT32_MAX) return std::nullopt;
      if (c == n) {
        uint64_t q = delta;
        // Writes delta in base 36 with a threshold t for each place, clamped to 1..26; a value
        // below t is the last digit. 745 with bias 72 gives 10, 21 and 0, which are k, v and a.
        for (uint32_t k = base;; k += base) {
          uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
          if (q < t) break;
          out += digit(static_cast<uint32_t>(t + (q - t) % (base - t)));
          q = (q - t) / (base - t);
        }
        out += digit(static_cast<uint32_t>(q));
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

// A Unicode host name in ASCII form: compatibility-normalised, case-folded, IDN labels
// punycoded. nullopt when it is not valid UTF-8 or cannot be mapped.
std::optional<std::string> idn_to_ascii(std::string_view host) {
  if (!util::utf8_valid(host)) return std::nullopt;
  utf8proc_uint8_t* mapped = nullptr;
  auto options = static_cast<utf8proc_option_t>(
      UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_IGNORE);
  // The length is passed explicitly, as a string_view need not end in a zero byte. The result is
  // allocated with malloc, hence the free after the copy.
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(host.data()),
                                    static_cast<utf8proc_ssize_t>(host.size()), &mapped, options);
  if (n < 0) return std::nullopt;
  std::string folded(reinterpret_cast<char*>(mapped), static_cast<size_t>(n));
  std::free(mapped);
  std::u32string points = util::utf8_decode(folded);
  std::string out;
  std::u32string label;
  auto flush = [&]() -> bool {
    // An ASCII label is copied unchanged; only the others get the xn-- form, so both kinds can
    // stand in one name.
    bool ascii = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
    if (ascii) {
      for (char32_t c : label) out += static_cast<char>(c);
    } else {
      auto encoded = punycode(label);
      if (!encoded) return false;
      out += "xn--" + *encoded;
    }
    label.clear();
    return true;
  };
  for (char32_t c : points) {
    // The ideographic full stop and its fullwidth and halfwidth relatives separate labels like the
    // ASCII dot.
    if (c == U'.' || c == U'\u3002' || c == U'\uFF0E' || c == U'\uFF61') {
      if (!flush()) return std::nullopt;
      out += '.';
    } else {
      label += c;
    }
  }
  if (!flush()) return std::nullopt;
  return out;
}

// Expects the ASCII form, so the limits of 253 and 63 count punycode characters. An empty label
// fails, which is why parse_host removes one final dot first.
bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (const auto& label : util::split(name, ".")) {
    if (label.empty() || label.size() > 63) return false;
    for (char c : label)
      if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '_')) return false;
  }
  return true;
}

// The last label is a number (decimal, or hex with 0x): such a host must be an IPv4 address.
bool ends_in_number(std::string_view host) {
  // Only the last label counts: 1.2.example is a name, while example.1 has to parse as IPv4 and
  // fails.
  std::string_view last = host;
  size_t dot = host.rfind('.');
  if (dot != std::string_view::npos) last = host.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  return false;
}

// Reads 0x as hex, another leading 0 as octal and the rest as decimal: 0x7f, 0177 and 127 all give
// 127. 08 gives nullopt, as 8 is no octal digit.
std::optional<uint64_t> parse_ipv4_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_digit(c)) return std::nullopt;
      d = c - '0';
      if (d >= radix) return std::nullopt;
    }
    value = value * radix + d;
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return value;
}

uint32_t v4_value(const asio::ip::address_v4& a) { return a.to_uint(); }

bool in_v4(uint32_t a, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

bool blocked_v4(uint32_t a) {
  struct Net {
    uint32_t base;
    int bits;
  };
  static constexpr Net nets[] = {
      {0x00000000, 8},   // 0.0.0.0/8 "this network"
      {0x0A000000, 8},   // 10.0.0.0/8 private
      {0x64400000, 10},  // 100.64.0.0/10 carrier-grade NAT
      {0x7F000000, 8},   // 127.0.0.0/8 loopback
      {0xA9FE0000, 16},  // 169.254.0.0/16 link-local, cloud metadata
      {0xAC100000, 12},  // 172.16.0.0/12 private
      {0xC0000000, 24},  // 192.0.0.0/24 protocol assignments
      {0xC0000200, 24},  // 192.0.2.0/24 documentation
      {0xC0586300, 24},  // 192.88.99.0/24 6to4 relay
      {0xC0A80000, 16},  // 192.168.0.0/16 private
      {0xC6120000, 15},  // 198.18.0.0/15 benchmarking
      {0xC6336400, 24},  // 198.51.100.0/24 documentation
      {0xCB007100, 24},  // 203.0.113.0/24 documentation
      {0xE0000000, 4},   // 224.0.0.0/4 multicast
      {0xF0000000, 4},   // 240.0.0.0/4 reserved, broadcast
  };
  for (const auto& n : nets)
    if (in_v4(a, n.base, n.bits)) return true;
  return false;
}

// Reads four bytes with the first one highest, the number form that blocked_v4 compares; at may be
// 12 at most.
uint32_t be32(const asio::ip::address_v6::bytes_type& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         uint32_t{b[at + 3]};
}

bool prefix_is(const asio::ip::address_v6::bytes_type& b, std::initializer_list<uint8_t> head,
               size_t bits) {
  size_t i = 0;
  for (uint8_t byte : head) {
    // Whole bytes are compared while 8 or more bits remain, then only the top bits: fe80::/10
    // checks 0xfe and, with mask 0xc0, two bits of the next byte, so fe80 to febf match. head must
    // hold enough bytes for bits, as the loop ends with it.
    size_t remaining = bits - i * 8;
    if (remaining >= 8) {
      if (b[i] != byte) return false;
    } else {
      uint8_t mask = static_cast<uint8_t>(0xff << (8 - remaining));
      if ((b[i] & mask) != (byte & mask)) return false;
    }
    ++i;
    if (i * 8 >= bits) break;
  }
  return true;
}

bool blocked_v6(const asio::ip::address_v6& a) {
  auto b = a.to_bytes();
  // ::/96: unspecified, loopback and the deprecated IPv4-compatible form.
  if (prefix_is(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return true;
  // ::ffff:0:0/96 (mapped) and ::ffff:0:0:0/96 (translated): judged by the IPv4 address.
  if (prefix_is(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96) ||
      prefix_is(b, {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}, 96))
    return blocked_v4(be32(b, 12));
  // 64:ff9b::/96 NAT64: judged by the IPv4 address; 64:ff9b:1::/48 local NAT64: blocked.
  if (prefix_is(b, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96))
    return blocked_v4(be32(b, 12));
  if (prefix_is(b, {0, 0x64, 0xff, 0x9b, 0, 1}, 48)) return true;
  // 2002::/16 6to4: the IPv4 address follows the prefix.
  if (prefix_is(b, {0x20, 0x02}, 16)) return blocked_v4(be32(b, 2));
  // 2001::/32 Teredo: the client address is stored inverted in the last 32 bits.
  if (prefix_is(b, {0x20, 0x01, 0, 0}, 32)) return blocked_v4(~be32(b, 12));
  if (prefix_is(b, {0x01, 0, 0, 0, 0, 0, 0, 0}, 64)) return true;  // 100::/64 discard
  if (prefix_is(b, {0x20, 0x01, 0x0d, 0xb8}, 32)) return true;     // 2001:db8::/32 docs
  if (prefix_is(b, {0xfc}, 7)) return true;                        // fc00::/7 unique local
  if (prefix_is(b, {0xfe, 0x80}, 10)) return true;                 // fe80::/10 link-local
  if (prefix_is(b, {0xfe, 0xc0}, 10)) return true;                 // fec0::/10 site-local
  if (prefix_is(b, {0xff}, 8)) return true;                        // ff00::/8 multicast
  return false;
}

std::string address_text(const IpAddress& a) { return a.to_string(); }

// Builds host:port:address,address for the client's resolve list, with IPv6 addresses in brackets.
std::string pin_entry(const std::string& host, uint16_t port,
                      const std::vector<IpAddress>& addresses) {
  std::string entry = host + ":" + std::to_string(port) + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i) entry += ",";
    entry += addresses[i].is_v6() ? "[" + addresses[i].to_string() + "]" : addresses[i].to_string();
  }
  return entry;
}

// The URL as it goes on the wire: canonical host, unsafe bytes escaped, no fragment.
std::string request_url(const ParsedUrl& url, const HostName& host) {
  // The host goes out in the form that was checked and not as typed: 0x7f.1 becomes 127.0.0.1.
  std::string out = url.scheme + "://";
  // The separators are escaped as well, since a raw @ or / in the user info would move the place
  // where the host begins.
  if (!url.userinfo.empty()) out += escape_bytes(url.userinfo, "@/?#[]") + "@";
  out += host.ip && host.ip->is_v6() ? "[" + host.ascii + "]" : host.ascii;
  if (url.port) out += ":" + std::to_string(*url.port);
  std::string path = url.path;
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  out += escape_bytes(path, "");
  if (url.has_query) out += "?" + escape_bytes(url.query, "");
  return out;
}

// Other 3xx codes, such as 304, count as final responses.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool starts_with_ci(std::string_view text, size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  return util::iequals(text.substr(at, prefix.size()), prefix);
}

}  // namespace

// Each scheme but https gets 80, also an empty one, which check can meet in resolved mode.
uint16_t ParsedUrl::effective_port() const {
  if (port) return *port;
  return scheme == "https" ? 443 : 80;
}

// Splits without judging: scheme, authority, host and port may be missing, and check decides what
// it needs. Only bad brackets or a bad port give nullopt. error may be null and is written only on
// failure.
std::optional<ParsedUrl> parse_url(std::string_view text, std::string* error) {
  auto fail = [&](std::string message) -> std::optional<ParsedUrl> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  std::string s = clean_url_text(text);
  ParsedUrl url;
  std::string_view rest = s;
  size_t scheme_len = scheme_length(rest);
  if (scheme_len) {
    url.scheme = util::to_lower(rest.substr(0, scheme_len));
    rest.remove_prefix(scheme_len + 1);
  }
  bool special = is_special_scheme(url.scheme);
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    url.has_authority = true;
    rest.remove_prefix(2);
    size_t end = rest.find_first_of(special ? "/?#\\" : "/?#");
    if (end == std::string_view::npos) end = rest.size();
    url.authority = std::string(rest.substr(0, end));
    rest.remove_prefix(end);

    std::string_view hostport = url.authority;
    // The last @ splits. User info may itself contain colons, so it has to go before the port is
    // looked for.
    size_t at = hostport.rfind('@');
    if (at != std::string_view::npos) {
      url.userinfo = std::string(hostport.substr(0, at));
      hostport.remove_prefix(at + 1);
    }
    std::string_view port_text;
    bool has_port = false;
    if (!hostport.empty() && hostport[0] == '[') {
      size_t close = hostport.find(']');
      if (close == std::string_view::npos) return fail("Invalid IPv6 URL");
      url.host = std::string(hostport.substr(1, close - 1));
      std::string_view after = hostport.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return fail("Invalid IPv6 URL");
        has_port = true;
        port_text = after.substr(1);
      }
    } else {
      if (hostport.find_first_of("[]") != std::string_view::npos) return fail("Invalid IPv6 URL");
      // An unbracketed ::1 is cut at its first colon, which leaves an empty host and the port text
      // :1, and that fails the digit check.
      size_t colon = hostport.find(':');
      url.host = std::string(hostport.substr(0, colon));
      if (colon != std::string_view::npos) {
        has_port = true;
        port_text = hostport.substr(colon + 1);
      }
    }
    url.host = util::to_lower(url.host);
    // An empty port, as in host:, counts as none.
    if (has_port && !port_text.empty()) {
      if (!std::all_of(port_text.begin(), port_text.end(), is_digit))
        return fail("Port could not be cast to integer value as '" + std::string(port_text) + "'");
      // The length is tested first, so stoul sees at most five digits and cannot overflow.
      if (port_text.size() > 5 || std::stoul(std::string(port_text)) > 65535)
        return fail("Port out of range 0-65535");
      url.port = static_cast<uint16_t>(std::stoul(std::string(port_text)));
    }
  }
  // The fragment is cut before the query is looked for, since a ? after the # belongs to the
  // fragment.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
  if (special) std::replace(url.path.begin(), url.path.end(), '\\', '/');
  return url;
}

std::optional<asio::ip::address_v4> parse_ipv4_number(std::string_view text) {
  std::vector<std::string> parts = util::split(text, ".");
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> values;
  for (const auto& part : parts) {
    auto v = parse_ipv4_part(part);
    if (!v) return std::nullopt;
    values.push_back(*v);
  }
  uint64_t address = 0;
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    if (values[i] > 255) return std::nullopt;
    address |= values[i] << (8 * (3 - i));
  }
  // The limit is 1 << 8 with four parts, 1 << 24 with two and 1 << 32 with one, so the last part
  // cannot reach into the bytes set before it.
  uint64_t last_limit = uint64_t{1} << (8 * (5 - values.size()));
  if (values.back() >= last_limit) return std::nullopt;
  address |= values.back();
  return asio::ip::address_v4(static_cast<uint32_t>(address));
}

std::optional<HostName> parse_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  // The port is already gone, so a colon can only mean IPv6 text. The returned text is the
  // library's own form, which makes different spellings of one address equal.
  if (host.find(':') != std::string_view::npos) {
    if (host.find('%') != std::string_view::npos) return std::nullopt;  // zone ids
    boost::system::error_code ec;
    auto v6 = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    return HostName{v6.to_string(), IpAddress(v6)};
  }
  std::string name;
  bool ascii = std::all_of(host.begin(), host.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    name = util::to_lower(host);
  } else {
    auto mapped = idn_to_ascii(host);
    if (!mapped) return std::nullopt;
    name = std::move(*mapped);
  }
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  // Runs on the mapped name, so fullwidth digits count as digits. A host that ends in a number is
  // an IPv4 address or an error; it never goes on to a lookup, where the system could read it in
  // its own way.
  if (ends_in_number(name)) {
    auto v4 = parse_ipv4_number(name);
    if (!v4) return std::nullopt;
    return HostName{v4->to_string(), IpAddress(*v4)};
  }
  if (!valid_dns_name(name)) return std::nullopt;
  return HostName{name, std::nullopt};
}

bool is_blocked_address(const IpAddress& address) {
  if (address.is_v4()) return blocked_v4(v4_value(address.to_v4()));
  return blocked_v6(address.to_v6());
}

std::string escape_unsafe_url_bytes(std::string_view text) { return escape_bytes(text, ""); }

std::string resolve_reference(std::string_view base_text, std::string_view reference) {
  std::string ref = clean_url_text(reference);
  // A reference with its own scheme is returned as it is, whatever the scheme; fetch checks the
  // scheme before the next hop.
  if (scheme_length(ref)) return ref;
  auto base = parse_url(base_text);
  if (!base || !base->has_authority) return ref;
  std::string origin = base->scheme + "://";
  if (!base->userinfo.empty()) origin += base->userinfo + "@";
  origin += bracketed(base->host);
  if (base->port) origin += ":" + std::to_string(*base->port);
  // A reference such as //host/path keeps only the scheme of the base.
  if (ref.rfind("//", 0) == 0) return base->scheme + ":" + ref;

  std::string_view rest = ref;
  std::string fragment;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    fragment = std::string(rest.substr(hash));
    rest = rest.substr(0, hash);
  }
  std::string query;
  size_t question = rest.find('?');
  bool has_query = question != std::string_view::npos;
  if (has_query) {
    query = std::string(rest.substr(question));
    rest = rest.substr(0, question);
  }
  std::string path(rest);
  if (is_special_scheme(base->scheme)) std::replace(path.begin(), path.end(), '\\', '/');
  // An empty path keeps the base path, and the base query unless the reference has one: against
  // /a?x=1, ?y=2 gives /a?y=2 and #top gives /a?x=1#top.
  if (path.empty()) {
    path = base->path.empty() ? "/" : base->path;
    if (!has_query && base->has_query) query = "?" + base->query;
  } else if (path[0] != '/') {
    std::string dir = base->path.empty() ? "/" : base->path;
    // Drops what follows the last slash, so c against /a/b gives /a/c.
    dir.erase(dir.rfind('/') + 1);
    path = remove_dot_segments(dir + path);
  } else {
    path = remove_dot_segments(path);
  }
  return origin + path + query + fragment;
}

NetworkGuard::Resolver NetworkGuard::system_resolver() {
  return [](const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without one socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) throw std::runtime_error(gai_strerror(rc));
    // Frees the list on each way out, also when an exception leaves the loop.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);
    std::vector<IpAddress> out;
    for (addrinfo* p = found; p; p = p->ai_next) {
      IpAddress a;
      if (p->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
        a = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
      } else if (p->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, 16);
        a = asio::ip::address_v6(bytes);
      } else {
        continue;
      }
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
  };
}

NetworkGuard::NetworkGuard(Resolver resolver, std::vector<Exemption> exemptions)
    : resolver_(std::move(resolver)), exemptions_(std::move(exemptions)) {
  // An empty resolver stands for the system's lookup.
  if (!resolver_) resolver_ = system_resolver();
}

bool NetworkGuard::refused(const IpAddress& address, uint16_t port) const {
  if (!is_blocked_address(address)) return false;
  for (const auto& e : exemptions_)
    if (e.address == address && e.port == port) return false;
  return true;
}

// Writes result only to refuse. In target mode a URL that cannot be parsed or resolved is refused;
// in resolved mode only a blocked address is, and the caller must look at resolved to learn
// whether addresses were found. url is taken by value, so it lives as long as the coroutine.
Awaitable<NetworkGuard::Checked> NetworkGuard::check(std::string url, Mode mode) const {
  Checked c;
  std::string parse_error;
  auto parsed = parse_url(url, &parse_error);
  if (!parsed) {
    if (mode == Mode::target) c.result = {false, parse_error};
    co_return c;
  }
  c.url = parsed;
  if (mode == Mode::target) {
    if (!is_special_scheme(parsed->scheme)) {
      std::string shown = parsed->scheme.empty() ? "none" : parsed->scheme;
      c.result = {false, "Only http/https allowed, got '" + shown + "'"};
      co_return c;
    }
    if (!parsed->has_authority || parsed->authority.empty()) {
      c.result = {false, "Missing domain"};
      co_return c;
    }
  }
  if (parsed->host.empty()) {
    if (mode == Mode::target) c.result = {false, "Missing hostname"};
    co_return c;
  }
  const std::string& shown_host = parsed->host;
  uint16_t port = parsed->effective_port();
  c.host = parse_host(parsed->host);
  if (!c.host) {
    if (mode == Mode::target) c.result = {false, "Cannot resolve hostname: " + shown_host};
    co_return c;
  }
  // An address as host needs no lookup and is judged directly.
  if (c.host->ip) {
    c.addresses = {*c.host->ip};
    c.resolved = true;
    if (refused(*c.host->ip, port)) {
      std::string a = address_text(*c.host->ip);
      c.result = {false, mode == Mode::target ? "Blocked: " + shown_host +
                                                    " resolves to private/internal address " + a
                                              : "Redirect target is a private address: " + a};
    }
    co_return c;
  }

  std::vector<IpAddress> found;
  bool failed = false;
  try {
    // The job gets its own copies, so while it runs elsewhere it refers to neither the guard nor
    // this coroutine.
    Resolver resolver = resolver_;
    std::string name = c.host->ascii;
    // The job is a named local: g++ 12 mishandles non-trivial temporaries inside co_await.
    auto job = [resolver, name]() -> std::vector<IpAddress> { return resolver(name); };
    auto addresses = co_await async::run_blocking(std::move(job));
    found = std::move(addresses);
  } catch (const std::exception& e) {
    // Cancellation has to reach the caller and must not pass for a failed lookup.
    if (async::is_cancelled(e)) throw;
    failed = true;
  }
  if (failed || found.empty()) {
    if (mode == Mode::target) c.result = {false, "Cannot resolve hostname: " + shown_host};
    co_return c;
  }
  c.addresses = found;
  c.resolved = true;
  for (const auto& a : found) {
    if (refused(a, port)) {
      c.result = {false, mode == Mode::target
                             ? "Blocked: " + shown_host + " resolves to private/internal address " +
                                   address_text(a)
                             : "Redirect target " + shown_host + " resolves to private address " +
                                   address_text(a)};
      break;
    }
  }
  co_return c;
}

Awaitable<GuardResult> NetworkGuard::validate_url_target(std::string url) const {
  Checked c = co_await check(std::move(url), Mode::target);
  co_return c.result;
}

Awaitable<GuardResult> NetworkGuard::validate_resolved_url(std::string url) const {
  Checked c = co_await check(std::move(url), Mode::resolved);
  co_return c.result;
}

std::vector<std::string> NetworkGuard::find_urls(std::string_view text) {
  std::vector<std::string> urls;
  size_t i = 0;
  while (i < text.size()) {
    size_t prefix = 0;
    if (starts_with_ci(text, i, "http://"))
      prefix = 7;
    else if (starts_with_ci(text, i, "https://"))
      prefix = 8;
    if (!prefix) {
      ++i;
      continue;
    }
    size_t end = i + prefix;
    // Stops at Unicode white space and at quotes, semicolons, pipes and angle brackets, stepping
    // by whole UTF-8 characters. Other punctuation, such as a final comma, stays in the URL.
    while (end < text.size()) {
      size_t next = end;
      char32_t c = util::utf8_next(text, next);
      if (util::is_unicode_space(c) ||
          (c < 0x80 &&
           std::string_view("\"'`;|<>").find(static_cast<char>(c)) != std::string_view::npos))
        break;
      end = next;
    }
    if (end == i + prefix) {
      ++i;
      continue;
    }
    urls.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return urls;
}

Awaitable<bool> NetworkGuard::contains_internal_url(std::string command) const {
  // Target mode also refuses URLs that cannot be parsed or resolved, so those give true as well.
  // The first refusal ends the search.
  for (const auto& url : find_urls(command)) {
    GuardResult r = co_await validate_url_target(url);
    if (!r.ok) co_return true;
  }
  co_return false;
}

Awaitable<SafeFetchResult> NetworkGuard::fetch(std::string url, SafeFetchOptions options) const {
  auto ex = co_await asio::this_coro::executor;
  // One deadline for the whole chain of redirects and not for each request.
  auto deadline = async::Clock::now() + options.timeout;
  std::string current = url;
  for (int hop = 0;; ++hop) {
    Checked c;
    if (hop == 0) {
      Checked first = co_await check(current, Mode::target);
      c = std::move(first);
      if (!c.result.ok) throw BlockedUrl(BlockedUrl::Stage::target, c.result.error);
    } else {
      // Resolved mode reports neither a parse failure nor another scheme, so both are tested
      // before check.
      std::string parse_error;
      auto parsed = parse_url(current, &parse_error);
      if (!parsed)
        throw net::HttpError(net::HttpErrorKind::protocol,
                             "Invalid redirect address: " + parse_error);
      if (!is_special_scheme(parsed->scheme)) {
        std::string shown = parsed->scheme.empty() ? "none" : parsed->scheme;
        throw BlockedUrl(BlockedUrl::Stage::redirect,
                         "Only http/https allowed, got '" + shown + "'");
      }
      Checked next = co_await check(current, Mode::resolved);
      c = std::move(next);
      if (!c.result.ok) throw BlockedUrl(BlockedUrl::Stage::redirect, c.result.error);
      // No refusal does not mean that addresses were found; without them there is nothing to
      // connect to.
      if (!c.resolved) {
        if (parsed->host.empty())
          throw net::HttpError(net::HttpErrorKind::protocol, "Redirect without a host name");
        throw net::HttpError(net::HttpErrorKind::other, "Cannot resolve hostname: " + parsed->host);
      }
    }

    net::ClientRequest req;
    // Both are set at this point: target mode refuses URLs without a host, and later hops get here
    // only when resolved.
    req.url = request_url(*c.url, *c.host);
    // Sends the checked addresses along with the name, so the request need not rely on a second
    // lookup that could answer differently.
    if (!c.host->ip)
      req.resolve.push_back(pin_entry(c.host->ascii, c.url->effective_port(), c.addresses));
    req.headers = options.headers;
    req.proxy = options.proxy;
    // A redirect has to come back as a response, so that its address passes check before it is
    // contacted.
    req.follow_redirects = false;
    req.max_redirects = 0;
    req.allowed_schemes = {"http", "https"};
    req.max_response_size = options.max_response_size;
    // Taken after the lookup, so names and earlier hops use up the same budget: with 7 of 10
    // seconds gone, this request gets 3.
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - async::Clock::now());
    if (remaining.count() <= 0)
      throw net::HttpError(net::HttpErrorKind::timeout, "Timed out fetching " + url);
    req.total_timeout = remaining;

    net::HttpClient client(ex);
    net::ClientResponse response;
    try {
      net::ClientResponse received = co_await client.send(std::move(req));
      response = std::move(received);
    } catch (const net::HttpError& e) {
      // One wording whether the length was announced or counted.
      if (e.kind() != net::HttpErrorKind::too_large) throw;
      throw net::HttpError(
          net::HttpErrorKind::too_large,
          "Response body larger than " + std::to_string(options.max_response_size) + " bytes");
    }

    std::optional<std::string> location = response.headers.get("Location");
    // A redirect status without a Location, or with a blank one, is returned as the final
    // response.
    if (is_redirect(response.status) && location && !util::trim(*location).empty()) {
      // With max_redirects 5, hops 0 to 5 may send six requests, and a redirect in the sixth
      // response throws.
      if (hop >= options.max_redirects)
        throw net::HttpError(
            net::HttpErrorKind::protocol,
            "Exceeded maximum allowed redirects (" + std::to_string(options.max_redirects) + ")");
      // Resolved against the hop that sent it and not against the first URL.
      current = resolve_reference(current, *location);
      continue;
    }

    // Looks the final host up once more before the response is handed over; if it now gives a
    // refused address, the response is dropped.
    Checked final_check = co_await check(current, Mode::resolved);
    if (!final_check.result.ok)
      throw BlockedUrl(BlockedUrl::Stage::redirect, final_check.result.error);
    co_return SafeFetchResult{std::move(response), current};
  }
}

}  // namespace corvane::security
