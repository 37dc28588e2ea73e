#include "corvane/net/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::net {
namespace {

struct Expected {
  std::string event;
  std::string data;
  std::string id;
};

struct Case {
  const char* name;
  // A std::string and not a C string, because one row holds a NUL byte in mid-stream.
  std::string stream;
  std::vector<Expected> events;
};

// Built on the first call and shared by both table tests. A data line, even an empty one, is what
// makes an event: one bare "data" gives empty data, two give a single LF, the separator between
// two empty values. An id stays in force until replaced, and a bare "id" line clears it.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"single event", "data: hello\n\n", {{"", "hello", ""}}},
      {"named event with id", "event: delta\nid: 7\ndata: x\n\n", {{"delta", "x", "7"}}},
      {"multi-line data joined with LF",
       "data: a\ndata: b\ndata:\ndata: c\n\n",
       {{"", "a\nb\n\nc", ""}}},
      {"CRLF line ends",
       "event: e\r\ndata: 1\r\n\r\ndata: 2\r\n\r\n",
       {{"e", "1", ""}, {"", "2", ""}}},
      {"CR line ends", "data: 1\r\rdata: 2\r\r", {{"", "1", ""}, {"", "2", ""}}},
      {"mixed line ends",
       "data: 1\r\n\ndata: 2\r\r\ndata: 3\n\r",
       {{"", "1", ""}, {"", "2", ""}, {"", "3", ""}}},
      {"only one space after the colon is dropped",
       "data:  two\ndata:none\n\n",
       {{"", " two\nnone", ""}}},
      {"colon inside the value", "data: {\"a\": \"b:c\"}\n\n", {{"", "{\"a\": \"b:c\"}", ""}}},
      {"comments are skipped", ": ping\ndata: x\n: another\n\n", {{"", "x", ""}}},
      {"comment alone dispatches nothing", ": keep-alive\n\n", {}},
      {"field without colon has an empty value",
       "data\n\ndata\ndata\n\n",
       {{"", "", ""}, {"", "\n", ""}}},
      {"event without data is not dispatched",
       "event: ping\n\ndata: after\n\n",
       {{"", "after", ""}}},
      {"event name does not carry over",
       "event: a\ndata: 1\n\ndata: 2\n\n",
       {{"a", "1", ""}, {"", "2", ""}}},
      {"id carries over to later events",
       "id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {{"", "a", "1"}, {"", "b", "1"}, {"", "c", ""}}},
      {"id with NUL is ignored",
       std::string("id: 5\ndata: a\n\nid: x") + '\0' + "y\ndata: b\n\n",
       {{"", "a", "5"}, {"", "b", "5"}}},
      {"unknown fields are ignored", "foo: bar\ndata: x\nretry: soon\n\n", {{"", "x", ""}}},
      {"unterminated last event is dropped", "data: done\n\ndata: partial\n", {{"", "done", ""}}},
      {"unterminated last line is dropped", "data: done\n\ndata: partial", {{"", "done", ""}}},
      {"leading byte order mark",
       "\xEF\xBB\xBF"
       "data: bom\n\n",
       {{"", "bom", ""}}},
      {"byte order mark later is data", "data: \xEF\xBB\xBFx\n\n", {{"", "\xEF\xBB\xBFx", ""}}},
      {"empty lines between events", "\n\n\ndata: x\n\n\n\n", {{"", "x", ""}}},
      {"UTF-8 passes through", "data: Grüße ✓\n\n", {{"", "Grüße ✓", ""}}},
  };
  return all;
}

std::vector<Expected> collect(const std::vector<SseEvent>& events) {
  std::vector<Expected> out;
  for (const auto& e : events) out.push_back({e.event, e.data, e.id});
  return out;
}

bool operator==(const Expected& a, const Expected& b) {
  return a.event == b.event && a.data == b.data && a.id == b.id;
}

// gtest finds this by argument-dependent lookup and uses it to show the fields of a failing row.
void PrintTo(const Expected& e, std::ostream* os) {
  *os << "{event=\"" << e.event << "\", data=\"" << e.data << "\", id=\"" << e.id << "\"}";
}

TEST(SseParserTest, WholeStream) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    SseParser parser;
    EXPECT_EQ(collect(parser.feed(c.stream)), c.events);
  }
}

// The same streams fed one byte at a time and split at every position: line ends, the byte order
// mark and CRLF pairs may straddle two pieces.
TEST(SseParserTest, ArbitrarySplits) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    {
      SseParser parser;
      std::vector<SseEvent> events;
      for (char ch : c.stream) {
        // The view covers a loop variable that is gone on the next turn, so the parser has to keep
        // unfinished input itself.
        auto got = parser.feed(std::string_view(&ch, 1));
        events.insert(events.end(), got.begin(), got.end());
      }
      EXPECT_EQ(collect(events), c.events) << "byte by byte";
    }
    // Both ends are included, so the first or the last piece is also tried empty: a stream of 13
    // bytes gets 14 cuts.
    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
      SseParser parser;
      auto events = parser.feed(std::string_view(c.stream).substr(0, cut));
      auto rest = parser.feed(std::string_view(c.stream).substr(cut));
      events.insert(events.end(), rest.begin(), rest.end());
      EXPECT_EQ(collect(events), c.events) << "split at " << cut;
    }
  }
}

TEST(SseParserTest, EventsAreReturnedByTheFeedThatCompletesThem) {
  SseParser parser;
  EXPECT_TRUE(parser.feed("data: one\n").empty());
  // The leading LF is the blank line that dispatches "one"; "two" stays pending until the next
  // call.
  auto first = parser.feed("\ndata: two\n");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].data, "one");
  // A CR ends the line at once; the LF that may follow is not a second (blank) line.
  EXPECT_TRUE(parser.feed("\r").size() == 1);
  // This LF completes the CRLF begun by the previous piece. "three" then has its line end but
  // still needs the blank line that the next CR supplies.
  EXPECT_TRUE(parser.feed("\ndata: three\r").empty());
  EXPECT_EQ(parser.feed("\r").size(), 1u);
}

TEST(SseParserTest, RetryTakesOnlyDigits) {
  struct RetryCase {
    const char* stream;
    std::optional<long long> retry;
  };
  // A valid value takes effect at its line end, without any event. A bad one leaves the earlier
  // value alone, so 3000 survives "x", and the 20-digit number is refused because it does not fit
  // a long long.
  const std::vector<RetryCase> retry_cases = {
      {"retry: 3000\n", 3000},        {"retry: 3000\nretry: x\n", 3000},
      {"retry: -5\n", std::nullopt},  {"retry: 1.5\n", std::nullopt},
      {"retry:\n", std::nullopt},     {"retry: 99999999999999999999\n", std::nullopt},
      {"retry: 10\nretry: 20\n", 20},
  };
  for (const auto& c : retry_cases) {
    SCOPED_TRACE(c.stream);
    SseParser parser;
    EXPECT_TRUE(parser.feed(c.stream).empty());
    EXPECT_EQ(parser.retry(), c.retry);
  }
}

TEST(SseParserTest, ResetDropsThePendingEventButKeepsTheId) {
  SseParser parser;
  EXPECT_TRUE(parser.feed("id: 9\ndata: half").empty());
  parser.reset_pending();
  // Had "half" survived the reset, the first two LFs would end its line and dispatch it, giving
  // two events instead of one.
  auto events = parser.feed("\n\ndata: fresh\n\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "fresh");
  EXPECT_EQ(events[0].id, "9");
}

// A pending event holds at most the limit: its unfinished line and its data lines together. An
// event of exactly the limit passes; one byte more fails, whichever way it grows.
TEST(SseParserTest, PendingEventIsBounded) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool fits;
  };
  // The limit is 14: the line "data: 12345678" just fits, and so does its data ("12345678\n")
  // once the line is read.
  const std::vector<Case> cases = {
      {"one line at the limit", {"data: 12345678\n\n"}, true},
      {"unfinished line past the limit", {"data: 1234", "56789"}, false},
      {"data lines adding up past it", {"data: 1234\n", "data: 56789\n"}, false},
      {"events each within it", {"data: 12345678\n\n", "data: 12345678\n\n"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseParser parser(14);
    std::vector<SseEvent> events;
    auto feed_all = [&] {
      for (const auto& piece : c.pieces)
        for (auto& e : parser.feed(piece)) events.push_back(std::move(e));
    };
    if (c.fits) {
      EXPECT_NO_THROW(feed_all());
      EXPECT_FALSE(events.empty());
    } else {
      EXPECT_THROW(feed_all(), SseEventTooLarge);
    }
  }
}

}  // namespace
}  // namespace corvane::net
