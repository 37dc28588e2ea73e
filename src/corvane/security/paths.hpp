// Paths and names that come from outside: the canonical form a path check works on, containment
// by whole components, and the one-component names that may be joined onto a directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::security {

// Absolute canonical form of `path` (relative paths are taken from the current directory):
// "." and ".." removed and symbolic links followed component by component, the way the kernel
// walks a path; components that do not exist (or cannot be looked at) are kept as written. A
// ".." after a missing component removes it, and anything after it is still resolved, so
// "missing/../link" follows "link". Throws std::system_error (ELOOP) on a symbolic-link loop.
std::filesystem::path canonical_path(const std::filesystem::path& path);

// Whether `path` is `root` or lies below it, compared by whole components after lexical
// normalisation ("/a/bc" is not below "/a/b"; a trailing separator changes nothing). Links are
// not followed: pass canonical paths.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether `name` can be joined onto a directory as one component as it stands: not empty, "."
// or "..", and free of '/', '\' and NUL.
bool is_safe_name(std::string_view name);

// The last path component of a name from outside (an uploaded or platform file name, ...),
// '/' and '\' both counting as separators; nullopt when that component is not a safe name.
std::optional<std::string> safe_name(std::string_view name);

// `name` with each of < > : " / \ | ? * replaced by '_' (the characters file systems or shells
// treat specially); nothing else changes.
std::string replace_reserved_chars(std::string_view name);

}  // namespace corvane::security
