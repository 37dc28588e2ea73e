/*
 * Recognises a media type by comparing leading bytes with known signatures, and maps such types to
 * file extensions. sniff_media_type tries the fixed signatures first and the looser audio frame
 * patterns last, returning at the first hit. It looks at no more than the first 12 bytes, so a hit
 * does not show that the rest is well formed.
 */
#include "corvane/util/media_type.hpp"

namespace corvane::util {

namespace {

bool starts(std::string_view bytes, std::string_view magic) { return bytes.starts_with(magic); }

// Past the end this gives 0, and the cast keeps bytes above 0x7F from comparing as negative.
unsigned char at(std::string_view bytes, size_t i) {
  return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
}

// An MPEG audio frame header: 11 sync bits, a valid version, layer, bit-rate and rate index.
bool mpeg_frame(std::string_view bytes) {
  if (bytes.size() < 4 || at(bytes, 0) != 0xFF || (at(bytes, 1) & 0xE0) != 0xE0) return false;
  unsigned version = (at(bytes, 1) >> 3) & 3;
  unsigned layer = (at(bytes, 1) >> 1) & 3;
  unsigned bitrate = at(bytes, 2) >> 4;
  unsigned rate = (at(bytes, 2) >> 2) & 3;
  // The excluded values are reserved or invalid. FF FB 90 00 passes with version 3, layer 1,
  // bitrate 9 and rate 0.
  return version != 1 && layer != 0 && bitrate != 15 && rate != 3;
}

}  // namespace

std::optional<std::string> sniff_media_type(std::string_view b) {
  if (starts(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts(b, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return "image/gif";
  // RIFF is a shared container, so the form name at offset 8 decides, after the four size bytes.
  if (b.size() >= 12 && starts(b, "RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.size() >= 12 && starts(b, "RIFF") && b.substr(8, 4) == "WAVE") return "audio/wav";
  if (starts(b, "ID3")) return "audio/mpeg";
  if (starts(b, "fLaC")) return "audio/flac";
  if (starts(b, "OggS")) return "audio/ogg";
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
    std::string_view brand = b.substr(8, 4);
    if (brand == "M4A " || brand == "M4B " || brand == "mp42" || brand == "isom")
      return "audio/mp4";
  }
  // ADTS (AAC) has layer bits 00, MPEG audio frames do not.
  if (b.size() >= 2 && at(b, 0) == 0xFF && (at(b, 1) & 0xF6) == 0xF0) return "audio/aac";
  if (mpeg_frame(b)) return "audio/mpeg";
  return std::nullopt;
}

std::string extension_for_media_type(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpeg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  if (mime == "audio/mpeg") return "mp3";
  if (mime == "audio/wav") return "wav";
  if (mime == "audio/flac") return "flac";
  if (mime == "audio/ogg") return "ogg";
  if (mime == "audio/aac") return "aac";
  if (mime == "audio/mp4") return "m4a";
  return "bin";
}

}  // namespace corvane::util
