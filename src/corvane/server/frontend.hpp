// Serving the browser UI from its built directory, with the single-page fallback, and the setup
// page shown when no UI was built.
#pragma once

#include <filesystem>
#include <optional>

#include "corvane/net/http_server.hpp"

namespace corvane::server {

// The built UI: frontend/dist of the source tree, else webui beside the program (or in
// ../share/corvane/webui); the first holding a regular index.html.
std::optional<std::filesystem::path> resolve_frontend_dist_dir();

// Whether a path (slashes stripped at both ends) is reserved for the API and never falls back
// to the UI.
bool is_reserved_ui_path(std::string_view stripped);

// The handler for GET of any path not taken by a route. Throws std::runtime_error when the
// directory has no index.html.
net::Handler frontend_handler(const std::filesystem::path& directory);
// The handler that answers the setup page (503) when no UI was built.
net::Handler missing_frontend_handler();

// A content type for a file name.
std::string guess_content_type(const std::filesystem::path& name);

}  // namespace corvane::server
