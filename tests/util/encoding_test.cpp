// Base64 and hexadecimal as they arrive from services, and media types told by their bytes.
#include "corvane/util/encoding.hpp"

#include <gtest/gtest.h>

#include "corvane/util/media_type.hpp"

namespace corvane::util {
namespace {

TEST(Encoding, Base64RoundTripsAndRefusesMalformedText) {
  // Lengths 0 to 4 pass through every remainder modulo 3, so padding of none, two and one "=" is
  // produced. The last value needs its explicit length 3, because it starts with a NUL and would
  // otherwise be built as an empty string.
  for (std::string bytes : {std::string(""), std::string("f"), std::string("fo"),
                            std::string("foo"), std::string("foob"), std::string("\0\xff\x10", 3)})
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_decode("Zm9v\nYmE="), "fooba") << "wrapped lines";
  // In order: a missing pad, a character outside the alphabet, one digit holding only 6 bits, data
  // after a pad, two padded texts joined, and the URL-safe alphabet.
  for (const char* bad : {"Zm9", "Zm9v!", "Z===", "Zm=v", "Zg==Zg==", "Zm9v-_"})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

TEST(Encoding, HexInPiecesCarriesAHalfByte) {
  EXPECT_EQ(hex_decode("00ffA0"), std::string("\x00\xff\xa0", 3));
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
  EXPECT_EQ(hex_encode(std::string("\x01\xfe", 2)), "01fe");
  // The odd digit waits between calls: "4" leaves half a byte, "94" finishes 0x49 and keeps 4, and
  // the last "4" finishes 0x44. Since feed succeeds on a dangling half, only complete() reveals
  // input that was cut short.
  HexStreamDecoder d;
  std::string out;
  EXPECT_TRUE(d.feed("4", out));
  EXPECT_FALSE(d.complete());
  EXPECT_TRUE(d.feed("94", out));
  EXPECT_TRUE(d.feed("4", out));
  EXPECT_TRUE(d.complete());
  EXPECT_EQ(out, "ID");
}

TEST(MediaType, SniffedFromTheFirstBytes) {
  struct Case {
    std::string bytes;
    std::optional<std::string> type;
  };
  // RIFF is shared by two formats, so the tag at offset 8 decides. Literals with inner NULs carry
  // a length.
  std::vector<Case> cases{
      {"\x89PNG\r\n\x1a\nrest", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wav"},
      {"ID3\x04\0", "audio/mpeg"},
      {std::string("\xFF\xFB\x90\x44", 4), "audio/mpeg"},
      {std::string("\xFF\xF1\x50\x80", 4), "audio/aac"},
      {"fLaC", "audio/flac"},
      {"OggS", "audio/ogg"},
      {std::string("\0\0\0\x20"
                   "ftypM4A ",
                   12),
       "audio/mp4"},
      {std::string("\xFF\xFF\xFF\xFF", 4), std::nullopt},  // no valid frame header
      {"<svg xmlns=", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_media_type(c.bytes), c.type) << c.bytes;
  EXPECT_EQ(extension_for_media_type("audio/mpeg"), "mp3");
  EXPECT_EQ(extension_for_media_type("text/html"), "bin");
}

}  // namespace
}  // namespace corvane::util
