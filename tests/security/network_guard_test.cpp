// The network guard: numeric host spellings, blocked networks, URL checks with an injected
// resolver (no test here asks the system resolver about anything but "localhost").
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/security/network_guard.hpp"

namespace corvane::security {
namespace {

namespace asio = boost::asio;

// make_address throws on text that is not an address, so a typo in one of the tables below ends
// its test with an exception instead of being compared as some other address.
IpAddress ip(const std::string& text) { return asio::ip::make_address(text); }

// Name -> addresses; unknown names fail like an unresolvable host. Counts its calls.
struct TableResolver {
  // The order of the addresses is kept and matters. mixed.test lists its public address first, so
  // a check that stopped at the first address would let it through.
  std::map<std::string, std::vector<std::string>> names;
  // Shared with the closures that resolver() returns, so a test can still read the log here after
  // the guard has taken its resolver.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  // Guards the log against lookups made from several threads. It sits behind a shared_ptr because
  // a mutex cannot be copied, while the closure and this struct can.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

  // The closure holds a copy of the table and shares the log and the mutex. It does not refer to
  // this object and may outlive it, but names added after this call are not seen by it.
  NetworkGuard::Resolver resolver() const {
    auto names_copy = names;
    auto asked_log = asked;
    auto lock = mutex;
    return [names_copy, asked_log, lock](const std::string& host) {
      {
        // The lock covers the log alone, since names_copy is just read. Logging comes before the
        // lookup, so names that then fail are recorded too.
        std::lock_guard guard(*lock);
        asked_log->push_back(host);
      }
      auto it = names_copy.find(host);
      // The exception stands for a failed lookup. The three checks treat it differently:
      // validate_url_target reports "Cannot resolve hostname", validate_resolved_url lets the URL
      // pass, and contains_internal_url counts it as internal.
      if (it == names_copy.end()) throw std::runtime_error("Name or service not known");
      std::vector<IpAddress> out;
      for (const auto& a : it->second) out.push_back(ip(a));
      return out;
    };
  }
};

// Names grouped by the outcome they provoke: public ones, one or more for each kind of blocked
// network, and mixed.test with an address of both sorts. The two xn-- names are keys in ASCII
// form, so a Unicode host finds its entry after conversion and not before.
TableResolver standard_names() {
  TableResolver r;
  r.names = {
      {"example.com", {"93.184.216.34"}},
      {"public.test", {"93.184.216.34", "2606:2800:220:1::1"}},
      {"localhost", {"127.0.0.1", "::1"}},
      {"intranet.test", {"10.1.2.3"}},
      {"router.test", {"192.168.1.1"}},
      {"corp.test", {"172.20.0.5"}},
      {"metadata.google.internal", {"169.254.169.254"}},
      {"cgnat.test", {"100.64.0.1"}},
      {"multicast.test", {"239.255.255.250"}},
      {"v6-ula.test", {"fd00::1"}},
      {"v6-linklocal.test", {"fe80::1"}},
      {"v6-loopback.test", {"::1"}},
      {"mapped.test", {"::ffff:10.0.0.1"}},
      {"mixed.test", {"93.184.216.34", "10.0.0.1"}},
      {"zero.test", {"0.0.0.0"}},
      {"xn--mnchen-3ya.test", {"93.184.216.35"}},
      {"xn--mnchen-3ya-intern.test", {"10.9.9.9"}},
  };
  return r;
}

template <class T>
T run(asio::awaitable<T> aw) {
  // Each call gets its own io_context, which runs until the awaitable has finished. Cases in a
  // table therefore share the guard but no event loop. The awaitable can be moved but not copied,
  // hence the std::move.
  asio::io_context io;
  return async::run_until_complete(io, std::move(aw));
}

// The accepted spellings are those of the classic inet_aton: one to four parts, each decimal,
// octal after a leading 0, or hex after 0x. A spelling that was missed here would be taken for a
// name, and the address behind it would not be seen.
TEST(NumericIpv4, EverySpellingResolversAccept) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: not an IPv4 number
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"0x7F.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"127.0.0.1.", "127.0.0.1"},
      {"0", "0.0.0.0"},
      {"0x", "0.0.0.0"},
      {"10.0x10.0377.1", "10.16.255.1"},
      {"167772161", "10.0.0.1"},
      {"134744072", "8.8.8.8"},
      {"4294967295", "255.255.255.255"},
      {"4294967296", nullptr},
      {"256.0.0.1", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.65536", nullptr},
      {"1.2.3.4.5", nullptr},
      {"08.0.0.1", nullptr},
      {"0x7g.1", nullptr},
      {"1..2", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_ipv4_number(c.text);
    if (!c.address) {
      EXPECT_FALSE(parsed.has_value());
    } else {
      // An ASSERT, because the next line dereferences the optional. When it fails, the remaining
      // rows are skipped as well.
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->to_string(), c.address);
    }
  }
}

// Checks the address rule on its own, without URL or resolver. An IPv6 address that carries an
// IPv4 address is judged by the inner one for the mapped, 64:ff9b:: and 2002: forms, so the same
// prefix appears with both results.
TEST(BlockedAddress, NetworksAndEmbeddedIpv4) {
  struct Case {
    const char* address;
    bool blocked;
  };
  const Case cases[] = {
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"100.64.0.1", true},
      {"100.127.255.254", true},
      {"100.128.0.1", false},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"169.254.169.254", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.0.1", true},
      {"192.0.2.10", true},
      {"198.18.0.1", true},
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"::", true},
      {"::1", true},
      {"::127.0.0.1", true},  // IPv4-compatible
      {"::8.8.8.8", true},    // the whole deprecated compatible range
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:169.254.169.254", true},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::808:808", false},
      {"2002:7f00:1::", true},  // 6to4 of 127.0.0.1
      {"2002:808:808::", false},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", true},
      {"ff02::1", true},
      {"2001:db8::1", true},
      {"2606:4700:4700::1111", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_blocked_address(ip(c.address)), c.blocked);
  }
}

TEST(ParseUrl, PartsAndErrors) {
  // Scheme and host come out in lower case, so later comparisons need no case folding. The user
  // part keeps its case, and the separators '?' and '#' belong to neither the query nor the
  // fragment.
  auto url = parse_url("HTTPS://User:Pw@Example.COM:8443/a/b?x=1#frag");
  // Guards the dereferences below; after a failed parse there are no parts to look at.
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->userinfo, "User:Pw");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->effective_port(), 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "frag");

  // The last '@' ends the user part; the host after it is what gets connected to.
  url = parse_url("http://public.test@127.0.0.1/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "127.0.0.1");
  // A backslash ends the authority of http(s) the way browsers read it.
  url = parse_url("http://127.0.0.1\\@public.test/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "127.0.0.1");
  // The brackets keep the colons of the address apart from the colon before the port. They are
  // removed from the host, so it can be parsed as an address directly.
  url = parse_url("http://[::1]:8080/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "::1");
  EXPECT_EQ(url->effective_port(), 8080);
  // Blanks around the URL are cut off, and the newline inside the host is dropped instead of
  // ending it. The host that gets checked is then example.com, the same one a client that strips
  // such characters would contact.
  url = parse_url(" \thttp://exa\nmple.com/ ");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "example.com");

  struct Bad {
    const char* url;
    const char* error;
  };
  // The first two rows have one bracket without its partner, and the third has text after the
  // closing bracket that is not a port. For ports, a number beyond 65535 and text that is no
  // number give different messages, the second quoting the text.
  const Bad bad[] = {
      {"http://[::1/", "Invalid IPv6 URL"},
      {"http://::1]/", "Invalid IPv6 URL"},
      {"http://[::1]x/", "Invalid IPv6 URL"},
      {"http://host:99999/", "Port out of range 0-65535"},
      {"http://host:12ab/", "Port could not be cast to integer value as '12ab'"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.url);
    // Fresh for each row, so a parse that failed without setting a message would show up as an
    // empty string and not as the message of the row before.
    std::string error;
    EXPECT_FALSE(parse_url(b.url, &error));
    EXPECT_EQ(error, b.error);
  }
}

TEST(ParseHost, LiteralsNamesAndInvalidHosts) {
  // A numeric spelling yields an address, and ascii then holds its canonical text instead of what
  // was written.
  auto h = parse_host("0x7f.1");
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->ip);
  EXPECT_EQ(h->ascii, "127.0.0.1");
  // The hex tail 7f00:1 is the same four bytes as 127.0.0.1. The canonical text of a mapped
  // address shows them in dotted form, which is why input and output differ.
  h = parse_host("::ffff:7f00:1");
  ASSERT_TRUE(h && h->ip);
  EXPECT_EQ(h->ascii, "::ffff:127.0.0.1");
  // Case and the trailing root dot are removed, so all spellings of a name lead to the same
  // lookup.
  h = parse_host("Example.COM.");
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->ip);
  EXPECT_EQ(h->ascii, "example.com");
  // The name has to be lowered before it is encoded: the expected label is the encoding of
  // "münchen", not of the capitals.
  h = parse_host("MÜNCHEN.test");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ascii, "xn--mnchen-3ya.test");
  h = parse_host("bücher.example");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ascii, "xn--bcher-kva.example");
  // Full-width digits and dots normalise to an address literal.
  h = parse_host("１２７．０．０．１");
  ASSERT_TRUE(h && h->ip);
  EXPECT_EQ(h->ascii, "127.0.0.1");

  for (const char* invalid : {"", "exa mple.com", "a..b", "host%2ename", "foo.123", "1.2.3.999",
                              "fe80::1%eth0", "bad\xff.host", "under*score.test"}) {
    SCOPED_TRACE(invalid);
    EXPECT_FALSE(parse_host(invalid).has_value());
  }
}

// Every address that must never be reached: the guard refuses each before anything is sent.
TEST(ValidateUrlTarget, RefusesInternalTargets) {
  TableResolver names = standard_names();
  // Built without exemptions, so no socket on this machine is let through. The one guard serves
  // all rows, and the resolver log grows across them.
  NetworkGuard guard(names.resolver());
  struct Case {
    const char* url;
    // The full message, not a part of it. It pins which host text is shown and, for a name with
    // several addresses, which address caused the refusal.
    const char* error;
  };
  const Case cases[] = {
      // Loopback in every spelling.
      {"http://127.0.0.1/", "Blocked: 127.0.0.1 resolves to private/internal address 127.0.0.1"},
      {"http://127.0.0.1:8080/admin",
       "Blocked: 127.0.0.1 resolves to private/internal address 127.0.0.1"},
      {"http://127.1/", "Blocked: 127.1 resolves to private/internal address 127.0.0.1"},
      {"http://2130706433/", "Blocked: 2130706433 resolves to private/internal address 127.0.0.1"},
      {"http://0177.0.0.1/", "Blocked: 0177.0.0.1 resolves to private/internal address 127.0.0.1"},
      {"http://0x7f.1/", "Blocked: 0x7f.1 resolves to private/internal address 127.0.0.1"},
      {"http://0x7f000001/", "Blocked: 0x7f000001 resolves to private/internal address 127.0.0.1"},
      {"http://017700000001/",
       "Blocked: 017700000001 resolves to private/internal address 127.0.0.1"},
      {"http://127.0.0.1./", "Blocked: 127.0.0.1. resolves to private/internal address 127.0.0.1"},
      {"http://127.255.255.254/",
       "Blocked: 127.255.255.254 resolves to private/internal address 127.255.255.254"},
      {"HTTP://LOCALHOST/", "Blocked: localhost resolves to private/internal address 127.0.0.1"},
      {"http://[::1]/", "Blocked: ::1 resolves to private/internal address ::1"},
      {"http://[0:0:0:0:0:0:0:1]:9000/",
       "Blocked: 0:0:0:0:0:0:0:1 resolves to private/internal "
       "address ::1"},
      {"http://public.test@127.0.0.1/",
       "Blocked: 127.0.0.1 resolves to private/internal address 127.0.0.1"},
      {"http://127.0.0.1\\@public.test/",
       "Blocked: 127.0.0.1 resolves to private/internal address 127.0.0.1"},
      // "This network" and the unspecified addresses.
      {"http://0.0.0.0/", "Blocked: 0.0.0.0 resolves to private/internal address 0.0.0.0"},
      {"http://0/", "Blocked: 0 resolves to private/internal address 0.0.0.0"},
      {"http://[::]/", "Blocked: :: resolves to private/internal address ::"},
      // Private networks.
      {"http://10.0.0.1/", "Blocked: 10.0.0.1 resolves to private/internal address 10.0.0.1"},
      {"http://167772161/", "Blocked: 167772161 resolves to private/internal address 10.0.0.1"},
      {"https://172.16.0.1/",
       "Blocked: 172.16.0.1 resolves to private/internal address 172.16.0.1"},
      {"http://172.31.255.255/",
       "Blocked: 172.31.255.255 resolves to private/internal address 172.31.255.255"},
      {"http://192.168.1.1/",
       "Blocked: 192.168.1.1 resolves to private/internal address 192.168.1.1"},
      {"http://0xc0.0xa8.1.1/",
       "Blocked: 0xc0.0xa8.1.1 resolves to private/internal address 192.168.1.1"},
      // Link-local and cloud metadata.
      {"http://169.254.169.254/latest/meta-data/",
       "Blocked: 169.254.169.254 resolves to private/internal address 169.254.169.254"},
      {"http://2852039166/",
       "Blocked: 2852039166 resolves to private/internal address 169.254.169.254"},
      {"http://169.254.1.1/",
       "Blocked: 169.254.1.1 resolves to private/internal address "
       "169.254.1.1"},
      // Carrier-grade NAT, multicast, reserved, documentation.
      {"http://100.64.0.1/", "Blocked: 100.64.0.1 resolves to private/internal address 100.64.0.1"},
      {"http://100.127.255.255/",
       "Blocked: 100.127.255.255 resolves to private/internal address 100.127.255.255"},
      {"http://224.0.0.1/", "Blocked: 224.0.0.1 resolves to private/internal address 224.0.0.1"},
      {"http://239.255.255.250/",
       "Blocked: 239.255.255.250 resolves to private/internal address 239.255.255.250"},
      {"http://240.0.0.1/", "Blocked: 240.0.0.1 resolves to private/internal address 240.0.0.1"},
      {"http://255.255.255.255/",
       "Blocked: 255.255.255.255 resolves to private/internal address 255.255.255.255"},
      {"http://192.0.2.1/", "Blocked: 192.0.2.1 resolves to private/internal address 192.0.2.1"},
      // IPv6 ranges and IPv4 embedded in IPv6.
      {"http://[fc00::1]/", "Blocked: fc00::1 resolves to private/internal address fc00::1"},
      {"http://[fd12:3456:789a::1]/",
       "Blocked: fd12:3456:789a::1 resolves to private/internal address fd12:3456:789a::1"},
      {"http://[fe80::1]/", "Blocked: fe80::1 resolves to private/internal address fe80::1"},
      {"http://[ff02::1]/", "Blocked: ff02::1 resolves to private/internal address ff02::1"},
      {"http://[::ffff:127.0.0.1]/",
       "Blocked: ::ffff:127.0.0.1 resolves to private/internal address ::ffff:127.0.0.1"},
      {"http://[::ffff:7f00:1]/",
       "Blocked: ::ffff:7f00:1 resolves to private/internal address ::ffff:127.0.0.1"},
      {"http://[::ffff:169.254.169.254]/",
       "Blocked: ::ffff:169.254.169.254 resolves to private/internal address "
       "::ffff:169.254.169.254"},
      {"http://[::127.0.0.1]/",
       "Blocked: ::127.0.0.1 resolves to private/internal address ::127.0.0.1"},
      {"http://[::ffff:0:10.0.0.1]/",
       "Blocked: ::ffff:0:10.0.0.1 resolves to private/internal address ::ffff:0:a00:1"},
      {"http://[64:ff9b::a9fe:a9fe]/",
       "Blocked: 64:ff9b::a9fe:a9fe resolves to private/internal address 64:ff9b::a9fe:a9fe"},
      {"http://[2002:c0a8:101::1]/",
       "Blocked: 2002:c0a8:101::1 resolves to private/internal address 2002:c0a8:101::1"},
      // Names that resolve into blocked networks (through the injected resolver).
      {"https://intranet.test/wiki",
       "Blocked: intranet.test resolves to private/internal address 10.1.2.3"},
      {"http://router.test/",
       "Blocked: router.test resolves to private/internal address "
       "192.168.1.1"},
      {"http://corp.test:8443/",
       "Blocked: corp.test resolves to private/internal address "
       "172.20.0.5"},
      {"http://metadata.google.internal/computeMetadata/v1/",
       "Blocked: metadata.google.internal resolves to private/internal address 169.254.169.254"},
      {"http://cgnat.test/", "Blocked: cgnat.test resolves to private/internal address 100.64.0.1"},
      {"http://multicast.test/",
       "Blocked: multicast.test resolves to private/internal address 239.255.255.250"},
      {"http://v6-ula.test/", "Blocked: v6-ula.test resolves to private/internal address fd00::1"},
      {"http://v6-linklocal.test/",
       "Blocked: v6-linklocal.test resolves to private/internal address fe80::1"},
      {"http://v6-loopback.test/",
       "Blocked: v6-loopback.test resolves to private/internal address ::1"},
      {"http://mapped.test/",
       "Blocked: mapped.test resolves to private/internal address ::ffff:10.0.0.1"},
      {"http://mixed.test/", "Blocked: mixed.test resolves to private/internal address 10.0.0.1"},
      {"http://zero.test/", "Blocked: zero.test resolves to private/internal address 0.0.0.0"},
      {"http://Intranet.TEST./",
       "Blocked: intranet.test. resolves to private/internal address "
       "10.1.2.3"},
      {"http://xn--mnchen-3ya-intern.test/",
       "Blocked: xn--mnchen-3ya-intern.test resolves to private/internal address 10.9.9.9"},
      // Hosts that cannot be resolved or are not hosts at all.
      {"http://unknown.test/", "Cannot resolve hostname: unknown.test"},
      {"http://1.2.3.256/", "Cannot resolve hostname: 1.2.3.256"},
      {"http://exa%6dple.com/", "Cannot resolve hostname: exa%6dple.com"},
      {"http://[fe80::1%25eth0]/", "Cannot resolve hostname: fe80::1%25eth0"},
      // Schemes other than http and https, and addresses without a host.
      {"file:///etc/passwd", "Only http/https allowed, got 'file'"},
      {"FILE://localhost/etc/passwd", "Only http/https allowed, got 'file'"},
      {"ftp://example.com/", "Only http/https allowed, got 'ftp'"},
      {"gopher://127.0.0.1:6379/_INFO", "Only http/https allowed, got 'gopher'"},
      {"dict://127.0.0.1:11211/stat", "Only http/https allowed, got 'dict'"},
      {"ldap://127.0.0.1/", "Only http/https allowed, got 'ldap'"},
      {"javascript:alert(1)", "Only http/https allowed, got 'javascript'"},
      {"data:text/html,<b>x</b>", "Only http/https allowed, got 'data'"},
      {"localhost:8080", "Only http/https allowed, got 'localhost'"},
      {"//example.com/", "Only http/https allowed, got 'none'"},
      {"example.com", "Only http/https allowed, got 'none'"},
      {"", "Only http/https allowed, got 'none'"},
      {"http:///etc/passwd", "Missing domain"},
      {"http:example.com", "Missing domain"},
      {"http://:80/", "Missing hostname"},
      {"http://user@/", "Missing hostname"},
      {"http://[::1/", "Invalid IPv6 URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    GuardResult r = run(guard.validate_url_target(c.url));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  // Address literals, numeric spellings included, never go to the resolver.
  for (const auto& asked : *names.asked) {
    SCOPED_TRACE(asked);
    EXPECT_FALSE(parse_host(asked)->ip.has_value());
  }
}

// The counterpart to the refusals: rules that are too wide would fail here.
TEST(ValidateUrlTarget, AllowsPublicTargets) {
  TableResolver names = standard_names();
  NetworkGuard guard(names.resolver());
  for (const char* url :
       {"https://example.com/", "http://public.test:8080/path?q=1#top", "http://8.8.8.8/",
        "http://134744072/", "http://[2606:4700:4700::1111]/", "http://[::ffff:8.8.8.8]/",
        "http://[64:ff9b::808:808]/", "https://münchen.test/straße", "http://100.128.0.1/",
        "http://172.32.0.1/"}) {
    SCOPED_TRACE(url);
    GuardResult r = run(guard.validate_url_target(url));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.error, "");
  }
  // The Unicode name was looked up in its ASCII form.
  EXPECT_NE(std::find(names.asked->begin(), names.asked->end(), "xn--mnchen-3ya.test"),
            names.asked->end());
}

TEST(ValidateUrlTarget, ExemptionsCoverOneSocketOnly) {
  TableResolver names = standard_names();
  // An exemption is a pair of address and port, and both must match. The rows below change one of
  // them at a time.
  NetworkGuard guard(names.resolver(), {{ip("127.0.0.1"), 4567}});
  EXPECT_TRUE(run(guard.validate_url_target("http://127.0.0.1:4567/")).ok);
  // localhost also resolves to ::1, which is not exempt.
  EXPECT_EQ(run(guard.validate_url_target("http://localhost:4567/")).error,
            "Blocked: localhost resolves to private/internal address ::1");
  // The neighbouring port, then no explicit port, then another loopback address on the exempt
  // port; each of them stays blocked.
  EXPECT_FALSE(run(guard.validate_url_target("http://127.0.0.1:4568/")).ok);
  EXPECT_FALSE(run(guard.validate_url_target("http://127.0.0.1/")).ok);
  EXPECT_FALSE(run(guard.validate_url_target("http://127.0.0.2:4567/")).ok);
}

TEST(ValidateUrlTarget, SystemResolverRefusesLocalhost) {
  NetworkGuard guard;  // getaddrinfo; "localhost" never leaves the machine
  GuardResult r = run(guard.validate_url_target("http://localhost:9/"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("Blocked: localhost resolves to private/internal address ", 0), 0u)
      << r.error;
  EXPECT_FALSE(run(guard.validate_url_target("http://[::1]/")).ok);
}

// This check is the lenient one. It refuses a URL when it finds a blocked address, and whatever
// keeps it from finding addresses counts as ok, so it does not replace validate_url_target.
TEST(ValidateResolvedUrl, OnlyAddressesCount) {
  TableResolver names = standard_names();
  NetworkGuard guard(names.resolver());
  struct Case {
    const char* url;
    const char* error;  // "" when ok
  };
  // For a literal the message has the canonical address alone, so 0x7f.1 appears as 127.0.0.1. For
  // a name it has both the name and the address that was blocked.
  const Case cases[] = {
      {"http://10.0.0.1/x", "Redirect target is a private address: 10.0.0.1"},
      {"http://0x7f.1/", "Redirect target is a private address: 127.0.0.1"},
      {"http://[::ffff:192.168.0.1]/", "Redirect target is a private address: ::ffff:192.168.0.1"},
      {"https://intranet.test/",
       "Redirect target intranet.test resolves to private address "
       "10.1.2.3"},
      {"http://mixed.test/", "Redirect target mixed.test resolves to private address 10.0.0.1"},
      {"http://example.com/", ""},
      {"http://8.8.8.8/", ""},
      {"http://unknown.test/", ""},  // resolution failures count as ok
      {"http://[::1/", ""},          // so do parse failures
      {"http:///nohost", ""},
      {"ftp://example.com/", ""},  // the scheme is not this check's business
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    GuardResult r = run(guard.validate_resolved_url(c.url));
    // The empty string in the table doubles as the mark for ok, so this line and the next also
    // check that ok and an empty error go together.
    EXPECT_EQ(r.ok, std::string(c.error).empty());
    EXPECT_EQ(r.error, c.error);
  }
}

// The command is searched for URLs as find_urls does it, and a single internal one among them is
// enough for true.
TEST(ContainsInternalUrl, CommandsNamingInternalAddresses) {
  TableResolver names = standard_names();
  NetworkGuard guard(names.resolver());
  struct Case {
    const char* command;
    bool internal;
  };
  const Case cases[] = {
      {"curl http://127.0.0.1:8080/admin", true},
      {"wget -q https://intranet.test/file.tar.gz", true},
      {"CURL HTTP://LOCALHOST/", true},
      {"curl 'http://10.0.0.1'", true},
      {"curl \"http://169.254.169.254/latest\"", true},
      {"curl https://example.com; curl http://192.168.1.1/x", true},
      {"curl https://example.com|sh http://0x7f.1", true},
      {"echo <http://[::1]/>", true},
      {"curl http://unknown.test/", true},  // an unresolvable host counts as internal
      {"curl https://example.com/page", false},
      {"curl https://example.com/a http://8.8.8.8/b", false},
      {"echo hello world", false},
      {"echo http:// nothing after the scheme", false},
      {"cat notes.txt | grep http", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(run(guard.contains_internal_url(c.command)), c.internal);
  }
}

TEST(ContainsInternalUrl, UrlBoundaries) {
  // The ';' ends the first URL even though it could be part of a query, because in a shell it
  // separates commands. Quotes and backticks end a URL as well and are not part of the result.
  EXPECT_EQ(NetworkGuard::find_urls("a http://x.test/p?q=1;b 'https://y.test' `http://z.test`"),
            (std::vector<std::string>{"http://x.test/p?q=1", "https://y.test", "http://z.test"}));
  // Here '<', '|', an ideographic space and a double quote end the URLs. U+3000 takes three bytes
  // in UTF-8, so a test of single ASCII blanks would not notice it. The scheme is found in any
  // case, but the text is returned as written.
  EXPECT_EQ(NetworkGuard::find_urls("HtTpS://A.test<x>http://b.test|c\u3000http://c.test\"d"),
            (std::vector<std::string>{"HtTpS://A.test", "http://b.test", "http://c.test"}));
  EXPECT_TRUE(NetworkGuard::find_urls("no links; https:// alone").empty());
}

TEST(ResolveReference, RedirectLocations) {
  struct Case {
    const char* base;
    const char* reference;
    const char* expected;
  };
  // A relative path replaces what follows the last '/' of the base: /b/c with "d" gives /b/d,
  // while /b/c/ keeps c. With "../d" the b goes too, leaving /d, and ".." beyond the root is
  // dropped. "?y=2" keeps the path and replaces the query; an empty reference keeps both.
  // "//other.test/p" takes just the scheme from the base. An absolute reference is returned
  // whatever its scheme, as the file: row shows, so the result still has to be checked before use.
  const Case cases[] = {
      {"http://a.test/b/c?x=1", "https://other.test/p", "https://other.test/p"},
      {"http://a.test/b/c?x=1", "//other.test/p", "http://other.test/p"},
      {"http://a.test:8080/b/c", "/d/e?y=2", "http://a.test:8080/d/e?y=2"},
      {"http://a.test/b/c", "d", "http://a.test/b/d"},
      {"http://a.test/b/c", "../d", "http://a.test/d"},
      {"http://a.test/b/c/", "./d/../e", "http://a.test/b/c/e"},
      {"http://a.test/b/c?x=1", "?y=2", "http://a.test/b/c?y=2"},
      {"http://a.test/b/c?x=1", "", "http://a.test/b/c?x=1"},
      {"http://a.test", "next", "http://a.test/next"},
      {"http://[::1]:81/a", "/b", "http://[::1]:81/b"},
      {"http://a.test/b", "file:///etc/passwd", "file:///etc/passwd"},
      {"http://a.test/b", "/../../etc", "http://a.test/etc"},
  };
  for (const auto& c : cases) {
    // Both parts go into the trace, because several rows share a base and one reference is empty.
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    EXPECT_EQ(resolve_reference(c.base, c.reference), c.expected);
  }
}

TEST(EscapeUnsafeUrlBytes, KeepsEscapesAndReservedCharacters) {
  // é is two bytes in UTF-8 and each is escaped, giving %C3%A9. %41 is already an escape and
  // stays, since escaping its '%' again would change the meaning to the literal text "%41". In %zz
  // no hex digits follow, so that '%' becomes %25.
  EXPECT_EQ(escape_unsafe_url_bytes("/a b/é?q=\"x\"&r=%41%zz"),
            "/a%20b/%C3%A9?q=%22x%22&r=%41%25zz");
  // Text without unsafe bytes must come back unchanged, including ';', '=' and '~'.
  EXPECT_EQ(escape_unsafe_url_bytes("/p;a=1/~x-y_z.html"), "/p;a=1/~x-y_z.html");
}

}  // namespace
}  // namespace corvane::security
