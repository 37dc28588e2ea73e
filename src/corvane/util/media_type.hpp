// Media types recognised from a file's first bytes, for content whose declared type comes from
// outside and must not be trusted on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::util {

// "image/png", "image/jpeg", "image/gif", "image/webp", "audio/mpeg" (ID3 tag or an MPEG audio
// frame header), "audio/wav", "audio/flac", "audio/ogg", "audio/aac" (ADTS) or "audio/mp4"
// (ISO base media with an audio brand); nullopt for anything else.
std::optional<std::string> sniff_media_type(std::string_view bytes);

// The usual file-name extension of such a type ("jpeg" for image/jpeg, "mp3" for audio/mpeg,
// "m4a" for audio/mp4); "bin" when unknown.
std::string extension_for_media_type(std::string_view mime_type);

}  // namespace corvane::util
