/*
 * Keeps attachment files under one uploads directory and describes them in a single JSON index
 * keyed by id. Storing writes the file first, then takes the process-wide lock to load, change and
 * rewrite the index; a failure in between removes the file again. AttachmentWriter and UploadBatch
 * are the streaming forms: begin, write chunks, commit, with destruction before commit discarding
 * the data. resolve and hydrate_refs mark a record expired when its file is gone, and
 * cleanup_uploads removes old files, stale temporary entries and empty directories.
 */
#include "corvane/records/attachment_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

#include "corvane/log/log.hpp"
#include "corvane/records/audit.hpp"
#include "corvane/security/network_guard.hpp"
#include "corvane/security/paths.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/random.hpp"
#include "corvane/util/strings.hpp"
#include "corvane/util/time.hpp"

namespace corvane::records {

namespace fs = std::filesystem;
using async::Awaitable;

namespace {

constexpr std::string_view kIndexName = "attachments.json";
// cleanup_uploads looks for this prefix in the root to learn that load_index has moved a damaged
// index aside.
constexpr std::string_view kCorruptPrefix = "attachments.json.corrupt-";
// Counted in UTF-8 characters, not bytes; the "..." of a shortened preview comes on top.
constexpr std::size_t kPreviewChars = 140;
// Upper bound on what is read back from disk for a preview, however large the attachment is.
constexpr std::size_t kPreviewReadBytes = 64 * 1024;

// Every index operation of the process reads, changes and writes the whole file under this lock.
std::recursive_mutex& index_mutex() {
  // Recursive because public methods nest: cleanup_uploads holds the lock while calling
  // managed_paths and expire_stale, which lock it again.
  static std::recursive_mutex mutex;
  return mutex;
}

std::string new_attachment_id() { return "att_" + util::random_hex(16); }

std::string lower(std::string_view s) { return util::to_lower(s); }

// Returns the suffix with its dot in lower case: "dir/Photo.JPG" gives ".jpg" and "a.tar.gz" gives
// ".gz". Directory parts are cut first so that a dot in a folder name is not taken for a suffix.
std::string extension_of(std::string_view filename) {
  std::string name(filename);
  auto slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  // A leading dot alone (".bashrc") is not a suffix.
  if (dot == std::string::npos || dot == 0) return "";
  return lower(name.substr(dot));
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The media type without parameters, lower case; "" when it is not of the form type/subtype.
std::string media_type_base(std::string_view mime_type) {
  // "Text/HTML; charset=utf-8" becomes "text/html". Without a semicolon find returns npos and
  // substr keeps the whole text.
  std::string base(util::trim(mime_type.substr(0, mime_type.find(';'))));
  base = lower(base);
  auto slash = base.find('/');
  // Both sides of the slash must be non-empty, so "image/" and "/png" are refused.
  if (slash == std::string::npos || slash == 0 || slash + 1 == base.size()) return "";
  // The result ends up in a response header, so characters outside this set, including spaces and
  // control characters, void the whole type.
  for (char c : base) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '+' || c == '-' || c == '_' || c == '!' || c == '#' || c == '$' || c == '&' ||
              c == '^';
    if (!ok) return "";
  }
  if (base.find('/', slash + 1) != std::string::npos) return "";
  return base;
}

// Local ISO 8601 text ("YYYY-MM-DDTHH:MM:SS[.ffffff]", optionally with "Z" or an offset) as a time
// point; nullopt when it cannot be read.
std::optional<async::SystemTime> parse_timestamp(std::string_view text) {
  std::string s = util::trim(text);
  int y, mo, d, h = 0, mi = 0, sec = 0, consumed = 0;
  // The %n count must be exactly 10, which rejects unpadded fields: a one-digit month makes the
  // count shorter even though all three numbers were read.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &consumed) != 3 || consumed != 10)
    return std::nullopt;
  std::size_t pos = 10;
  long micros = 0;
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
    int n = 0;
    // A separator commits the text to a full time; hours and minutes without seconds give nullopt.
    if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d:%2d%n", &h, &mi, &sec, &n) != 3 || n != 8)
      return std::nullopt;
    // One separator plus eight characters of time.
    pos += 9;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      long scale = 100000;
      std::size_t start = pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Each digit is worth a tenth of the one before: ".25" adds 2*100000 + 5*10000 = 250000
        // microseconds. After six digits scale reaches 0, so further digits are consumed but add
        // nothing.
        if (scale > 0) micros += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      // A dot with no digit after it is malformed.
      if (pos == start) return std::nullopt;
    }
  }
  // Stays empty for text without a zone, which selects the local-time conversion below.
  std::optional<long> offset_s;
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      offset_s = 0;
    } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
      int oh = 0, om = 0;
      if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
      // "+02:00" gives 7200 and "-05:30" gives -19800. The length test before this requires the
      // offset to be the last six characters.
      offset_s = (s[pos] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
    } else {
      // Trailing text that is neither "Z" nor an offset makes the whole timestamp unreadable.
      return std::nullopt;
    }
  }
  // Second 60 is let through for leap seconds; the conversion carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // Lets mktime work out whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  // With an offset the fields are read as UTC and the offset is subtracted, so 12:00 at +02:00
  // becomes 10:00 UTC. Without one they are read in the process's time zone.
  std::time_t t = offset_s ? ::timegm(&tm) - *offset_s : std::mktime(&tm);
  // -1 is mktime's error value, but with an explicit offset it is also a real instant, one second
  // before the epoch, and is accepted there.
  if (t == static_cast<std::time_t>(-1) && !offset_s) return std::nullopt;
  // Beyond what the clock can hold ("2999-01-01"): the far end of its range.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(async::SystemTime::duration::max()).count() -
      1;
  // Clamping comes before from_time_t because converting such a value to the clock's finer unit
  // would overflow.
  if (t >= kLimit) return async::SystemTime::max();
  if (t <= -kLimit) return async::SystemTime::min();
  return std::chrono::system_clock::from_time_t(t) + std::chrono::microseconds(micros);
}

// The file clock may have another epoch than the system clock, so a modification time has to be
// converted before it can be compared with a cleanup cutoff.
async::SystemTime file_time_to_system(fs::file_time_type t) {
  return std::chrono::time_point_cast<async::SystemTime::duration>(
      std::chrono::file_clock::to_sys(t));
}

// Keys sorted alphabetically at every level.
json::Value sorted_keys(const json::Value& value) {
  // Rebuilds objects in key order and recurses into their values; arrays keep their element order
  // and scalars are copied. The saved index thus has the same layout whatever order entries were
  // added in.
  if (const auto* obj = value.if_object()) {
    std::vector<std::string> keys;
    for (const auto& kv : *obj) keys.emplace_back(kv.key());
    std::sort(keys.begin(), keys.end());
    json::Object out;
    for (const auto& k : keys) out[k] = sorted_keys(obj->at(k));
    return out;
  }
  if (const auto* arr = value.if_array()) {
    json::Array out;
    for (const auto& v : *arr) out.push_back(sorted_keys(v));
    return out;
  }
  return value;
}

// Absent values are written as explicit nulls, so a serialised record has the full set of keys.
json::Value opt(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// Must list the same keys as AttachmentRecord::to_json. A key added there but not here would make
// has_foreign_keys true for newly written entries, and expire_stale would then skip them.
const std::vector<std::string_view>& record_fields() {
  static const std::vector<std::string_view> fields = {
      "category", "created_at", "error",        "expires_at",  "favorite",
      "id",       "is_image",   "message_id",   "mime_type",   "name",
      "origin",   "owner_role", "preview_text", "retained_at", "session_id",
      "size",     "source_url", "status",       "storage_path"};
  return fields;
}

// Tells whether an entry carries keys a record does not model. Rewriting such an entry from a
// parsed record would lose them.
bool has_foreign_keys(const json::Object& obj) {
  const auto& fields = record_fields();
  for (const auto& kv : obj)
    if (std::find(fields.begin(), fields.end(), std::string_view(kv.key())) == fields.end())
      return true;
  return false;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than offered: if 4 of 10 are accepted, the loop goes on with the
    // remaining 6. EINTR is retried with nothing consumed; other errors throw with errno.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The first bytes of a file, for its preview; an incomplete UTF-8 sequence at the cut is dropped.
std::string read_preview_bytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // An unreadable file gives an empty string, from which content_preview makes no preview, so
  // storing does not fail over it.
  if (fd < 0) return "";
  std::string out(kPreviewReadBytes, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file and read errors both end the loop, keeping what was read so far.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  char extra;
  // Reading one more byte tells a file of exactly 64 KiB from a longer one. Only a longer one can
  // have a character split at the cut.
  bool truncated = got == out.size() && ::read(fd, &extra, 1) == 1;
  ::close(fd);
  out.resize(got);
  if (truncated) {
    // Back off to the start of the last sequence if it is incomplete.
    std::size_t i = out.size();
    std::size_t back = 0;
    // Steps back over continuation bytes (10xxxxxx), leaving i just after the lead byte.
    while (i > 0 && back < 4 && (static_cast<unsigned char>(out[i - 1]) & 0xC0) == 0x80) {
      --i;
      ++back;
    }
    if (i > 0) {
      unsigned char lead = static_cast<unsigned char>(out[i - 1]);
      // The lead byte's high bits give the sequence length. With a three-byte lead followed by one
      // continuation byte, len is 3 but back + 1 is 2, so the text is cut before the lead. Without
      // this, content_preview would reject the whole text as invalid UTF-8.
      std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
      if (len != back + 1) out.resize(i - 1);
    }
  }
  return out;
}

std::string percent_encode_utf8(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char matters: with a signed char, bytes above 0x7F would give a negative
  // index into kHex. "é" is the bytes C3 A9 and becomes "%C3%A9".
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// What a downloader does by default: one guarded GET. A plain function so that nothing the
// suspended coroutine uses lives in a lambda's closure.
Awaitable<DownloadedFile> guarded_download(std::shared_ptr<const security::NetworkGuard> guard,
                                           DownloadLimits limits, std::string url) {
  security::SafeFetchOptions options;
  options.headers.set("User-Agent", "Corvane/1.0");
  options.max_redirects = limits.max_redirects;
  options.timeout = limits.timeout;
  options.max_response_size = limits.max_bytes;
  security::SafeFetchResult result;
  // Failures are noted here and thrown after the try block. Exceptions other than the two caught
  // types pass through unchanged.
  std::string failure;
  try {
    // The guard is a by-value shared_ptr parameter, so it lives in the coroutine frame and
    // outlasts the suspension.
    security::SafeFetchResult fetched = co_await guard->fetch(url, options);
    result = std::move(fetched);
  } catch (const security::BlockedUrl& e) {
    failure = std::string("Download refused: ") + e.what();
  } catch (const net::HttpError& e) {
    failure = std::string("Download failed: ") + e.what();
  }
  if (!failure.empty()) throw ServiceFailure(failure, 502);
  if (!result.response.ok())
    throw ServiceFailure("Download failed: HTTP " + std::to_string(result.response.status), 502);
  DownloadedFile file;
  file.content = std::move(result.response.body);
  std::string type = media_type_base(result.response.headers.get("Content-Type").value_or(""));
  // A missing or malformed type becomes text/plain, so content_type is never empty here. The guess
  // from the file name in create_remote therefore applies to other downloaders only.
  file.content_type = type.empty() ? "text/plain" : type;
  co_return file;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records and small helpers

json::Object AttachmentRecord::to_json() const {
  // Writes the full record, including the fields message_ref leaves out. Keep the keys in step
  // with record_fields and from_json.
  json::Object o;
  o["category"] = category;
  o["created_at"] = created_at;
  o["error"] = opt(error);
  o["expires_at"] = opt(expires_at);
  o["favorite"] = favorite;
  o["id"] = id;
  o["is_image"] = is_image;
  o["message_id"] = opt(message_id);
  o["mime_type"] = mime_type;
  o["name"] = name;
  o["origin"] = origin;
  o["owner_role"] = owner_role;
  o["preview_text"] = opt(preview_text);
  o["retained_at"] = opt(retained_at);
  o["session_id"] = session_id;
  o["size"] = size;
  o["source_url"] = opt(source_url);
  o["status"] = status;
  o["storage_path"] = storage_path;
  return o;
}

// Reads strictly: a missing or wrongly typed required field rejects the whole entry, and
// Index::record then reports it like an unknown id. Unknown keys are ignored.
std::optional<AttachmentRecord> AttachmentRecord::from_json(const json::Object& o) {
  auto text = [&](std::string_view key, std::string& out) {
    const json::Value* v = json::find(o, key);
    if (!v || !v->is_string()) return false;
    out = std::string(v->as_string());
    return true;
  };
  // Missing and null both leave the optional empty and count as success; a value of another type
  // is an error.
  auto nullable = [&](std::string_view key, std::optional<std::string>& out) {
    const json::Value* v = json::find(o, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = std::string(v->as_string());
    return true;
  };
  AttachmentRecord r;
  if (!text("id", r.id) || !text("session_id", r.session_id) || !text("owner_role", r.owner_role) ||
      !text("origin", r.origin) || !text("status", r.status) || !text("name", r.name) ||
      !text("mime_type", r.mime_type) || !text("category", r.category) ||
      !text("storage_path", r.storage_path) || !text("created_at", r.created_at))
    return std::nullopt;
  if (!nullable("message_id", r.message_id) || !nullable("expires_at", r.expires_at) ||
      !nullable("source_url", r.source_url) || !nullable("retained_at", r.retained_at) ||
      !nullable("preview_text", r.preview_text) || !nullable("error", r.error))
    return std::nullopt;
  const json::Value* size = json::find(o, "size");
  if (!size) return std::nullopt;
  // A JSON integer may be held as signed or unsigned, so both are accepted; a floating-point size
  // is refused.
  if (size->is_int64()) {
    r.size = size->as_int64();
  } else if (size->is_uint64()) {
    r.size = static_cast<std::int64_t>(size->as_uint64());
  } else {
    return std::nullopt;
  }
  const json::Value* is_image = json::find(o, "is_image");
  if (!is_image || !is_image->is_bool()) return std::nullopt;
  r.is_image = is_image->as_bool();
  // Optional, unlike is_image: an entry without the key, or with a non-boolean value, still loads
  // and keeps the default.
  if (const json::Value* fav = json::find(o, "favorite")) {
    if (fav->is_bool()) r.favorite = fav->as_bool();
  }
  return r;
}

// The short form that goes into chat messages. It leaves out storage_path, session_id and
// source_url; resolve_client_refs adds the path itself where it is needed.
json::Object AttachmentRecord::message_ref() const {
  json::Object o;
  o["id"] = id;
  o["name"] = name;
  o["category"] = category;
  o["is_image"] = is_image;
  o["origin"] = origin;
  o["status"] = status;
  if (!mime_type.empty()) o["mime_type"] = mime_type;
  o["size"] = size;
  if (preview_text) o["preview_text"] = *preview_text;
  return o;
}

AttachmentCategory categorize_attachment(std::string_view filename, std::string_view mime_type) {
  struct Row {
    const char* category;
    bool is_image;
    const char* mime_prefix;
    std::vector<std::string_view> extensions;
  };
  // Row order decides. A row matches by MIME prefix or by extension, and the first match wins:
  // "x.png" declared as video/mp4 is an image, because the image row's extension test comes before
  // the video row. Rows with a null prefix match by extension alone, so "notes.md" sent as
  // text/plain is markdown.
  static const std::vector<Row> rows = {
      {"image", true, "image/", {".bmp", ".gif", ".jpg", ".jpeg", ".png", ".svg", ".webp"}},
      {"video", false, "video/", {".avi", ".m4v", ".mkv", ".mov", ".mp4", ".webm"}},
      {"audio", false, "audio/", {".aac", ".m4a", ".mp3", ".ogg", ".wav", ".flac"}},
      {"markdown", false, nullptr, {".md", ".markdown"}},
      {"pdf", false, nullptr, {".pdf"}},
      {"presentation", false, nullptr, {".key", ".ppt", ".pptx"}},
      {"spreadsheet", false, nullptr, {".csv", ".xls", ".xlsx"}},
      {"text",
       false,
       nullptr,
       {".js", ".py", ".ts", ".jsx", ".tsx", ".txt", ".xml", ".yml", ".yaml", ".json"}},
  };
  std::string ext = extension_of(filename);
  std::string mime = lower(mime_type);
  for (const auto& row : rows) {
    bool match = row.mime_prefix && starts_with(mime, row.mime_prefix);
    if (!match && !ext.empty())
      match = std::find(row.extensions.begin(), row.extensions.end(), ext) != row.extensions.end();
    if (match) return {row.category, row.is_image};
  }
  // Reached, for instance, by application/pdf with a name that has no suffix.
  return {"document", false};
}

std::string guess_mime_type(std::string_view filename) {
  static const std::vector<std::pair<std::string_view, std::string_view>> types = {
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".markdown", "text/markdown"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".xml", "application/xml"},
      {".csv", "text/csv"},
      {".py", "text/x-python"},
      {".sh", "application/x-sh"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/x-wav"},
      {".ogg", "audio/ogg"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".flac", "audio/flac"},
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".avi", "video/x-msvideo"},
      {".mkv", "video/x-matroska"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  // A name without a suffix yields "", which equals no table key. The resulting empty return is
  // the callers' cue to use application/octet-stream.
  std::string ext = extension_of(filename);
  for (const auto& [e, type] : types)
    if (e == ext) return std::string(type);
  return "";
}

std::optional<std::string> content_preview(std::string_view content, std::string_view mime_type) {
  if (content.empty() || starts_with(lower(mime_type), "image/")) return std::nullopt;
  // Content that is not valid UTF-8 is treated as binary and gets no preview.
  if (!util::utf8_valid(content)) return std::nullopt;
  std::string text = util::trim_unicode(content);
  if (text.empty()) return std::nullopt;
  // CRLF has to go first; replacing lone CRs first would turn each CRLF into two line feeds.
  text = util::replace_all(std::move(text), "\r\n", "\n");
  text = util::replace_all(std::move(text), "\r", "\n");
  if (util::utf8_length(text) <= kPreviewChars) return text;
  // A text of 141 characters yields its first 140 plus "...". Cutting by characters keeps
  // multi-byte sequences whole.
  return std::string(util::utf8_prefix(text, kPreviewChars)) + "...";
}

// The result may still be unusable, for example empty, so callers test it with is_safe_name and
// then reject it or substitute a fixed name.
std::string storage_name(std::string_view name) {
  return util::trim_unicode(security::replace_reserved_chars(name));
}

std::string format_byte_size(std::int64_t bytes) {
  if (bytes <= 0) return "0 B";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // Stops at GB, so very large values keep growing there: 1024 GB is shown as such.
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char buf[64];
  // Whole numbers for plain bytes and for values of 100 or more, otherwise one decimal: 512 gives
  // "512 B", 1536 gives "1.5 KB" and 104857600 gives "100 MB".
  if (value >= 100 || unit == 0) {
    std::snprintf(buf, sizeof buf, "%.0f %s", value, kUnits[unit]);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  }
  return buf;
}

UploadPolicy UploadPolicy::from_config(const config::UploadsConfig& uploads) {
  UploadPolicy p;
  // Limits are configured in units of 1024 * 1024 bytes: 10 becomes 10485760.
  p.max_file_bytes = uploads.max_file_mb * 1024 * 1024;
  p.max_total_bytes = uploads.max_total_mb * 1024 * 1024;
  p.retention = std::chrono::hours(24 * uploads.retention_days);
  p.cleanup_interval = std::chrono::hours(uploads.cleanup_interval_hours);
  return p;
}

AttachmentDownloader guarded_downloader(std::shared_ptr<const security::NetworkGuard> guard,
                                        DownloadLimits limits) {
  // The closure can be called repeatedly: it passes copies of the guard pointer and limits to the
  // coroutine, which then does not depend on the closure.
  return [guard = std::move(guard), limits](std::string url) {
    return guarded_download(guard, limits, std::move(url));
  };
}

// ---------------------------------------------------------------------------------------------
// The index

struct AttachmentStore::Index {
  json::Object entries;  // id -> entry object, entries that are not objects dropped

  // Returns nullopt both for an unknown id and for an entry that does not parse as a record, so
  // callers cannot tell the two apart.
  std::optional<AttachmentRecord> record(std::string_view id) const {
    const json::Value* v = json::find(entries, id);
    if (!v || !v->is_object()) return std::nullopt;
    return AttachmentRecord::from_json(v->as_object());
  }
  // Replaces the whole entry in memory. Nothing reaches the disk until save_index, and the caller
  // has to hold the lock from load to save.
  void put(const AttachmentRecord& r) { entries[r.id] = r.to_json(); }
};

AttachmentStore::AttachmentStore(fs::path workspace, AttachmentStoreOptions options)
    : options_(std::move(options)) {
  fs::path root = std::move(workspace) / "uploads" / "web";
  // The directory is created before it is canonicalised. root_ is then canonical like the paths
  // that path_is_within compares with it.
  fs::create_directories(root);
  root_ = security::canonical_path(root);
  // Missing dependencies get real defaults; a supplied clock or downloader is kept, and the
  // methods use them without further null checks.
  if (!options_.clock) options_.clock = &async::real_time();
  if (!options_.downloader)
    options_.downloader =
        guarded_downloader(std::make_shared<security::NetworkGuard>(), options_.download_limits);
}

fs::path AttachmentStore::index_path() const { return root_ / kIndexName; }

std::string AttachmentStore::now_text() const {
  return util::local_timestamp(options_.clock->system_now());
}

// Canonicalises a path and throws unless it lies under the root. Use the returned path, since that
// is the one that was checked.
fs::path AttachmentStore::contained(const fs::path& path) const {
  fs::path canon = security::canonical_path(path);
  if (!security::path_is_within(canon, root_))
    throw InvalidInput("Path leaves the uploads directory");
  return canon;
}

fs::path AttachmentStore::session_dir(std::string_view session_id) const {
  std::string name = storage_name(session_id);
  if (!security::is_safe_name(name)) throw InvalidInput("Invalid session id");
  fs::path dir = contained(root_ / name);
  // A name that resolves to the root itself passes the containment test but would mix the
  // session's files with the index.
  if (dir == root_) throw InvalidInput("Invalid session id");
  return dir;
}

// Callers hold index_mutex. A missing file is an empty index, a damaged one is moved aside and
// replaced by an empty index, and a read error throws.
AttachmentStore::Index AttachmentStore::load_index() {
  Index index;
  fs::path path = index_path();
  std::string text;
  try {
    text = util::read_file(path);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return index;
    // Returning an empty index here would let the caller's next save overwrite entries that merely
    // could not be read.
    throw ServiceFailure(std::string("Attachment index cannot be read: ") + e.what());
  }
  std::string error;
  std::optional<json::Value> parsed = json::try_parse(text, &error);
  if (parsed && parsed->is_object()) {
    // Dropping non-objects lets the other methods call as_object() on each entry without a type
    // check.
    for (auto& kv : parsed->as_object())
      if (kv.value().is_object()) index.entries[kv.key()] = std::move(kv.value());
    return index;
  }
  // An empty list holds nothing to lose.
  if (parsed && parsed->is_array() && parsed->as_array().empty()) return index;
  // Parsing succeeded but gave the wrong type, so the log message needs its own reason.
  if (error.empty()) error = "top-level value is not an object";
  fs::path aside = util::move_aside_corrupt(path);
  log::error("Attachment index {} could not be read ({}); moved aside to {}", path.string(), error,
             aside.string());
  return index;
}

void AttachmentStore::save_index(const Index& index) {
  json::Value sorted = sorted_keys(index.entries);
  // The atomic write means a reader or a crash meets either the old index or the new one, not half
  // of one.
  util::write_file_atomic(index_path(), json::dump_pretty(sorted, 2, false));
}

// Walks upwards from dir, removing directories while they are empty, and stops at the root. After
// the last file of a session goes, this clears the id directory, its parents and the session
// directory in one call.
void AttachmentStore::prune_empty_dirs(fs::path dir) const {
  std::error_code ec;
  while (!dir.empty() && dir != root_ && security::path_is_within(dir, root_)) {
    // symlink_status does not follow links, so a link to a directory ends the walk instead of
    // being removed. So does a directory that is already gone.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
    if (!fs::is_empty(dir, ec) || ec) return;
    if (!fs::remove(dir, ec)) return;
    dir = dir.parent_path();
  }
}

// ---------------------------------------------------------------------------------------------
// Assistant attachments

namespace {

// The record of an assistant attachment: saved from the start, without expiry.
AttachmentRecord saved_assistant_record(const std::string& id, std::string_view session_id,
                                        const std::optional<std::string>& message_id,
                                        const std::string& origin, const std::string& name,
                                        const std::string& mime_type, std::int64_t size,
                                        const fs::path& file, const std::string& now) {
  AttachmentRecord r;
  r.id = id;
  r.session_id = std::string(session_id);
  r.message_id = message_id;
  r.owner_role = "assistant";
  r.origin = origin;
  r.status = "saved";
  r.name = name;
  r.mime_type = mime_type;
  r.size = size;
  AttachmentCategory cat = categorize_attachment(name, mime_type);
  r.category = cat.category;
  r.is_image = cat.is_image;
  r.storage_path = file.string();
  r.created_at = now;
  // Saved from creation on, so the retention time equals the creation time; retain sets a later
  // one for records that start as temporary.
  r.retained_at = r.created_at;
  return r;
}

// An absent, empty or unusable name becomes "attachment.txt", so this step does not reject the
// request.
std::string generated_name(const std::optional<std::string>& filename) {
  std::string name = storage_name(filename && !filename->empty() ? *filename : "attachment.txt");
  if (!security::is_safe_name(name)) name = "attachment.txt";
  return name;
}

}  // namespace

// Common path for the generated, local and remote kinds. The bytes come from content, or from the
// file at copy_from when that is not null, in which case content is ignored.
json::Object AttachmentStore::store_assistant(
    std::string_view session_id, const std::string& name, std::string_view content,
    const std::string& mime_type, const std::string& origin,
    const std::optional<std::string>& message_id, const std::optional<std::string>& source_url,
    const std::optional<std::string>& preview_text, const fs::path* copy_from) {
  std::string id = new_attachment_id();
  // The random id forms a directory of its own, so two attachments with the same name do not
  // collide.
  fs::path dir = contained(session_dir(session_id) / "assistant" / "saved" / id);
  fs::path file = dir / name;
  fs::create_directories(dir);
  try {
    if (copy_from) {
      fs::copy_file(*copy_from, file, fs::copy_options::overwrite_existing);
      struct stat st {};
      // Carries permissions and times over from the source. The copy may therefore look older than
      // the retention period; cleanup_uploads still keeps it because managed_paths lists files
      // whose owner is not "user". If stat fails, the copy keeps its new attributes.
      if (::stat(copy_from->c_str(), &st) == 0) {
        ::chmod(file.c_str(), st.st_mode & 07777);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
      }
    } else {
      util::write_file_atomic(file, content);
    }
    AttachmentRecord r =
        saved_assistant_record(id, session_id, message_id, origin, name, mime_type,
                               static_cast<std::int64_t>(fs::file_size(file)), file, now_text());
    r.source_url = source_url;
    r.preview_text = preview_text;
    // The lock is taken after the file is complete, so a slow copy does not hold up other index
    // users.
    std::lock_guard lock(index_mutex());
    Index index = load_index();
    index.put(r);
    save_index(index);
    return r.message_ref();
  } catch (...) {
    std::error_code ec;
    // Without an index entry nothing would refer to the file, so it and its empty directories are
    // removed before the error goes on.
    fs::remove(file, ec);
    prune_empty_dirs(dir);
    throw;
  }
}

json::Object AttachmentStore::create_generated(std::string_view session_id,
                                               const std::optional<std::string>& filename,
                                               std::string_view content,
                                               const std::optional<std::string>& mime_type,
                                               const std::optional<std::string>& message_id,
                                               const std::optional<std::string>& preview_text) {
  std::string name = generated_name(filename);
  std::string mime = mime_type && !mime_type->empty() ? *mime_type : guess_mime_type(name);
  if (mime.empty()) mime = "application/octet-stream";
  // A preview passed in wins, even an empty one; otherwise it is made from the content.
  std::optional<std::string> preview = preview_text ? preview_text : content_preview(content, mime);
  return store_assistant(session_id, name, content, mime, "assistant_generated", message_id,
                         std::nullopt, preview, nullptr);
}

struct AttachmentWriter::State {
  // Not owned: the store has to outlive the writer, because commit and discard call back into it.
  AttachmentStore* store = nullptr;
  std::string id;
  std::string session_id;
  std::optional<std::string> message_id;
  std::optional<std::string> preview_text;
  std::string name;
  fs::path dir;
  fs::path path;
  int fd = -1;
  std::int64_t size = 0;
  // The first kHeadBytes of the stream, kept in memory so that head() can be inspected without
  // rereading the file.
  std::string head;
  bool finished = false;

  // Closes, deletes and marks as finished. Setting fd to -1 and finished to true keeps a later
  // abort or destructor from doing it twice.
  void discard() noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::error_code ec;
    fs::remove(path, ec);
    store->prune_empty_dirs(dir);
    finished = true;
  }
};

AttachmentWriter::AttachmentWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moved-from writer holds a null state, which abort and the accessors test for.
AttachmentWriter::AttachmentWriter(AttachmentWriter&& other) noexcept = default;
AttachmentWriter& AttachmentWriter::operator=(AttachmentWriter&& other) noexcept {
  if (this != &other) {
    // State has no destructor that cleans up, so overwriting it without abort would leak the
    // descriptor and leave a partial file. The self-assignment test is needed because abort would
    // otherwise destroy the writer's own data.
    abort();
    state_ = std::move(other.state_);
  }
  return *this;
}
AttachmentWriter::~AttachmentWriter() { abort(); }

void AttachmentWriter::abort() noexcept {
  if (state_ && !state_->finished) state_->discard();
}

// False after commit, abort, a failed write or a move.
bool AttachmentWriter::open() const { return state_ && !state_->finished; }
std::string_view AttachmentWriter::head() const {
  return state_ ? std::string_view(state_->head) : std::string_view();
}
std::int64_t AttachmentWriter::size() const { return state_ ? state_->size : 0; }
const std::string& AttachmentWriter::name() const {
  static const std::string none;
  return state_ ? state_->name : none;
}

void AttachmentWriter::write(std::string_view bytes) {
  if (!open()) throw std::logic_error("attachment writer already finished");
  State& s = *state_;
  if (bytes.empty()) return;
  try {
    write_all(s.fd, bytes);
  } catch (const std::exception& e) {
    // A failed write may have left part of the chunk on disk, so the whole file is dropped and the
    // writer cannot be used again.
    abort();
    throw ServiceFailure(std::string("Failed to store attachment: ") + e.what());
  }
  // Only the missing part is appended: once head is full, later chunks add nothing to it.
  if (s.head.size() < kHeadBytes) s.head.append(bytes.substr(0, kHeadBytes - s.head.size()));
  s.size += static_cast<std::int64_t>(bytes.size());
}

// Publishes the file by adding its index entry. On an exception the file is deleted and the writer
// is finished, so commit cannot be retried.
json::Object AttachmentWriter::commit(const std::optional<std::string>& mime_type) {
  if (!open()) throw std::logic_error("attachment writer already finished");
  State& s = *state_;
  try {
    if (::close(s.fd) != 0) {
      // The descriptor must not be closed again after a failed close, since its number may already
      // belong to another file; discard skips -1.
      s.fd = -1;
      throw std::system_error(errno, std::generic_category(), "close");
    }
    s.fd = -1;
    std::string mime = mime_type && !mime_type->empty() ? *mime_type : guess_mime_type(s.name);
    if (mime.empty()) mime = "application/octet-stream";
    AttachmentRecord r =
        saved_assistant_record(s.id, s.session_id, s.message_id, "assistant_generated", s.name,
                               mime, s.size, s.path, s.store->now_text());
    // Just the head is in memory, so the preview is made from the start of the file on disk.
    r.preview_text =
        s.preview_text ? s.preview_text : content_preview(read_preview_bytes(s.path), mime);
    std::lock_guard lock(index_mutex());
    AttachmentStore::Index index = s.store->load_index();
    index.put(r);
    s.store->save_index(index);
    // Set after the index is saved; until then a failure or destruction still removes the file.
    s.finished = true;
    return r.message_ref();
  } catch (...) {
    s.discard();
    throw;
  }
}

AttachmentWriter AttachmentStore::begin_generated(std::string_view session_id,
                                                  const std::optional<std::string>& filename,
                                                  const std::optional<std::string>& message_id,
                                                  const std::optional<std::string>& preview_text) {
  auto state = std::make_unique<AttachmentWriter::State>();
  state->store = this;
  state->session_id = std::string(session_id);
  state->message_id = message_id;
  state->preview_text = preview_text;
  state->name = generated_name(filename);
  state->id = new_attachment_id();
  // Outside the try block so that a bad session id keeps its own InvalidInput type instead of
  // being wrapped in ServiceFailure.
  fs::path session = session_dir(session_id);
  try {
    state->dir = contained(session / "assistant" / "saved" / state->id);
    state->path = state->dir / state->name;
    fs::create_directories(state->dir);
    // O_EXCL and O_NOFOLLOW make the open fail if anything, including a link, already sits at the
    // path, so no existing file is truncated. O_CLOEXEC keeps the descriptor out of programs
    // started meanwhile.
    state->fd =
        ::open(state->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (state->fd < 0) throw std::system_error(errno, std::generic_category(), "open");
  } catch (const std::exception& e) {
    // dir is still empty when contained() was what threw; then there is nothing to prune.
    if (!state->dir.empty()) prune_empty_dirs(state->dir);
    throw ServiceFailure(std::string("Failed to store attachment: ") + e.what());
  }
  return AttachmentWriter(std::move(state));
}

json::Object AttachmentStore::create_local(std::string_view session_id, const fs::path& source_path,
                                           const std::optional<std::string>& message_id,
                                           const std::optional<std::string>& attachment_name) {
  std::error_code ec;
  // status follows links, so a link to a regular file can be attached and its target's content is
  // copied.
  fs::file_status st = fs::status(source_path, ec);
  if (!fs::exists(st)) {
    // A status failure, such as a denied directory, is reported with its own reason; otherwise the
    // plain "no such file" text is used.
    std::string why = ec ? ec.message() : std::generic_category().message(ENOENT);
    throw NotFound("Attachment file not found: " + why + ": '" + source_path.string() + "'");
  }
  // Directories, devices and pipes are refused before the copy starts.
  if (!fs::is_regular_file(st)) throw InvalidInput("Only local files can be attached");
  std::string chosen = attachment_name && !attachment_name->empty()
                           ? *attachment_name
                           : source_path.filename().string();
  if (chosen.empty()) chosen = "attachment.bin";
  std::string name = storage_name(chosen);
  if (!security::is_safe_name(name)) name = "attachment.bin";
  std::string mime = guess_mime_type(name);
  if (mime.empty()) mime = "application/octet-stream";
  return store_assistant(session_id, name, {}, mime, "assistant_local", message_id, std::nullopt,
                         std::nullopt, &source_path);
}

Awaitable<json::Object> AttachmentStore::create_remote(std::string session_id,
                                                       std::string source_url,
                                                       std::optional<std::string> message_id,
                                                       std::optional<std::string> filename,
                                                       AttachmentDownloader downloader) {
  // Refuse a bad session id before anything is fetched.
  session_dir(session_id);
  std::string chosen = filename && !filename->empty() ? *filename : "";
  if (chosen.empty()) {
    std::string path;
    // A URL that does not parse leaves path empty and leads to "download.bin".
    if (auto parsed = security::parse_url(source_url)) path = parsed->path;
    path = path.substr(0, path.find('?'));
    auto slash = path.rfind('/');
    // The path "/files/report.pdf?v=2" gives "report.pdf"; one that ends in a slash gives an empty
    // name and the default below.
    chosen = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  if (chosen.empty()) chosen = "download.bin";
  std::string name = storage_name(chosen);
  if (!security::is_safe_name(name)) name = "download.bin";

  // The callable is held in a local so that it stays alive while the download is suspended, even
  // if the caller's copy is gone.
  AttachmentDownloader fetch = downloader ? std::move(downloader) : options_.downloader;
  DownloadedFile file = co_await fetch(source_url);

  // The type reported by the downloader takes precedence over the guess from the name.
  std::string mime =
      file.content_type && !file.content_type->empty() ? *file.content_type : guess_mime_type(name);
  if (mime.empty()) mime = "application/octet-stream";
  co_return store_assistant(session_id, name, file.content, mime, "assistant_remote", message_id,
                            source_url, std::nullopt, nullptr);
}

// ---------------------------------------------------------------------------------------------
// User uploads

struct UploadBatch::State {
  struct File {
    std::string name;
    std::string mime_type;  // as declared; "" when not
    fs::path dir;
    fs::path path;
    std::string id;
    int fd = -1;
    std::int64_t size = 0;
    // A refused name still takes a slot, so that its chunks are ignored instead of being appended
    // to the file before it.
    bool skipped = false;
  };

  AttachmentStore* store = nullptr;
  std::string session_id;
  fs::path session_dir;
  UploadPolicy policy;
  std::optional<std::string> message_id;
  // Bytes on disk when the batch began. Uploads running in parallel are not added later, so the
  // quota check works from this snapshot plus the batch's own bytes.
  std::int64_t usage_at_start = 0;
  std::int64_t received = 0;
  std::vector<File> files;
  bool finished = false;

  // Files are written one after another, so at most the last one has an open descriptor.
  void close_current() {
    if (!files.empty() && files.back().fd >= 0) {
      ::close(files.back().fd);
      files.back().fd = -1;
    }
  }

  // Removes all files of the batch, including those already complete. It clears the list, which
  // invalidates references into it.
  void discard() noexcept {
    close_current();
    for (auto& f : files) {
      if (f.skipped) continue;
      std::error_code ec;
      fs::remove(f.path, ec);
      store->prune_empty_dirs(f.dir);
    }
    files.clear();
    finished = true;
  }
};

UploadBatch::UploadBatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
UploadBatch::UploadBatch(UploadBatch&& other) noexcept = default;
UploadBatch& UploadBatch::operator=(UploadBatch&& other) noexcept {
  if (this != &other) {
    // As with the writer, State does not clean up after itself, so the batch being replaced has to
    // be discarded first.
    abort();
    state_ = std::move(other.state_);
  }
  return *this;
}
UploadBatch::~UploadBatch() { abort(); }

std::int64_t UploadBatch::bytes_received() const { return state_ ? state_->received : 0; }

void UploadBatch::abort() noexcept {
  if (state_ && !state_->finished) state_->discard();
}

// Closes the previous file and starts the next. Returns false for an unusable name, after which
// write ignores data until the next begin_file; the batch itself goes on.
bool UploadBatch::begin_file(std::string_view filename, std::string_view mime_type) {
  if (!state_ || state_->finished) throw std::logic_error("upload batch already finished");
  State& s = *state_;
  s.close_current();
  State::File f;
  f.name = storage_name(filename.empty() ? std::string_view("upload") : filename);
  f.mime_type = util::trim(mime_type);
  if (!security::is_safe_name(f.name)) {
    f.skipped = true;
    s.files.push_back(std::move(f));
    return false;
  }
  try {
    f.id = new_attachment_id();
    f.dir = s.store->contained(s.session_dir / "user" / "uploads" / f.id);
    f.path = f.dir / f.name;
    fs::create_directories(f.dir);
    f.fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (f.fd < 0) throw std::system_error(errno, std::generic_category(), "open");
  } catch (const std::exception& e) {
    // The new file is not in the list yet, so abort does not know it and its directory is pruned
    // here. abort then drops the earlier files too: the batch is stored as a whole or not at all.
    if (!f.dir.empty()) s.store->prune_empty_dirs(f.dir);
    abort();
    throw ServiceFailure(std::string("Failed to store upload: ") + e.what());
  }
  s.files.push_back(std::move(f));
  return true;
}

void UploadBatch::write(std::string_view chunk) {
  if (!state_ || state_->finished) throw std::logic_error("upload batch already finished");
  State& s = *state_;
  if (s.files.empty() || s.files.back().skipped || chunk.empty()) return;
  State::File& f = s.files.back();
  auto size = static_cast<std::int64_t>(chunk.size());
  // Checked before writing, so the limit is not exceeded on disk. Reaching it exactly is allowed:
  // with a limit of 1000 and 900 stored, a chunk of 100 passes and one of 101 does not.
  if (f.size + size > s.policy.max_file_bytes) {
    // The message is built before abort, because abort clears the file list and leaves f dangling.
    std::string message = f.name + " 超过单文件大小限制。 当前上限为 " +
                          format_byte_size(s.policy.max_file_bytes) + "。";
    abort();
    throw UploadTooLarge(UploadTooLarge::Kind::file, message);
  }
  if (s.usage_at_start + s.received + size > s.policy.max_total_bytes) {
    // Bytes of this batch are not subtracted, since abort is about to delete them. An already
    // exceeded quota shows as 0.
    std::int64_t remaining = std::max<std::int64_t>(s.policy.max_total_bytes - s.usage_at_start, 0);
    std::string message = "上传空间不足。 当前总配额为 " +
                          format_byte_size(s.policy.max_total_bytes) + "， 剩余可用 " +
                          format_byte_size(remaining) + "。";
    abort();
    throw UploadTooLarge(UploadTooLarge::Kind::quota, message);
  }
  try {
    write_all(f.fd, chunk);
  } catch (const std::exception& e) {
    abort();
    throw ServiceFailure(std::string("Failed to store upload: ") + e.what());
  }
  f.size += size;
  s.received += size;
}

std::vector<StoredUpload> UploadBatch::commit() {
  if (!state_ || state_->finished) throw std::logic_error("upload batch already finished");
  State& s = *state_;
  s.close_current();
  std::vector<StoredUpload> stored;
  std::vector<State::File> kept;
  // One clock reading serves the whole batch, so its records share the same creation and expiry
  // times.
  async::SystemTime now = s.store->options_.clock->system_now();
  std::string created = util::local_timestamp(now);
  std::string expires = util::local_timestamp(now + s.policy.retention);
  for (auto& f : s.files) {
    if (f.skipped) continue;
    // Empty files are dropped silently and are missing from the returned list, as are refused
    // names.
    if (f.size == 0) {
      std::error_code ec;
      fs::remove(f.path, ec);
      s.store->prune_empty_dirs(f.dir);
      continue;
    }
    AttachmentRecord r;
    r.id = f.id;
    r.session_id = s.session_id;
    r.message_id = s.message_id;
    r.owner_role = "user";
    r.origin = "user_upload";
    r.status = "saved";
    r.name = f.name;
    // The declared type wins, then the guess from the name, then the generic binary type.
    r.mime_type = f.mime_type.empty() ? guess_mime_type(f.name) : f.mime_type;
    if (r.mime_type.empty()) r.mime_type = "application/octet-stream";
    r.size = f.size;
    AttachmentCategory cat = categorize_attachment(r.name, r.mime_type);
    r.category = cat.category;
    r.is_image = cat.is_image;
    r.storage_path = f.path.string();
    r.created_at = created;
    r.expires_at = expires;
    r.preview_text = content_preview(read_preview_bytes(f.path), r.mime_type);
    stored.push_back(StoredUpload{r.message_ref(), f.path, r});
    kept.push_back(f);
  }
  // Dropped files are already deleted, so a discard after a failed save has just the remaining
  // ones to remove.
  s.files = std::move(kept);
  // With nothing to store the index is neither read nor rewritten.
  if (!stored.empty()) {
    try {
      std::lock_guard lock(index_mutex());
      AttachmentStore::Index index = s.store->load_index();
      // All entries go into one save, so the batch appears in the index together.
      for (const auto& u : stored) index.put(u.record);
      s.store->save_index(index);
    } catch (...) {
      s.discard();
      throw;
    }
  }
  // From here on the files belong to the store; emptying the list keeps later cleanup of the batch
  // away from them.
  s.files.clear();
  s.finished = true;
  return stored;
}

UploadBatch AttachmentStore::begin_upload(std::string_view session_id, const UploadPolicy& policy,
                                          const std::optional<std::string>& message_id) {
  auto state = std::make_unique<UploadBatch::State>();
  state->store = this;
  state->session_id = std::string(session_id);
  state->session_dir = session_dir(session_id);
  state->policy = policy;
  state->message_id = message_id;
  // This walks the whole uploads tree, so starting a batch costs time in proportion to the number
  // of stored files.
  state->usage_at_start = usage_bytes();
  return UploadBatch(std::move(state));
}

StoredUpload AttachmentStore::create_user_upload(std::string_view session_id,
                                                 std::string_view filename,
                                                 std::string_view content,
                                                 std::string_view mime_type,
                                                 const UploadPolicy& policy,
                                                 const std::optional<std::string>& message_id) {
  UploadBatch batch = begin_upload(session_id, policy, message_id);
  batch.begin_file(filename, mime_type);
  batch.write(content);
  // A refused name or empty content shows up here as an empty list rather than as an exception,
  // hence the test that follows.
  std::vector<StoredUpload> stored = batch.commit();
  if (stored.empty()) throw InvalidInput("No valid files uploaded");
  return std::move(stored.front());
}

// ---------------------------------------------------------------------------------------------
// Lookups and state changes

std::optional<AttachmentRecord> AttachmentStore::get_record(std::string_view attachment_id) {
  std::lock_guard lock(index_mutex());
  // Reads the entry as it stands, without checking the file; use resolve when the file is going to
  // be opened.
  return load_index().record(attachment_id);
}

// Returns a record whose file is a regular file under the root. Otherwise it throws: NotFound
// without a record, status 410 when the attachment has expired or its file is gone.
AttachmentRecord AttachmentStore::resolve(std::string_view attachment_id) {
  std::lock_guard lock(index_mutex());
  Index index = load_index();
  std::optional<AttachmentRecord> r = index.record(attachment_id);
  if (!r) throw NotFound("Attachment not found");
  bool usable = r->status != "expired";
  if (usable) {
    std::error_code ec;
    fs::path canon = security::canonical_path(r->storage_path);
    usable = security::path_is_within(canon, root_) && fs::is_regular_file(canon, ec);
  }
  if (!usable) {
    if (r->status != "expired") {
      // The loss is written to the index, so later calls fail on the status without looking at the
      // disk.
      r->status = "expired";
      index.put(*r);
      save_index(index);
    }
    throw Error("Attachment has expired", 410);
  }
  return *r;
}

json::Object AttachmentStore::retain(std::string_view attachment_id) {
  std::lock_guard lock(index_mutex());
  Index index = load_index();
  std::optional<AttachmentRecord> r = index.record(attachment_id);
  if (!r) throw NotFound("Attachment not found");
  if (r->status == "expired") throw Error("Attachment has expired", 410);
  // Already saved: repeating the call changes nothing and does not move the file.
  if (r->status == "saved") return r->message_ref();
  std::error_code ec;
  fs::path old_path = security::canonical_path(r->storage_path);
  // An entry whose file is missing or lies outside the root cannot be kept and is expired instead.
  if (!security::path_is_within(old_path, root_) || !fs::is_regular_file(old_path, ec)) {
    r->status = "expired";
    index.put(*r);
    save_index(index);
    throw Error("Attachment has expired", 410);
  }
  std::string name = storage_name(r->name);
  if (!security::is_safe_name(name)) name = "attachment.bin";
  fs::path dir = contained(session_dir(r->session_id) / "assistant" / "saved" / r->id);
  fs::create_directories(dir);
  fs::path target = dir / name;
  // Both paths lie under the uploads root, so within one file system the move is a rename without
  // copying data. The index is updated afterwards to the new path.
  fs::rename(old_path, target);
  // Runs after the move, when the old directory may have become empty.
  prune_empty_dirs(old_path.parent_path());
  r->status = "saved";
  r->storage_path = target.string();
  r->retained_at = now_text();
  // Clearing the expiry goes with the "saved" status, which expire_stale ignores.
  r->expires_at = std::nullopt;
  index.put(*r);
  save_index(index);
  return r->message_ref();
}

std::optional<json::Object> AttachmentStore::mark_expired(std::string_view attachment_id) {
  std::lock_guard lock(index_mutex());
  Index index = load_index();
  std::optional<AttachmentRecord> r = index.record(attachment_id);
  if (!r) return std::nullopt;
  // Just the status changes; a file that still exists is left where it is.
  r->status = "expired";
  index.put(*r);
  save_index(index);
  return r->message_ref();
}

// Handles "temporary" entries. One expires when its file is missing, when its own expiry has
// passed or when it was created before cutoff; any one of these is enough.
ExpireResult AttachmentStore::expire_stale(async::SystemTime cutoff) {
  std::lock_guard lock(index_mutex());
  Index index = load_index();
  ExpireResult result;
  async::SystemTime now = options_.clock->system_now();
  for (auto& kv : index.entries) {
    const json::Object& entry = kv.value().as_object();
    // Rewriting through to_json would drop the unknown keys, so such entries are left untouched.
    if (has_foreign_keys(entry)) continue;
    std::optional<AttachmentRecord> r = AttachmentRecord::from_json(entry);
    if (!r || r->status != "temporary") continue;
    std::error_code ec;
    fs::path path = security::canonical_path(r->storage_path);
    bool inside = security::path_is_within(path, root_);
    // A path outside the root counts as missing: the entry expires but the file there is not
    // deleted.
    bool exists = inside && fs::exists(path, ec);
    bool expire = !exists;
    if (r->expires_at) {
      auto t = parse_timestamp(*r->expires_at);
      // An unreadable expiry is passed over, leaving the decision to the other two conditions.
      if (t && *t <= now) expire = true;
    }
    auto created = parse_timestamp(r->created_at);
    if (created && *created < cutoff) expire = true;
    if (!expire) continue;
    if (exists) {
      // The entry expires even if the file cannot be removed; the counter covers actual deletions.
      if (fs::remove(path, ec)) ++result.deleted_files;
      prune_empty_dirs(path.parent_path());
    }
    r->status = "expired";
    // entry refers to the value being replaced here, so it must not be used after this line.
    kv.value() = r->to_json();
    ++result.expired_attachments;
  }
  if (result.expired_attachments > 0) save_index(index);
  return result;
}

// Refreshes the attachment references of a message from the index. Items that are not objects are
// left out, and unknown ids pass through unchanged.
json::Array AttachmentStore::hydrate_refs(const json::Value& attachments) {
  json::Array out;
  const json::Array* items = attachments.if_array();
  if (!items || items->empty()) return out;
  std::lock_guard lock(index_mutex());
  Index index = load_index();
  bool changed = false;
  for (const auto& item : *items) {
    const json::Object* obj = item.if_object();
    if (!obj) continue;
    std::string id = json::get_string(item, "id");
    std::optional<AttachmentRecord> r = id.empty() ? std::nullopt : index.record(id);
    if (!r) {
      out.push_back(item);
      continue;
    }
    if (r->status != "expired") {
      std::error_code ec;
      fs::path path = security::canonical_path(r->storage_path);
      if (!security::path_is_within(path, root_) || !fs::exists(path, ec)) {
        r->status = "expired";
        index.put(*r);
        // Changes are collected and saved once after the loop, instead of rewriting the index for
        // each missing file.
        changed = true;
      }
    }
    json::Object merged = *obj;
    // Index values overwrite those in the message, while keys that message_ref does not supply
    // survive from the original item.
    for (const auto& kv : r->message_ref()) merged[kv.key()] = kv.value();
    out.push_back(std::move(merged));
  }
  if (changed) save_index(index);
  return out;
}

json::Array AttachmentStore::resolve_client_refs(const json::Value& attachments) {
  json::Array out;
  const json::Array* items = attachments.if_array();
  if (!items) return out;
  for (const auto& item : *items) {
    std::string id = json::get_string(item, "id");
    if (id.empty()) continue;
    try {
      // resolve locks and loads the index per item, and may mark an entry expired on the way.
      AttachmentRecord r = resolve(id);
      json::Object ref = r.message_ref();
      ref["path"] = r.storage_path;
      out.push_back(std::move(ref));
    } catch (const Error& e) {
      // Unknown and expired attachments are skipped so that the others still go through; different
      // errors stop the whole call.
      if (e.status() != 404 && e.status() != 410) throw;
    }
  }
  return out;
}

AttachmentRecord AttachmentStore::set_favorite(std::string_view attachment_id, bool favorite) {
  std::lock_guard lock(index_mutex());
  Index index = load_index();
  std::optional<AttachmentRecord> r = index.record(attachment_id);
  if (!r) throw NotFound("Attachment not found");
  if (r->favorite == favorite) return *r;
  r->favorite = favorite;
  // Marking a temporary attachment as favorite also saves it, otherwise expire_stale could remove
  // it. The file stays where it is, unlike in retain, and unmarking later does not make it
  // temporary again.
  if (favorite && r->status == "temporary") {
    r->status = "saved";
    r->retained_at = now_text();
    r->expires_at = std::nullopt;
  }
  index.put(*r);
  save_index(index);
  return *r;
}

// Deletes the file first and the entry second. If deletion fails the entry remains, so the call
// can be repeated; a file that is already gone is no error.
AttachmentRecord AttachmentStore::remove(std::string_view attachment_id) {
  std::lock_guard lock(index_mutex());
  Index index = load_index();
  std::optional<AttachmentRecord> r = index.record(attachment_id);
  if (!r) throw NotFound("Attachment not found");
  fs::path path = security::canonical_path(r->storage_path);
  // A stored path outside the uploads root (an edited index) is never deleted.
  if (security::path_is_within(path, root_)) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
      fs::remove(path, ec);
      if (ec) throw ServiceFailure("Failed to delete file: " + ec.message());
    }
    prune_empty_dirs(path.parent_path());
  }
  index.entries.erase(r->id);
  save_index(index);
  return *r;
}

std::vector<AttachmentRecord> AttachmentStore::list_records() {
  std::lock_guard lock(index_mutex());
  Index index = load_index();
  std::vector<AttachmentRecord> out;
  for (const auto& kv : index.entries)
    if (auto r = AttachmentRecord::from_json(kv.value().as_object())) out.push_back(std::move(*r));
  return out;
}

std::set<fs::path> AttachmentStore::managed_paths() {
  std::lock_guard lock(index_mutex());
  Index index = load_index();
  std::set<fs::path> out;
  // The index file lies in the tree that cleanup_uploads walks, so it has to be protected too.
  out.insert(security::canonical_path(index_path()));
  for (const auto& kv : index.entries) {
    auto r = AttachmentRecord::from_json(kv.value().as_object());
    // User uploads are governed by retention and expiry instead. Other owners' files are listed
    // whatever their status.
    if (!r || r->owner_role == "user") continue;
    try {
      out.insert(security::canonical_path(r->storage_path));
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::int64_t AttachmentStore::usage_bytes() const {
  std::int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator
           it(root_, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // symlink_status keeps links from being counted through to their targets. All regular files
    // count, the index and assistant attachments included.
    if (!fs::is_regular_file(it->symlink_status(e2))) continue;
    auto size = fs::file_size(it->path(), e2);
    // A file that vanishes between listing and measuring is left out of the sum.
    if (!e2) total += static_cast<std::int64_t>(size);
  }
  return total;
}

bool AttachmentStore::remove_session_uploads(std::string_view session_id) {
  std::string name = storage_name(session_id);
  if (!security::is_safe_name(name)) return false;
  fs::path dir = root_ / name;
  std::error_code ec;
  // Looks at the entry itself rather than at a link's target, which the directory test below
  // relies on. The index is not changed here; resolve and hydrate_refs notice the missing files
  // later.
  fs::file_status st = fs::symlink_status(dir, ec);
  if (!fs::exists(st)) return false;
  // A link in place of the directory goes, never what it points at.
  if (!fs::is_directory(st)) {
    fs::remove(dir, ec);
    return true;
  }
  fs::remove_all(dir, ec);
  return true;
}

// Works in stages: delete old unreferenced files, mark their entries expired, expire temporary
// attachments, then remove empty directories. The lock is held from the reading of the index to
// the end.
CleanupResult AttachmentStore::cleanup_uploads(
    const UploadPolicy& policy, const std::function<std::set<fs::path>()>& referenced_paths,
    bool force, AuditLogger* audit) {
  CleanupResult result;
  async::SystemTime now = options_.clock->system_now();
  // The last run is remembered in memory, so a newly made store does not skip its first cleanup.
  // force bypasses the interval.
  if (!force && last_cleanup_ && now - *last_cleanup_ < policy.cleanup_interval) {
    result.skipped = true;
    return result;
  }
  // The callback runs before the index lock is taken. Without a callback no extra files are
  // protected.
  std::set<fs::path> referenced = referenced_paths ? referenced_paths() : std::set<fs::path>{};
  std::lock_guard lock(index_mutex());
  std::set<fs::path> managed = managed_paths();
  async::SystemTime cutoff = now - policy.retention;
  // Uploads the index still lists as live stay until their own expiry has passed; then they
  // go and their entries are marked expired, so the index never lists a deleted file as live.
  std::map<fs::path, std::pair<std::string, bool>> listed;  // path -> (id, expiry passed)
  // Binding the loop to the entries member keeps the temporary Index alive until the loop ends.
  for (const auto& kv : load_index().entries) {
    auto r = AttachmentRecord::from_json(kv.value().as_object());
    if (!r || r->status == "expired") continue;
    bool due = false;
    if (r->expires_at) {
      auto t = parse_timestamp(*r->expires_at);
      // An unreadable expiry counts as not due, which keeps the file.
      due = t && *t <= now;
    }
    try {
      listed[security::canonical_path(r->storage_path)] = {r->id, due};
    } catch (const std::exception&) {
    }
  }
  std::vector<std::string> deleted_ids;

  // A damaged index copy means the index may have lost entries: which files are attachments is
  // then unknown, so none is deleted until the copy is dealt with.
  bool damaged = false;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec))
    if (starts_with(it->path().filename().string(), kCorruptPrefix)) damaged = true;

  if (damaged) {
    log::warning("Upload cleanup deletes no files while a damaged attachment index copy lies in {}",
                 root_.string());
    result.skipped = true;
  } else {
    for (fs::recursive_directory_iterator
             it(root_, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (!fs::is_regular_file(it->symlink_status(e2))) continue;
      fs::path path = security::canonical_path(it->path());
      auto mtime = fs::last_write_time(it->path(), e2);
      // Without a modification time the age is unknown, so the file is kept.
      if (e2) continue;
      // The sets hold canonical paths, which is why the lookup uses path and not it->path().
      if (managed.count(path) || referenced.count(path)) continue;
      // A file exactly at the cutoff stays; age is judged by modification time.
      if (file_time_to_system(mtime) >= cutoff) continue;
      auto entry = listed.find(path);
      // Listed but not yet due. A file that no live entry mentions passes this test and is deleted
      // on age alone.
      if (entry != listed.end() && !entry->second.second) continue;
      if (fs::remove(it->path(), e2)) {
        ++result.deleted_files;
        // Remembered for the update below; files without an entry leave nothing to mark.
        if (entry != listed.end()) deleted_ids.push_back(entry->second.first);
      } else {
        log::warning("Failed to delete stale upload file {}", it->path().string());
      }
    }
  }

  if (!deleted_ids.empty()) {
    Index index = load_index();
    for (const auto& id : deleted_ids) {
      auto r = index.record(id);
      if (!r) continue;
      r->status = "expired";
      index.entries[id] = r->to_json();
    }
    save_index(index);
  }

  // Reloads the index, so the marks saved just above are seen and those entries are not handled
  // again.
  ExpireResult expired = expire_stale(cutoff);
  result.deleted_files += expired.deleted_files;

  std::vector<fs::path> dirs;
  for (fs::recursive_directory_iterator
           it(root_, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // The directories are gathered first and removed afterwards, so the walk does not run over a
    // tree that is changing beneath it.
    if (fs::is_directory(it->symlink_status(e2))) dirs.push_back(it->path());
  }
  // Descending order puts a child before its parent: "s/user/uploads" comes before "s/user". A
  // chain of nested empty directories thus goes in a single pass.
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return b < a; });
  for (const auto& dir : dirs) {
    std::error_code e2;
    if (!fs::is_empty(dir, e2) || e2) continue;
    if (fs::remove(dir, e2)) {
      ++result.deleted_dirs;
    } else {
      log::warning("Failed to delete empty upload directory {}", dir.string());
    }
  }

  last_cleanup_ = now;
  // A run that deleted nothing leaves no audit entry.
  if (audit && (result.deleted_files > 0 || result.deleted_dirs > 0)) {
    json::Object details;
    details["deleted_files"] = result.deleted_files;
    details["deleted_dirs"] = result.deleted_dirs;
    details["forced"] = force;
    audit->record("storage.cleanup", "success", "", "", "", "system", details);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Serving

net::Headers attachment_response_headers(const AttachmentRecord& record, bool want_inline) {
  net::Headers h;
  std::string type = media_type_base(record.mime_type);
  // A stored type that is malformed is served as plain binary data.
  if (type.empty()) type = "application/octet-stream";
  // SVG is absent because it can carry script; like HTML it is offered as a download even when
  // inline display is asked for.
  static const std::vector<std::string_view> passive_images = {
      "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/avif"};
  bool passive =
      std::find(passive_images.begin(), passive_images.end(), type) != passive_images.end() ||
      starts_with(type, "audio/") || starts_with(type, "video/") || type == "text/plain";
  h.set("Content-Type", type == "text/plain" ? "text/plain; charset=utf-8" : type);
  if (want_inline && passive) {
    h.set("Content-Disposition", "inline");
  } else {
    std::string name = record.name.empty() ? "download" : record.name;
    // Names made of these ASCII characters need no escaping inside the quoted form. Others use the
    // extended filename* form: "a b.txt" becomes "a%20b.txt".
    bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '.' || c == '-' || c == '~';
    });
    if (plain) {
      h.set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    } else {
      h.set("Content-Disposition", "attachment; filename*=UTF-8''" + percent_encode_utf8(name));
    }
  }
  // Tells browsers to keep to the declared type, on which the inline decision above rests.
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Content-Security-Policy",
        "default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'; "
        "sandbox");
  return h;
}

}  // namespace corvane::records
