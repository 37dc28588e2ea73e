/*
 * Sends requests in OpenAI's chat-completions format and reads the replies. The constructor fixes
 * address, credential and headers; chat() posts what build_body makes and gives a successful
 * document to parse_reply, while failures become error replies through error_response and are
 * marked with the HTTP or transport details. parse_reply merges the choices and, when there is no
 * structured tool call, lets extract_xml_tool_calls search the text for calls written as tags.
 * Parameter values found there are plain text, so convert_parameter_value gives them JSON types
 * with the help of as_integer and as_real.
 */
#include "corvane/providers/openai_compat.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <set>

#include "corvane/log/log.hpp"
#include "corvane/providers/wire.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::providers {
namespace {

constexpr std::string_view kDefaultEndpoint = "https://api.openai.com/v1";
constexpr std::string_view kEmptyChoices =
    "Error: API returned empty choices. This may indicate a temporary service issue or an "
    "invalid model response.";

// Message keys that may be sent; _sanitize_request_messages drops others, such as thinking_blocks.
// The set is built on the first call and shared afterwards.
const std::set<std::string>& allowed_message_keys() {
  static const std::set<std::string> keys = {"name",       "role",         "content",
                                             "tool_calls", "tool_call_id", "reasoning_content"};
  return keys;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Makes a model prefix comparable with registry names: "My-Host" becomes "my_host".
std::string normalised_lower(std::string_view text) {
  return util::replace_all(util::to_lower(text), "-", "_");
}

// The view points into `msg` and must not outlive it. A missing or non-string role gives an empty
// view, which equals no role name.
std::string_view role_of(const json::Value& msg) {
  const json::Value* role = json::find(msg, "role");
  return role && role->is_string() ? std::string_view(role->get_string()) : std::string_view();
}

bool non_empty_array(const json::Value* v) { return v && v->is_array() && !v->get_array().empty(); }

// Assistant messages with tool calls but no reasoning text (and the tool results answering
// them) confuse the thinking models of DeepSeek; they are dropped from the request.
json::Array drop_legacy_deepseek_messages(const json::Array& messages) {
  // Ids of the calls dropped so far. One pass is enough because a tool result follows the
  // assistant message that asked for it; left in, the result would refer to a call the request no
  // longer contains.
  std::set<std::string> dropped_ids;
  size_t dropped = 0;
  json::Array out;
  for (const auto& msg : messages) {
    std::string_view role = role_of(msg);
    if (role == "assistant" && non_empty_array(json::find(msg, "tool_calls"))) {
      const json::Value* reasoning = json::find(msg, "reasoning_content");
      bool has_reasoning = reasoning && reasoning->is_string() && !reasoning->get_string().empty();
      if (!has_reasoning) {
        for (const auto& call : json::find(msg, "tool_calls")->get_array()) {
          const json::Value* id = json::find(call, "id");
          if (id && id->is_string()) dropped_ids.insert(std::string(id->get_string()));
        }
        ++dropped;
        continue;
      }
    }
    if (role == "tool") {
      const json::Value* id = json::find(msg, "tool_call_id");
      if (id && id->is_string() && dropped_ids.count(std::string(id->get_string()))) {
        ++dropped;
        continue;
      }
    }
    out.push_back(msg);
  }
  if (dropped > 0)
    log::warning("Dropped {} legacy DeepSeek thinking message(s) without reasoning_content",
                 dropped);
  return out;
}

// Trailing slashes go first, so bases ending in "/v1" and "/v1//" both end up as
// "/v1/chat/completions".
std::string chat_url(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat/completions";
}

// The texts of an array are joined without a separator. Nullopt means missing, null or some other
// kind of content, whereas an empty array gives an empty string; parse_reply takes either as a
// reason to look at the other choices.
std::optional<std::string> content_text(const json::Value* content) {
  if (!content) return std::nullopt;
  if (content->is_string()) return std::string(content->get_string());
  if (content->is_array()) {
    std::string text;
    for (const auto& part : content->get_array()) text += json::get_string(part, "text");
    return text;
  }
  return std::nullopt;
}

// Arguments may arrive as an object or as JSON text. `cut_off` must point to a bool and is written
// only for text. Text that does not yield an object gives empty arguments, with the cut-off mark
// still taken from the parser.
json::Object arguments_object(const json::Value* args, bool* cut_off) {
  if (!args) return {};
  if (args->is_object()) return args->get_object();
  if (args->is_string()) {
    json::RepairNotes notes;
    std::optional<json::Value> parsed = json::repair_parse(args->get_string(), &notes);
    *cut_off = notes.cut_off;
    if (parsed && parsed->is_object()) return std::move(parsed->get_object());
  }
  return {};
}

std::optional<json::Object> non_empty_object(const json::Value* v) {
  if (v && v->is_object() && !v->get_object().empty()) return v->get_object();
  return std::nullopt;
}

// A call without a "function" member is not skipped: it is returned with an empty name and empty
// arguments.
ToolCallRequest tool_call_of(const json::Value& call) {
  ToolCallRequest out;
  out.id = json::get_string(call, "id");
  const json::Value* function = json::find(call, "function");
  if (function) {
    out.name = json::get_string(*function, "name");
    out.arguments = arguments_object(json::find(*function, "arguments"), &out.arguments_cut_off);
    out.function_provider_specific_fields =
        non_empty_object(json::find(*function, "provider_specific_fields"));
  }
  out.provider_specific_fields = non_empty_object(json::find(call, "provider_specific_fields"));
  return out;
}

// A body with text becomes the error text; otherwise `message` does, so status 503 with a blank
// body reads "Error calling LLM: Error code: 503".
LLMResponse error_response(const std::string& body, const std::string& message) {
  // Callers add what they know of the status; without one the reply is judged by its text.
  ProviderError error(message);
  if (!util::trim(body).empty()) error.body = json::Value(body);
  return LLMProvider::_error_response_from_exception(error);
}

// --- XML tool calls ------------------------------------------------------------------------

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

size_t skip_space(std::string_view s, size_t pos) {
  while (pos < s.size() && is_space(s[pos])) ++pos;
  return pos;
}

// Case-insensitive search for an ASCII needle.
size_t ifind(std::string_view s, std::string_view needle, size_t from) {
  if (needle.size() > s.size()) return std::string_view::npos;
  // The bound is written as a sum, so a `from` near or past the end finds nothing instead of
  // wrapping an unsigned subtraction.
  for (size_t i = from; i + needle.size() <= s.size(); ++i) {
    bool same = true;
    // tolower is defined only for unsigned char values and EOF; a byte of UTF-8 text can be
    // negative as a plain char, hence the casts.
    for (size_t j = 0; j < needle.size() && same; ++j)
      same = std::tolower(static_cast<unsigned char>(s[i + j])) ==
             std::tolower(static_cast<unsigned char>(needle[j]));
    if (same) return i;
  }
  return std::string_view::npos;
}

std::string_view rtrim_space(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

// The offsets count from the start of the text given to find_named and the views point into it, so
// that text must stay alive and unchanged while a match is in use.
struct TagMatch {
  size_t begin = 0;  // start of the opening tag
  size_t end = 0;    // just after the closing tag
  std::string_view name;
  std::string_view inner;  // between the tags, surrounding white space removed
};

// Finds `<tag\s*=\s*(name)\s*>\s*(inner)\s*</tag>` from `from` on.
std::optional<TagMatch> find_named(std::string_view s, std::string_view tag, size_t from) {
  // The opening tag is sought without its ">" because "=" and the name come in between. A
  // candidate that breaks the pattern at some point is passed over, and the search resumes one
  // character after its start.
  std::string open = "<" + std::string(tag);
  std::string close = "</" + std::string(tag) + ">";
  for (size_t at = ifind(s, open, from); at != std::string_view::npos;
       at = ifind(s, open, at + 1)) {
    size_t p = skip_space(s, at + open.size());
    if (p >= s.size() || s[p] != '=') continue;
    p = skip_space(s, p + 1);
    size_t name_begin = p;
    while (p < s.size() && is_name_char(s[p])) ++p;
    if (p == name_begin) continue;
    std::string_view name = s.substr(name_begin, p - name_begin);
    p = skip_space(s, p);
    if (p >= s.size() || s[p] != '>') continue;
    p = skip_space(s, p + 1);
    // The first closing tag ends the match, so the inner text cannot contain that closing tag
    // itself. A parameter tag named path around " a.txt " gives the name "path" and the inner text
    // "a.txt".
    size_t closing = ifind(s, close, p);
    if (closing == std::string_view::npos) continue;
    return TagMatch{at, closing + close.size(), name, rtrim_space(s.substr(p, closing - p))};
  }
  return std::nullopt;
}

// Digits with single underscores between them.
bool digit_run(std::string_view s) {
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front())) ||
      !std::isdigit(static_cast<unsigned char>(s.back())))
    return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // Reading the next character stays in range because the last one is known to be a digit.
      // "1_000" passes, "1__0" does not.
      if (!std::isdigit(static_cast<unsigned char>(s[i + 1]))) return false;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out.push_back(c);
  return out;
}

std::optional<json::Value> as_integer(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!digit_run(digits)) return std::nullopt;
  // from_chars refuses a leading "+", so the sign is rebuilt: "+1_000" is read as "1000" and "-5"
  // as "-5".
  std::string plain = (negative ? "-" : "") + without_underscores(digits);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (ec == std::errc() && ptr == plain.data() + plain.size()) return json::Value(value);
  // Positive values above the signed range get a second try as unsigned: 9223372036854775808 fits
  // only there. Larger ones, and those below the signed minimum, give nullopt, and
  // convert_parameter_value then keeps them as text.
  if (!negative) {
    uint64_t big = 0;
    auto [ptr2, ec2] = std::from_chars(plain.data(), plain.data() + plain.size(), big);
    if (ec2 == std::errc() && ptr2 == plain.data() + plain.size()) return json::Value(big);
  }
  return std::nullopt;
}

std::optional<json::Value> as_real(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  size_t exp = rest.find_first_of("eE");
  std::string_view mantissa = rest.substr(0, exp);
  // The exponent is checked apart from the mantissa and must be a whole number, so "1e" and
  // "1e2.5" fail. So does "file.txt", whose "e" is taken for an exponent mark.
  if (exp != std::string_view::npos) {
    std::string_view e = rest.substr(exp + 1);
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
    if (!digit_run(e)) return std::nullopt;
  }
  size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) {
    if (!digit_run(mantissa)) return std::nullopt;
  } else {
    // Either side of the point may be empty, so "5." and ".5" are accepted, but "." alone is not.
    std::string_view whole = mantissa.substr(0, dot);
    std::string_view fraction = mantissa.substr(dot + 1);
    if (whole.empty() && fraction.empty()) return std::nullopt;
    if (!whole.empty() && !digit_run(whole)) return std::nullopt;
    if (!fraction.empty() && !digit_run(fraction)) return std::nullopt;
  }
  std::string plain = without_underscores(text);
  if (!plain.empty() && plain.front() == '+') plain.erase(0, 1);
  double value = json::exact_double(plain, std::nan(""));
  // NaN and infinity are refused because JSON has no number for them; the value then remains text.
  if (!std::isfinite(value)) return std::nullopt;
  return json::Value(value);
}

}  // namespace

// --- provider -------------------------------------------------------------------------------

OpenAICompatProvider::OpenAICompatProvider(async::Executor ex, std::optional<std::string> api_key,
                                           std::optional<std::string> api_base,
                                           std::string default_model, HeaderList extra_headers,
                                           std::optional<ProviderSpec> spec)
    : LLMProvider(api_key, api_base && !api_base->empty()
                               ? api_base
                               : (spec && !spec->default_api_base.empty()
                                      ? std::optional<std::string>(spec->default_api_base)
                                      : std::nullopt)),
      client_(std::make_shared<net::HttpClient>(std::move(ex))),
      spec_(std::move(spec)),
      default_model_(std::move(default_model)) {
  // Drawn once per provider. chat() copies headers_ into each request, so the requests of one
  // provider share this value.
  headers_.set("x-session-affinity", random_uuid_hex());
  for (auto& [name, value] : extra_headers) headers_.set(name, value);
  // The Authorization header is sent in every case, so an absent or empty key is replaced by a
  // fixed word.
  if (api_key && !api_key->empty())
    credential_ = *api_key;
  else
    credential_ = spec_ && spec_->is_oauth ? "dummy" : "no-key";
  // `this->` reaches the accessor, which the parameter of the same name hides. The accessor
  // returns the address chosen in the initialiser, including the registry row's default; the
  // parameter may be empty.
  url_ = chat_url(this->api_base() ? *this->api_base() : std::string(kDefaultEndpoint));
}

std::string OpenAICompatProvider::provider_name() const {
  return spec_ ? spec_->name : std::string("openai_compat");
}

// The two steps can both apply. With a row named "my_host" that is no gateway,
// "my-host/team/model-a" becomes "team/model-a", and strip_model_prefix then leaves "model-a". A
// gateway skips the first step, so its own prefix goes only through the second. Without a row the
// name is sent unchanged.
std::string OpenAICompatProvider::resolve_model(const std::string& model) const {
  std::string out = model;
  if (spec_ && !spec_->is_gateway) {
    auto slash = out.find('/');
    if (slash != std::string::npos && normalised_lower(out.substr(0, slash)) == spec_->name)
      out = out.substr(slash + 1);
  }
  if (spec_ && spec_->strip_model_prefix) {
    auto slash = out.find('/');
    if (slash != std::string::npos) out = out.substr(slash + 1);
  }
  return out;
}

json::Object OpenAICompatProvider::build_body(const json::Array& messages,
                                              const ChatOptions& options) const {
  std::string model =
      resolve_model(options.model && !options.model->empty() ? *options.model : default_model_);
  std::string lower_model = util::to_lower(model);

  json::Array prepared = messages;
  std::optional<json::Array> tools = options.tools;
  if (spec_ && spec_->supports_prompt_caching) {
    // An empty pattern list turns caching on for every model of the row; otherwise one pattern
    // occurring in the name is enough.
    bool caching = spec_->prompt_caching_model_patterns.empty();
    for (const auto& pattern : spec_->prompt_caching_model_patterns)
      caching = caching || contains(lower_model, util::to_lower(pattern));
    if (caching) {
      prepared = with_system_cache_markers(prepared);
      if (tools) tools = with_tool_cache_marker(*tools);
    }
  }
  if (spec_ && spec_->name == "deepseek" &&
      (contains(lower_model, "reasoner") || contains(lower_model, "thinking") ||
       contains(lower_model, "v4")))
    prepared = drop_legacy_deepseek_messages(prepared);
  // Content is cleaned first and keys are filtered second; the filter also supplies the null
  // content of an assistant message that has none.
  prepared = _sanitize_request_messages(_sanitize_empty_content(prepared), allowed_message_keys());

  json::Object body;
  body["model"] = model;
  body["messages"] = std::move(prepared);
  body["max_tokens"] = std::max(1, options.max_tokens);
  body["temperature"] = options.temperature;
  if (spec_) {
    // The first row whose pattern occurs in the model name is the only one applied. Its values
    // replace max_tokens and temperature, which are already in the body, while reasoning_effort
    // and the tool fields are written later and win over the row. The pattern is compared as it
    // stands with a lower-cased name, so it has to be in lower case.
    for (const auto& override_row : spec_->model_overrides) {
      if (!contains(lower_model, override_row.pattern)) continue;
      for (const auto& kv : override_row.params) body[kv.key()] = kv.value();
      break;
    }
  }
  if (options.reasoning_effort && !options.reasoning_effort->empty())
    body["reasoning_effort"] = *options.reasoning_effort;
  // tool_choice goes out only together with tools, because the chat-completions format does not
  // allow it on its own. An empty list counts as no tools.
  if (tools && !tools->empty()) {
    body["tools"] = std::move(*tools);
    body["tool_choice"] = options.tool_choice ? *options.tool_choice : json::Value("auto");
  }
  return body;
}

async::Awaitable<LLMResponse> OpenAICompatProvider::chat(const json::Array& messages,
                                                         ChatOptions options) {
  // This copy keeps the client alive while the coroutine is suspended, even if the provider is
  // replaced meanwhile. The code after the co_await uses no member of the provider; keep it that
  // way.
  std::shared_ptr<net::HttpClient> client = client_;
  try {
    net::ClientRequest req;
    req.method = "POST";
    req.url = url_;
    req.headers = headers_;
    req.headers.set("Authorization", "Bearer " + credential_);
    apply_limits(req, limits, timeout);
    req.json_body(build_body(messages, options));
    net::ClientResponse response = co_await client->send(std::move(req));
    if (!response.ok()) {
      LLMResponse failed =
          error_response(response.body, "Error code: " + std::to_string(response.status));
      mark_http_failure(failed, response.status, response.headers);
      co_return failed;
    }
    std::string parse_error;
    std::optional<json::Value> reply = json::try_parse(response.body, &parse_error);
    // A body that is not JSON becomes the error text itself; the parser's message shows only when
    // the body is blank.
    if (!reply) co_return error_response(response.body, "invalid JSON reply: " + parse_error);
    co_return openai_compat::parse_reply(*reply);
  } catch (const net::HttpError& e) {
    // There is no HTTP status to judge by here, so the kind of transport failure goes into both
    // the text and the marking.
    LLMResponse failed =
        error_response("", std::string(transport_error_name(e.kind())) + ": " + e.what());
    mark_transport_failure(failed, e.kind());
    co_return failed;
  } catch (const std::exception& e) {
    // Cancellation passes through, as in _safe_chat; other exceptions end as error replies judged
    // by their text.
    if (async::is_cancelled(e)) throw;
    co_return error_response("", e.what());
  }
}

// Needs a registry row named "custom", which is copied into the base class and supplies the rules
// for names, caching and overrides.
CustomProvider::CustomProvider(async::Executor ex, std::string api_key, std::string api_base,
                               std::string default_model, HeaderList extra_headers)
    : OpenAICompatProvider(std::move(ex), std::move(api_key), std::move(api_base),
                           std::move(default_model), std::move(extra_headers),
                           *find_by_name("custom")) {}

// --- reply parsing --------------------------------------------------------------------------

namespace openai_compat {

// prompt_tokens includes the cached tokens, so they are taken out here and build_usage adds them
// back: prompt 1000 with 300 cached gives input 700, cached 300 and again prompt 1000. Capping the
// cached count at the prompt keeps the input from going negative. The nested cached count is read
// only when the top-level one is 0.
Usage normalise_usage(const json::Value& usage) {
  long long prompt = usage_count(json::find(usage, "prompt_tokens"));
  long long completion = usage_count(json::find(usage, "completion_tokens"));
  long long cached = usage_count(json::find(usage, "prompt_cache_hit_tokens"));
  if (cached == 0) {
    if (const json::Value* details = json::find(usage, "prompt_tokens_details"))
      cached = usage_count(json::find(*details, "cached_tokens"));
  }
  long long reasoning = 0;
  if (const json::Value* details = json::find(usage, "completion_tokens_details"))
    reasoning = usage_count(json::find(*details, "reasoning_tokens"));
  cached = std::min(cached, prompt);
  return build_usage(prompt - cached, cached, 0, completion, reasoning);
}

LLMResponse parse_reply(const json::Value& reply) {
  const json::Value* choices = json::find(reply, "choices");
  if (!non_empty_array(choices)) {
    LLMResponse r;
    r.content = std::string(kEmptyChoices);
    r.finish_reason = "error";
    return r;
  }
  const json::Array& all = choices->get_array();
  const json::Value& primary = all.front();
  const json::Value* primary_message = json::find(primary, "message");

  LLMResponse r;
  const json::Value* finish = json::find(primary, "finish_reason");
  r.finish_reason = finish && finish->is_string() ? std::string(finish->get_string()) : "stop";
  r.content = content_text(primary_message ? json::find(*primary_message, "content") : nullptr);

  // An answer can be spread over several choices, for instance text in the first and calls in the
  // second, so calls are gathered from all of them. The content is the first non-empty text found.
  for (const auto& choice : all) {
    const json::Value* message = json::find(choice, "message");
    if (!message) continue;
    const json::Value* calls = json::find(*message, "tool_calls");
    if (non_empty_array(calls)) {
      for (const auto& call : calls->get_array()) r.tool_calls.push_back(tool_call_of(call));
      // Only these two reasons are taken over from a choice with calls; another, such as "length",
      // leaves the value found so far.
      std::string reason = json::get_string(choice, "finish_reason");
      if (reason == "tool_calls" || reason == "stop") r.finish_reason = reason;
    }
    if (!r.content || r.content->empty()) {
      std::optional<std::string> text = content_text(json::find(*message, "content"));
      if (text && !text->empty()) r.content = std::move(text);
    }
  }

  // The text is searched only when there is no structured call, so that one call is not reported
  // twice. If nothing but tags was there, the content becomes absent. "stop" turns into
  // "tool_calls", while a reason such as "length" stays, so a shortened reply can still be
  // recognised.
  if (r.tool_calls.empty() && r.content) {
    XmlToolCalls xml = extract_xml_tool_calls(*r.content);
    if (!xml.calls.empty()) {
      r.tool_calls = std::move(xml.calls);
      r.content = xml.residual.empty() ? std::nullopt : std::optional<std::string>(xml.residual);
      if (r.finish_reason == "stop") r.finish_reason = "tool_calls";
    }
  }

  if (const json::Value* usage = json::find(reply, "usage"); usage && usage->is_object())
    r.usage = normalise_usage(*usage);

  // Reasoning text and thinking blocks come from the first choice only, unlike tool calls and
  // content.
  if (primary_message) {
    const json::Value* reasoning = json::find(*primary_message, "reasoning_content");
    if (reasoning && reasoning->is_string() && !reasoning->get_string().empty())
      r.reasoning_content = std::string(reasoning->get_string());
    const json::Value* thinking = json::find(*primary_message, "thinking_blocks");
    if (non_empty_array(thinking)) r.thinking_blocks = thinking->get_array();
  }
  return r;
}

XmlToolCalls extract_xml_tool_calls(const std::string& content) {
  XmlToolCalls out;
  // Text without such a tag goes back exactly as it came, not even trimmed. The missing ">" makes
  // this a coarse test; the loop looks for the complete tag.
  if (!contains(util::to_lower(content), "<tool_call")) {
    out.residual = content;
    return out;
  }
  // Blocks are erased from a copy, so offsets and views into `content` stay valid throughout the
  // loop.
  std::string residual = content;
  std::string_view text = content;
  constexpr std::string_view kOpen = "<tool_call>";
  constexpr std::string_view kClose = "</tool_call>";
  size_t from = 0;
  while (true) {
    size_t open = ifind(text, kOpen, from);
    if (open == std::string_view::npos) break;
    size_t body_begin = skip_space(text, open + kOpen.size());
    size_t close = ifind(text, kClose, body_begin);
    // An unclosed block ends the search and remains in the residual text, so a call that was cut
    // short is not turned into a tool call.
    if (close == std::string_view::npos) break;
    std::string_view body = rtrim_space(text.substr(body_begin, close - body_begin));
    size_t block_end = close + kClose.size();

    for (size_t f = 0;;) {
      std::optional<TagMatch> function = find_named(body, "function", f);
      if (!function) break;
      ToolCallRequest call;
      call.name = util::trim(function->name);
      for (size_t p = 0;;) {
        std::optional<TagMatch> parameter = find_named(function->inner, "parameter", p);
        if (!parameter) break;
        // A parameter that appears twice keeps its last value. The offset `p` counts within
        // function->inner, while `f` counts within `body`.
        call.arguments[util::trim(parameter->name)] = convert_parameter_value(parameter->inner);
        p = parameter->end;
      }
      // The tags carry no id, but a tool result has to name the call it answers, so a random one
      // is made: "call_" followed by 12 characters.
      call.id = "call_" + random_uuid_hex().substr(0, 12);
      out.calls.push_back(std::move(call));
      f = function->end;
    }

    std::string block(text.substr(open, block_end - open));
    // The block is looked up by its text because earlier erasures have shifted the positions in
    // the copy.
    if (auto at = residual.find(block); at != std::string::npos) residual.erase(at, block.size());
    from = block_end;
  }
  out.residual = util::trim(residual);
  return out;
}

// The order decides the type: literals, then numbers, then JSON, then plain text. "42" becomes an
// integer, "1e3" the real 1000, "[1, 2]" an array, and "v1.2" stays text. Nothing is reported as
// an error; what fits no other type is returned as the trimmed string.
json::Value convert_parameter_value(std::string_view raw) {
  std::string text = util::trim(raw);
  if (text.empty()) return json::Value("");
  std::string lower = util::to_lower(text);
  if (lower == "true") return json::Value(true);
  if (lower == "false") return json::Value(false);
  if (lower == "null") return json::Value(nullptr);
  // A ".", "e" or "E" sends the text to as_real, so "5" is stored as an integer and "5.0" as a
  // real. A word containing one of them fails there and goes on as text.
  std::optional<json::Value> number =
      text.find_first_of(".eE") == std::string::npos ? as_integer(text) : as_real(text);
  if (number) return *number;
  if (text.front() == '{' || text.front() == '[') {
    std::optional<json::Value> parsed = json::repair_parse(text);
    if (parsed) return *parsed;
  }
  return json::Value(text);
}

}  // namespace openai_compat
}  // namespace corvane::providers
