/*
 * Builds a PNG and a silent MP3 in memory, byte by byte, without an image or audio library. For
 * the PNG, the pixel rows are gathered as raw bytes, wrapped in an uncompressed zlib stream and
 * placed in chunks that each end in a CRC-32; the MP3 is one fixed frame repeated. Multi-byte
 * numbers go out big-endian, except for the lengths of the stored blocks.
 */
#include "support/media_samples.hpp"

#include <array>

namespace corvane::testing {

namespace {

uint32_t crc32(const std::string& data, size_t from = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = from; i < data.size(); ++i)
    c = table[(c ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The length counts only the data, while the CRC covers the four type bytes as well.
void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, crc32(body));
}

}  // namespace

std::string tiny_png(int width, int height, uint32_t rgb) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // filter: none
    for (int x = 0; x < width; ++x) {
      raw.push_back(static_cast<char>(rgb >> 16));
      raw.push_back(static_cast<char>(rgb >> 8));
      raw.push_back(static_cast<char>(rgb));
    }
  }
  // zlib stream of stored blocks.
  std::string z = "\x78\x01";
  // A stored block holds at most 65535 bytes. The pos == 0 test lets an empty image still emit one
  // final block, which the stream needs in order to end.
  for (size_t pos = 0; pos < raw.size() || pos == 0;) {
    size_t n = std::min<size_t>(65535, raw.size() - pos);
    bool last = pos + n >= raw.size();
    z.push_back(last ? '\x01' : '\x00');
    // Length and its complement, low byte first: a 2x2 image has 14 raw bytes, giving 0E 00 F1 FF.
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, pos, n);
    pos += n;
    if (last) break;
  }
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32(header, static_cast<uint32_t>(width));
  put32(header, static_cast<uint32_t>(height));
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no filter, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

std::string tiny_mp3(size_t frames) {
  // MPEG-1 Layer III, no CRC, 128 kbit/s, 44.1 kHz, no padding, joint stereo: 417-byte frames
  // whose side information is all zero (no main data: silence).
  std::string frame("\xFF\xFB\x90\x44", 4);
  frame.resize(417, '\0');
  std::string out;
  out.reserve(frame.size() * frames);
  for (size_t i = 0; i < frames; ++i) out += frame;
  return out;
}

}  // namespace corvane::testing
