// Percent-decoding, query strings, path segments and the plain request/response types.
#include <gtest/gtest.h>

#include "corvane/net/http_types.hpp"
#include "corvane/net/url_codec.hpp"
#include "corvane/util/errors.hpp"

namespace corvane::net {
namespace {

TEST(ServerCodecTest, PercentDecode) {
  struct Case {
    std::string in;
    bool plus_as_space;
    std::string out;
  };
  // Hex digits count in either case, and '+' becomes a space only on request. "%2B" gives "+" even
  // then, so a decoded plus is not decoded again. The last case passes a length because a plain C
  // string would end at its leading NUL.
  const Case cases[] = {
      {"plain", false, "plain"},
      {"a%20b", false, "a b"},
      {"a%2Fb%2fc", false, "a/b/c"},
      {"caf%C3%A9", false, "caf\xC3\xA9"},
      {"x+y", false, "x+y"},
      {"x+y", true, "x y"},
      {"%2B", true, "+"},
      {"100%", false, "100%"},    // a lone '%' stays
      {"%zz%4", false, "%zz%4"},  // malformed escapes stay
      {"%00end", false, std::string("\0end", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in, c.plus_as_space), c.out);
  }
}

TEST(ServerCodecTest, PercentEncodeRoundTrips) {
  EXPECT_EQ(percent_encode("a b/c?d=e&f~g-h_i.j"), "a%20b%2Fc%3Fd%3De%26f~g-h_i.j");
  // The second argument names characters to leave as they are, here the slashes of a path.
  EXPECT_EQ(percent_encode("/a b/c", "/"), "/a%20b/c");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
  // "%41" must come back as those three characters and not as "A", so the percent sign itself has
  // to be encoded. The last string is not valid UTF-8, which shows that the work is done per byte.
  for (std::string s : {"", "x", "a+b c", "%41", "caf\xC3\xA9 & co/2", "\x01\xff"})
    EXPECT_EQ(percent_decode(percent_encode(s)), s);
}

TEST(ServerCodecTest, Queries) {
  // The text is split before it is decoded, so "%26%3D" yields the value "&=" without making new
  // items. Order and repeated names are kept, the empty piece in "&&" is dropped, and "=v" keeps
  // its empty name.
  EXPECT_EQ(
      parse_query("a=1&b=x+y&a=2&flag&&c=%26%3D&=v&d="),
      (QueryItems{
          {"a", "1"}, {"b", "x y"}, {"a", "2"}, {"flag", ""}, {"c", "&="}, {"", "v"}, {"d", ""}}));
  EXPECT_TRUE(parse_query("").empty());
  // Only the first '=' separates name from value.
  EXPECT_EQ(parse_query("k=a=b"), (QueryItems{{"k", "a=b"}}));
  QueryItems items = {{"q", "a b&c"}, {"n", "\xC3\xA9"}};
  EXPECT_EQ(encode_query(items), "q=a%20b%26c&n=%C3%A9");
  EXPECT_EQ(parse_query(encode_query(items)), items);
}

TEST(ServerCodecTest, PathSegments) {
  struct Case {
    const char* path;
    std::vector<std::string> segments;
  };
  // A trailing slash adds an empty last segment, so "/a/" and "/a" stay different for the router.
  // The leading slash is optional.
  const Case cases[] = {
      {"/", {""}},
      {"/a", {"a"}},
      {"/a/b%2Fc", {"a", "b%2Fc"}},  // still encoded: decoding happens per segment
      {"/a/", {"a", ""}},
      {"/a//b", {"a", "", "b"}},
      {"a/b", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(split_path(c.path), c.segments);
  }
}

TEST(ServerCodecTest, HeadersAreCaseInsensitiveAndOrdered) {
  Headers h{{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}};
  // add() appends a second entry, while set() below replaces both cookies with one. That leaves
  // two headers in total.
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.get("content-type"), std::optional<std::string>("text/plain"));
  EXPECT_EQ(h.get_all("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  h.set("SET-cookie", "c=3");
  EXPECT_EQ(h.get_all("set-cookie"), (std::vector<std::string>{"c=3"}));
  EXPECT_EQ(h.size(), 2u);
  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_FALSE(h.get("missing").has_value());
  // Content-Type has been removed, so the cookie is the only entry left.
  EXPECT_EQ(h.begin()->first, "SET-cookie");  // spelling kept as given
}

TEST(ServerCodecTest, RequestAccessors) {
  HttpRequest req;
  req.query = {{"a", "1"}, {"a", "2"}};
  req.params = {{"id", "x/y"}};
  // With a repeated name the first value wins.
  EXPECT_EQ(req.query_param("a"), std::optional<std::string>("1"));
  EXPECT_FALSE(req.query_param("b").has_value());
  EXPECT_EQ(req.param("id"), "x/y");
  // A missing path parameter reads as an empty string, unlike query_param, which returns nullopt.
  EXPECT_EQ(req.param("nope"), "");

  req.body = R"({"k": [1, 2]})";
  EXPECT_EQ(req.json(), json::parse(R"({"k":[1,2]})"));
  for (const char* bad : {"", "{", "nope", "{\"a\":1}x"}) {
    SCOPED_TRACE(bad);
    // json() parsed a good body on this same object a moment ago, so it must read the current body
    // and not return an earlier result.
    req.body = bad;
    try {
      (void)req.json();
      ADD_FAILURE() << "no exception";
    } catch (const InvalidInput& e) {
      // Text that is not JSON is reported as 422, whether it is empty, cut short or followed by
      // extra characters.
      EXPECT_EQ(e.status(), 422);
    }
  }
}

TEST(ServerCodecTest, ResponseFactories) {
  json::Object obj;
  obj["name"] = "caf\xC3\xA9 \xF0\x9F\x90\xA6";
  HttpResponse j = HttpResponse::json(obj, 201);
  EXPECT_EQ(j.status, 201);
  EXPECT_EQ(j.headers.get("Content-Type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(j.body, "{\"name\":\"caf\xC3\xA9 \xF0\x9F\x90\xA6\"}");  // non-ASCII as is

  HttpResponse t = HttpResponse::text("hi");
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.headers.get("content-type"), std::optional<std::string>("text/plain; charset=utf-8"));
  HttpResponse h = HttpResponse::text("<p>", 202, "text/html");
  EXPECT_EQ(h.headers.get("Content-Type"), std::optional<std::string>("text/html"));

  HttpResponse e = HttpResponse::error(404, "Session \"x\" not found");
  EXPECT_EQ(e.status, 404);
  // Quotes in the message are escaped, so the body stays valid JSON.
  EXPECT_EQ(e.body, R"({"detail":"Session \"x\" not found"})");
}

}  // namespace
}  // namespace corvane::net
