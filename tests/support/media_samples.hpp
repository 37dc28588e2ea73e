// Small real media files made on the spot: a PNG (stored-deflate encoder with CRC-32 and
// Adler-32) and an MP3 of silent MPEG-1 Layer III frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::testing {

// A width x height RGB image of one colour.
std::string tiny_png(int width = 2, int height = 2, uint32_t rgb = 0x3366cc);

// `frames` frames of 128 kbit/s, 44.1 kHz silence (417 bytes each, 26 ms each).
std::string tiny_mp3(size_t frames = 4);

}  // namespace corvane::testing
