/*
 * Sends embedding and chat requests as JSON over HTTP and turns the answers into float vectors or
 * a string. Both request functions build a body and hand it to post_json, which takes URL,
 * credential and timeouts from the Endpoint, drives a private event loop until the response has
 * arrived and returns the parsed JSON. Nothing is kept between calls. Problems surface as
 * exceptions, so a caller gets a complete result or none.
 */
#include "corvane/knowledge/openai_client.hpp"

#include <openssl/crypto.h>

#include <boost/url/parse.hpp>

#include "corvane/async/async.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::knowledge {

namespace {

// The coroutine frame owns the request, but `client` is borrowed and has to outlive the await;
// post_json ensures that by blocking until the coroutine has finished.
async::Awaitable<net::ClientResponse> send_on(net::HttpClient* client, net::ClientRequest req) {
  net::ClientResponse res = co_await client->send(std::move(req));
  co_return res;
}

json::Value post_json(const Endpoint& endpoint, const std::string& path, const json::Value& body) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = effective_base(endpoint) + path;
  req.json_body(body);
  // An empty key is replaced, so the Authorization header carries a token even for a service that
  // needs none.
  std::string key = endpoint.api_key.empty() ? std::string(kPlaceholderKey) : endpoint.api_key;
  req.headers.set("Authorization", "Bearer " + key);
  req.total_timeout = endpoint.timeout;
  // Connecting gets at most ten seconds of the total: a timeout of 60000 ms gives 10000, one of
  // 4000 ms stays 4000.
  req.connect_timeout = std::min(endpoint.timeout, std::chrono::milliseconds(10000));
  req.allowed_schemes = {"http", "https"};
  // The calls run on worker threads: the TLS library's per-thread state is released after each
  // one, since nothing else would free it when the pool's threads end.
  struct ThreadStateRelease {
    ~ThreadStateRelease() { OPENSSL_thread_stop(); }
  } release;
  // Declared after `release` and therefore destroyed before it: the thread's TLS state goes last,
  // also when an exception leaves the function.
  async::asio::io_context io;
  net::ClientResponse res;
  {
    // The client uses the loop's executor, so the inner block ends its life while `io` still
    // exists.
    net::HttpClient client(io.get_executor());
    res = async::run_until_complete(io, send_on(&client, std::move(req)));
  }
  if (!res.ok()) {
    // This text travels far: process_document stores it in the document's error_message, behind
    // "Embedding request failed: ".
    std::string excerpt(util::utf8_prefix(res.body, 300));
    throw std::runtime_error("HTTP " + std::to_string(res.status) + ": " + excerpt);
  }
  auto parsed = json::try_parse(res.body);
  if (!parsed) throw std::runtime_error("the answer is not JSON");
  return std::move(*parsed);
}

std::vector<float> to_vector(const json::Value& v) {
  const json::Array* arr = v.if_array();
  if (!arr) throw std::runtime_error("an embedding is not a list of numbers");
  std::vector<float> out;
  out.reserve(arr->size());
  for (const auto& x : *arr) {
    if (!x.is_number()) throw std::runtime_error("an embedding is not a list of numbers");
    out.push_back(static_cast<float>(x.to_number<double>()));
  }
  return out;
}

}  // namespace

std::string effective_base(const Endpoint& endpoint) {
  // A missing or blank base selects the default. Trailing slashes are dropped because callers
  // append paths that begin with one: "/v1//" becomes "/v1", then "/v1/embeddings".
  std::string base = util::trim(endpoint.api_base.value_or(""));
  if (base.empty()) base = kDefaultOpenAiBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string url_origin(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "";
  auto scheme_view = parsed->scheme();
  auto port_view = parsed->port();
  auto host_view = parsed->encoded_host();
  std::string scheme = util::to_lower(std::string_view(scheme_view.data(), scheme_view.size()));
  std::string port(port_view.data(), port_view.size());
  // Filling in the implied port makes an HTTPS URL without a port equal to one that names 443,
  // which rerank relies on when it compares origins.
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + util::to_lower(std::string_view(host_view.data(), host_view.size())) +
         ":" + port;
}

std::vector<std::vector<float>> request_embeddings(const Endpoint& endpoint,
                                                   const std::vector<std::string>& texts,
                                                   size_t batch_size) {
  std::vector<std::vector<float>> vectors;
  vectors.reserve(texts.size());
  // With a step of 0 the loop below would not advance.
  if (batch_size == 0) batch_size = 1;
  // Ten texts with a batch size of 4 go out as 4, 4 and 2. A throw in a later batch discards the
  // vectors already received.
  for (size_t start = 0; start < texts.size(); start += batch_size) {
    size_t end = std::min(texts.size(), start + batch_size);
    json::Array input;
    for (size_t i = start; i < end; ++i) input.emplace_back(texts[i]);
    json::Object body;
    body["model"] = endpoint.model;
    body["input"] = std::move(input);
    json::Value answer = post_json(endpoint, "/embeddings", body);
    const json::Value* data = json::find(answer, "data");
    if (!data || !data->is_array() || data->as_array().size() != end - start)
      throw std::runtime_error(
          "the embeddings answer has " +
          std::string(data && data->is_array() ? std::to_string(data->as_array().size()) : "no") +
          " vectors for " + std::to_string(end - start) + " inputs");
    std::vector<std::vector<float>> batch(end - start);
    size_t position = 0;
    for (const auto& item : data->as_array()) {
      const json::Value* index = json::find(item, "index");
      // The array position is the fallback slot when an item has no "index". With indexes 1 and 0
      // in the answer, the first item lands in batch[1], which restores input order.
      size_t at = position++;
      if (index) {
        auto n = json::whole_number(*index);
        if (!n || *n < 0 || static_cast<size_t>(*n) >= batch.size())
          throw std::runtime_error("an embedding has an index out of range");
        at = static_cast<size_t>(*n);
      }
      const json::Value* embedding = json::find(item, "embedding");
      if (!embedding) throw std::runtime_error("an embedding is missing");
      batch[at] = to_vector(*embedding);
      if (batch[at].empty()) throw std::runtime_error("an embedding is empty");
    }
    for (auto& v : batch) vectors.push_back(std::move(v));
  }
  return vectors;
}

std::string request_chat(const Endpoint& endpoint, const json::Array& messages) {
  json::Object body;
  body["model"] = endpoint.model;
  body["messages"] = messages;
  body["temperature"] = 0;
  json::Value answer = post_json(endpoint, "/chat/completions", body);
  const json::Value* choices = json::find(answer, "choices");
  if (!choices || !choices->is_array() || choices->as_array().empty())
    throw std::runtime_error("the answer has no choices");
  const json::Value* message = json::find(choices->as_array().front(), "message");
  if (!message) throw std::runtime_error("the answer has no message");
  const json::Value* content = json::find(*message, "content");
  // Null or absent content is an empty reply, not an error; rerank reads it as a ranking without
  // entries.
  if (!content || content->is_null()) return "";
  if (!content->is_string()) throw std::runtime_error("the answer's content is not text");
  return std::string(content->get_string());
}

}  // namespace corvane::knowledge
