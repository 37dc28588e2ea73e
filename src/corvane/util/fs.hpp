// File helpers shared by every store: whole-file atomic rewrites, O_APPEND appends,
// reading, keeping unparsable files aside, and "~" expansion.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::util {

namespace fs = std::filesystem;

// Writes `content` to a temporary file in the same directory (created with `mode` before
// any byte is written), fsyncs it and renames it over `path`. Parent directories are created.
// Throws std::system_error on failure; the previous file is then left untouched.
// The temporary is an unnamed file (O_TMPFILE) named only once complete, so a crash while
// writing leaves nothing behind. Where that is not supported a named temporary
// "<name>.tmp-<pid>-<random>" is used; the first write into a directory in a process removes
// such temporaries of processes that no longer run.
void write_file_atomic(const fs::path& path, std::string_view content, unsigned mode = 0644);

// Appends `content` with one write(2) on an O_APPEND descriptor; creates the file with `mode`.
void append_file(const fs::path& path, std::string_view content, unsigned mode = 0644);

// Reads the whole file. Throws std::system_error (ENOENT when missing).
std::string read_file(const fs::path& path);

// Moves an unparsable file aside to "<name>.corrupt-<YYYYmmddTHHMMSS>" (a numeric suffix is
// added if that name exists) and returns the new path.
fs::path move_aside_corrupt(const fs::path& path);

// The user's home directory: $HOME, else the password database entry.
fs::path home_dir();

// "~" and "~/..." expand to the home directory; anything else is returned as a path unchanged.
fs::path expand_user(std::string_view text);

}  // namespace corvane::util
