// The streaming multipart/form-data reader: boundaries, part heads, data split across reads at
// every position, and refusal of malformed bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/net/multipart.hpp"

namespace corvane::net {
namespace {

// One part as the sink saw it. The counter and the flag let a test tell an empty part that was
// closed properly from one that never got its end call.
struct Seen {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
  // Number of part_data calls, not bytes; it shows whether data was streamed or gathered first.
  size_t pieces = 0;
  bool ended = false;
};

// Turns the parser's callbacks into a list of records. Data and end calls go to parts.back(), so
// this relies on each part being opened by part_begin before its data arrives, and closed before
// the next one opens.
class Collect final : public MultipartSink {
 public:
  std::vector<Seen> parts;
  void part_begin(const MultipartPart& part) override {
    // The strings are copied out, so a record does not depend on how long the parser keeps the
    // part it passes by reference.
    parts.push_back({part.name, part.filename, part.content_type, "", 0, false});
  }
  void part_data(std::string_view data) override {
    parts.back().data.append(data);
    ++parts.back().pieces;
  }
  void part_end() override { parts.back().ended = true; }
};

// Feeds `body` in reads of `step` bytes; returns the parts, or throws.
std::vector<Seen> parse(const std::string& boundary, const std::string& body, size_t step,
                        MultipartLimits limits = {}) {
  // Declared before the parser, which calls into it during feed(), so the sink outlives its user.
  Collect sink;
  MultipartParser parser(boundary, sink, limits);
  // The step must be at least 1 or the loop would not advance. substr shortens the last read to
  // what is left. An empty body makes no feed() call at all, which leaves finish() alone to report
  // it.
  for (size_t at = 0; at < body.size(); at += step) parser.feed(body.substr(at, step));
  parser.finish();
  EXPECT_TRUE(parser.done());
  return sink.parts;
}

// The error text of a body that does not parse; "" when it parses.
std::string error_of(const std::string& boundary, const std::string& body,
                     MultipartLimits limits = {}) {
  try {
    // A step larger than the body puts everything into a single read.
    parse(boundary, body, body.size() + 1, limits);
  } catch (const MultipartError& e) {
    // Whatever rule was broken, the error must carry status 400, so this check covers all
    // malformed cases at once.
    EXPECT_EQ(e.status(), 400);
    return e.what();
  }
  return "";
}

// The second part holds near misses: "\r\n--XyQ" starts like the delimiter and fails on its last
// letter, and "--XyZ" in mid-line has no line break before it. The third part has a lower-case
// header name, an upper-case type, an unquoted name and no data.
const std::string kBody =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"session_id\"\r\n"
    "\r\n"
    "web:abc\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"files\"; filename=\"notes.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line one\r\n--XyQ almost\r\nmid --XyZ line\r\n"
    "\r\n"
    "--XyZ\r\n"
    "content-disposition: FORM-DATA; name=files; filename=\"empty.bin\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue is ignored";

TEST(MultipartTest, PartsComeOutTheSameWhateverTheReadSize) {
  // Step 1 hands over each delimiter byte by byte, and the last step feeds the whole body at once.
  // Between them the splits fall inside boundaries, header lines and near misses.
  for (size_t step = 1; step <= kBody.size(); ++step) {
    SCOPED_TRACE("reads of " + std::to_string(step));
    std::vector<Seen> parts = parse("XyZ", kBody, step);
    // Stops the test here on a wrong count, because the lines below index the vector.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "session_id");
    EXPECT_FALSE(parts[0].filename);
    EXPECT_EQ(parts[0].data, "web:abc");
    EXPECT_EQ(parts[1].name, "files");
    EXPECT_EQ(parts[1].filename, "notes.txt");
    EXPECT_EQ(parts[1].content_type, "text/plain");
    // Two line breaks precede the closing delimiter in the body. The first is data and stays; the
    // second belongs to the delimiter and is dropped.
    EXPECT_EQ(parts[1].data, "line one\r\n--XyQ almost\r\nmid --XyZ line\r\n");
    EXPECT_EQ(parts[2].filename, "empty.bin");
    EXPECT_EQ(parts[2].data, "");
    // A part without data gets its begin and end calls but no empty part_data call in between.
    EXPECT_EQ(parts[2].pieces, 0u);
    for (const auto& p : parts) EXPECT_TRUE(p.ended);
  }
}

TEST(MultipartTest, LargePartArrivesInPiecesWithoutBeingHeldWhole) {
  std::string payload;
  // 7 and 256 share no factor, so the bytes run through all 256 values: 0, 7, 14 and so on.
  // Neighbours differ by 7, so a CR (13) is followed by 20 and never by LF, and the payload cannot
  // contain a delimiter.
  for (int i = 0; i < 200000; ++i) payload.push_back(static_cast<char>(i * 7 % 256));
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"x\"\r\n\r\n" + payload +
      "\r\n--b--";
  std::vector<Seen> parts = parse("b", body, 4096);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data, payload);
  // 200000 bytes in reads of 4096 make about 49 reads. The bound of 40 leaves some slack, while a
  // parser that gathered the part first would show a single piece.
  EXPECT_GT(parts[0].pieces, 40u);  // handed over read by read
}

TEST(MultipartTest, FileNames) {
  struct Case {
    const char* disposition;
    // Optional, since a filename that is present but empty differs from a missing one: the last
    // two cases expect "" and nullopt.
    std::optional<std::string> filename;
  };
  // A backslash escapes a quote but stays in front of other letters, as in C:\dir. The filename*
  // form wins over the plain one when both are given, and its ISO-8859-1 byte E9 comes out as
  // UTF-8 C3 A9.
  const Case cases[] = {
      {R"(form-data; name="f"; filename="a b.txt")", "a b.txt"},
      {R"(form-data; name="f"; filename="say \"hi\".txt")", "say \"hi\".txt"},
      // Windows paths keep their backslashes (the store takes the safe form later).
      {R"(form-data; name="f"; filename="C:\dir\x.txt")", "C:\\dir\\x.txt"},
      {R"(form-data; name="f"; filename="plain.txt"; filename*=UTF-8''%E4%BD%A0%E5%A5%BD.txt)",
       "你好.txt"},
      {R"(form-data; name="f"; filename*=utf-8'en'a%20b.txt)", "a b.txt"},
      {R"(form-data; name="f"; filename*=ISO-8859-1''caf%E9.txt)", "café.txt"},
      {R"(form-data; name="f"; filename="")", ""},
      {R"(form-data; name="f")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposition);
    std::string body =
        std::string("--b\r\nContent-Disposition: ") + c.disposition + "\r\n\r\nx\r\n--b--";
    std::vector<Seen> parts = parse("b", body, body.size());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].filename, c.filename);
  }
}

TEST(MultipartTest, MalformedBodiesAreRefusedWithTheFault) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // a piece of the message
  };
  // Ends with the blank line, so a case can put its data straight after it. The case with two
  // dispositions places another header line in front.
  const std::string head = "Content-Disposition: form-data; name=\"f\"\r\n\r\n";
  // Text before the first boundary is refused, although text after the last one is ignored. A body
  // that is cut short is still a valid beginning, so it can only be refused once finish() says
  // that nothing more follows.
  const std::vector<Case> cases = {
      {"no opening boundary", "hello\r\n--b--", "does not start with the boundary"},
      {"preamble", "junk\r\n--b\r\n" + head + "x\r\n--b--", "does not start with the boundary"},
      {"cut before the closing boundary", "--b\r\n" + head + "x", "ended before the closing"},
      {"cut inside the head", "--b\r\nContent-Disp", "ended before the closing"},
      {"empty body", "", "ended before the closing"},
      {"boundary glued to text", "--bX\r\n" + head + "x\r\n--b--", "not followed by a line end"},
      {"no disposition", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--",
       "without Content-Disposition"},
      {"other disposition", "--b\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\nx\r\n--b--",
       "not form-data"},
      {"no name", "--b\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nx\r\n--b--",
       "without a name"},
      {"unclosed quote", "--b\r\nContent-Disposition: form-data; name=\"f\r\n\r\nx\r\n--b--",
       "malformed Content-Disposition"},
      {"header without colon", "--b\r\nContent-Disposition form-data\r\n\r\nx\r\n--b--",
       "without a colon"},
      {"folded header", "--b\r\nContent-Disposition: form-data;\r\n name=\"f\"\r\n\r\nx\r\n--b--",
       "folded"},
      {"two dispositions",
       "--b\r\n" + std::string("Content-Disposition: form-data; name=\"a\"\r\n") + head +
           "x\r\n--b--",
       "two Content-Disposition"},
      {"bad filename*",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename*=UTF-8''%G1\r\n\r\nx\r\n--b--",
       "malformed filename*"},
      {"unknown charset",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename*=koi8-r''x\r\n\r\nx\r\n--b--",
       "malformed filename*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A body that parses by mistake gives "", in which no expected piece is found, so wrong
    // acceptance fails here too.
    std::string error = error_of("b", c.body);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(MultipartTest, HeadSizeAndPartCountAreBounded) {
  MultipartLimits limits;
  limits.max_head_bytes = 100;
  limits.max_parts = 2;
  // The header line is about 40 bytes long, well inside the head limit, so only the number of
  // parts matters in the next two checks.
  std::string part = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
  // Two parts are exactly the limit and pass; the third one below is refused.
  EXPECT_EQ(error_of("b", part + part + "--b--", limits), "");
  EXPECT_NE(error_of("b", part + part + part + "--b--", limits).find("too many parts"),
            std::string::npos);

  // The 200 padding bytes alone pass the limit of 100, although the head is complete and otherwise
  // well formed.
  std::string big_head =
      "--b\r\nContent-Disposition: form-data; name=\"f\"\r\nX-Pad: " + std::string(200, 'p') +
      "\r\n\r\nx\r\n--b--";
  EXPECT_NE(error_of("b", big_head, limits).find("headers too large"), std::string::npos);
  // A head that never ends is refused once it passes the limit, not held until the body ends.
  Collect sink;
  // The parser is driven directly, without finish(), so the refusal has to come from feed().
  MultipartParser parser("b", sink, limits);
  parser.feed("--b\r\nX-Pad: ");
  // There is no line end anywhere in these 500 bytes. A parser that checked the size only at the
  // end of a line would keep on buffering.
  EXPECT_THROW(parser.feed(std::string(500, 'p')), MultipartError);
  EXPECT_THROW(parser.feed("more"), MultipartError);  // unusable afterwards
}

TEST(MultipartTest, BoundaryFromContentType) {
  struct Case {
    const char* content_type;
    std::optional<std::string> boundary;
  };
  // The media type and parameter names ignore case, and quotes are removed from the value. A space
  // is fine inside a boundary but not at its end, "{" is not allowed, and a repeated parameter is
  // refused instead of one being picked.
  const Case cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b'c\"", "a b'c"},
      {"multipart/form-data;boundary=x", "x"},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
      {"application/json", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"ends in space \"", std::nullopt},
      {"multipart/form-data; boundary=semi{colon", std::nullopt},
      {"multipart/form-data; boundary=x; boundary=y", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(multipart_boundary(c.content_type), c.boundary);
  }
  // 70 characters is the longest boundary accepted; one more gives nullopt.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(70, 'a')),
            std::string(70, 'a'));
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'a')),
            std::nullopt);
}

}  // namespace
}  // namespace corvane::net
