// What the creative service clients share: the HTTP seam, MiniMax's base address and error
// envelope, endpoint joining, request headers, and the check of generated media against the
// type the service claims.
//
// Failures follow the project's error kinds: InvalidInput (the request cannot be made as given;
// the web routes answer 400) and ServiceFailure (the service failed or answered something
// unusable; 500).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/async/async.hpp"
#include "corvane/config/creative_config.hpp"
#include "corvane/json/json.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/records/attachment_store.hpp"
#include "corvane/util/errors.hpp"

namespace corvane::creative {

using config::CreativeCapabilityConfig;

// The HTTP client the services send with and the downloader of remote media they are handed
// (addresses in service replies: through the network guard, with a size cap and a time limit).
struct ServiceContext {
  net::HttpClient* http = nullptr;  // not owned
  records::AttachmentDownloader download;
};

// Where a service writes generated audio while decoding it, instead of into the result's
// bytes: opens an attachment file of the given name (AttachmentStore::begin_generated). The
// service checks the content's type by its first bytes and commits the file.
using AudioAttachmentOpener = std::function<records::AttachmentWriter(const std::string& filename)>;

// MiniMax's API base of the creative services: CORVANE_MINIMAX_API_BASE (the host root, e.g.
// "http://127.0.0.1:8080") followed by "/v1", else "https://api.minimax.io/v1".
std::string minimax_default_base();

std::string without_trailing_slash(std::string_view text);
// `base` without trailing "/", then "/" + `path` unless it already ends with that.
std::string endpoint_with(std::string_view base, std::string_view path);

// "Authorization: Bearer <credential>" followed by the capability's extra headers.
net::Headers bearer_headers(const CreativeCapabilityConfig& capability,
                            std::string_view credential);

// POSTs `body` as JSON with `headers` and a time limit for the whole request. The parsed reply;
// an HTTP error status, a transfer failure or a body that is not JSON throws ServiceFailure.
async::Awaitable<json::Value> post_json(ServiceContext ctx, std::string url, net::Headers headers,
                                        json::Value body, std::chrono::seconds timeout);

// The MiniMax error envelope: a present, non-zero base_resp.status_code throws ServiceFailure
// with base_resp.status_msg, or `fallback` when that is empty.
void check_minimax_envelope(const json::Value& reply, std::string_view fallback);

// A whole number, or a text of digits only; nullopt otherwise.
std::optional<long long> integer_or_digits(const json::Value* value);
// Text of a value when it is a non-blank string.
std::optional<std::string> nonblank_text(const json::Value* value);

// prefix + 8 random hexadecimal digits + "." + extension.
std::string random_file_name(std::string_view prefix, std::string_view extension);

// The media type of generated content, from its bytes: content of another family than
// `family` ("image" or "audio"), or of no known type, throws ServiceFailure naming `what`
// ("Image service"). A claimed type of the right family that the bytes contradict is replaced by
// the detected one.
std::string checked_media_type(std::string_view data, std::string_view claimed,
                               std::string_view family, std::string_view what);

// Capability settings read on every use.
std::string trimmed(std::string_view text);

}  // namespace corvane::creative
