// Pieces shared by the scripted fake model servers: the recorded request and the handling of
// script steps that every fake understands ("status", "body", "headers", "delay_ms").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/net/http_types.hpp"

namespace corvane::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as requested
  net::Headers headers;
  json::Value body;       // the parsed JSON body; null when empty or not JSON
  std::string body_text;  // the raw body
};

// {"method", "path", "target", "headers": {name: value}, "body"}
json::Value to_json(const RecordedRequest& request);

namespace fake {

// Appends the request to `requests` and hands it to `callback` when one is set.
void record(std::vector<RecordedRequest>& requests,
            const std::function<void(const RecordedRequest&)>& callback,
            const net::HttpRequest& req);

// An integer member of a step (integral part of a real), or `fallback`.
int64_t int_member(const json::Value& step, std::string_view key, int64_t fallback);

// Adds the step's "headers" object to the response.
void apply_headers(const json::Value& step, net::HttpResponse& res);

// The answer of a step that has "status" and/or "body": the body as given (a string sent raw,
// as JSON when it parses) or `default_error` when there is none, with the step's headers.
net::HttpResponse hand_made(const json::Value& step, const json::Value& default_error);

}  // namespace fake
}  // namespace corvane::testing
