// Stored timestamps: UTC text form and ISO 8601 reading.
#include "corvane/util/time.hpp"

#include <gtest/gtest.h>

namespace corvane::util {
namespace {

TEST(IsoInstant, ReadsDatesAndDateTimesInUtcOrWithAnOffset) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: refused
  };
  // An offset is subtracted to reach UTC, so 23:30 at -0130 becomes 01:00 the next day. A fraction
  // is written with six digits (.5 gives .500000), and whole seconds have none.
  const Case cases[] = {
      {"2026-05-01", "2026-05-01T00:00:00+00:00"},
      {"2026-05-01T08:30", "2026-05-01T08:30:00+00:00"},
      {"2026-05-01 08:30:12", "2026-05-01T08:30:12+00:00"},
      {"2026-05-01T08:30:12.5Z", "2026-05-01T08:30:12.500000+00:00"},
      {"2026-05-01T08:30:12.345678+02:00", "2026-05-01T06:30:12.345678+00:00"},
      {"2026-05-01T23:30:00-0130", "2026-05-02T01:00:00+00:00"},
      {"2024-02-29", "2024-02-29T00:00:00+00:00"},
      {"2026-02-29", nullptr},
      {"2026-13-01", nullptr},
      {"2026-05-01T24:00", nullptr},
      {"2026-05-01T08", nullptr},
      {"2026-05-01T08:30:12.", nullptr},
      {"2026-05-01Z", nullptr},
      {"2026-5-1", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
      {"2026-05-01T08:30+02:00trailing", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_iso_instant(c.text);
    if (!c.utc) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
      continue;
    }
    // Stops the whole test at an unexpected refusal, since the next line dereferences the
    // optional; later rows then go unchecked.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(utc_timestamp(*parsed), c.utc) << c.text;
  }
}

TEST(IsoInstant, UtcTextSortsInTimeOrder) {
  auto a = parse_iso_instant("1999-12-31T23:59:59.999999Z");
  auto b = parse_iso_instant("2000-01-01T00:00:00Z");
  ASSERT_TRUE(a && b);
  // The first digit decides this pair, one microsecond apart. Within one second, order rests on
  // '+' sorting before '.' in ASCII, which puts a whole second ahead of its fractions.
  EXPECT_LT(utc_timestamp(*a), utc_timestamp(*b));
  EXPECT_EQ(utc_timestamp(*a), "1999-12-31T23:59:59.999999+00:00");
}

}  // namespace
}  // namespace corvane::util
