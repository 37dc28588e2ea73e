/*
 * Turns configured MCP servers into tools the agent can call. For each server a transport is
 * chosen, a session is opened on it, the handshake runs and the tools are listed; connecting then
 * registers the permitted ones, while inspecting only reports them and closes the session again. A
 * registered wrapper shares its session and sends later calls through it. Errors of one server are
 * turned into log lines or result text so the next server still gets its turn, but cancellation of
 * the running coroutine is passed on everywhere.
 */
#include "corvane/mcp/client.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "corvane/log/log.hpp"
#include "corvane/mcp/transports.hpp"
#include "corvane/tools/registry.hpp"

namespace corvane::mcp {

// A configured type is returned as it stands, even an unknown one, which open_session() then
// rejects. Without a type, a command wins over a url.
std::string resolve_transport(const config::MCPServerConfig& server) {
  if (server.type && !server.type->empty()) return *server.type;
  if (!server.command.empty()) return "stdio";
  if (!server.url.empty()) {
    // Trimming works on a view, so the configured url keeps its slashes. A url ending in "/sse/"
    // is cut to "/sse" and selects "sse"; one ending in "/sse/v2" selects "streamableHttp".
    std::string_view url = server.url;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    if (url.size() >= 4 && url.substr(url.size() - 4) == "/sse") return "sse";
    return "streamableHttp";
  }
  return "";
}

std::string wrapped_tool_name(const std::string& server, const std::string& tool) {
  return "mcp_" + server + "_" + tool;
}

// An empty list permits nothing; allowing every tool takes an explicit "*".
bool tool_enabled(const std::vector<std::string>& enabled_tools, const std::string& raw,
                  const std::string& wrapped) {
  for (const auto& entry : enabled_tools) {
    if (entry == "*" || entry == raw || entry == wrapped) return true;
  }
  return false;
}

namespace {

// Gives the model text for one content block. Image and audio data are reduced to type and size,
// and a block of an unknown type, or a resource without an object inside, is dumped as JSON so its
// content is not lost.
std::string describe_block(const json::Object& block) {
  std::string type = json::get_string(block, "type");
  if (type == "text") return json::get_string(block, "text");
  if (type == "image" || type == "audio") {
    std::string mime = json::get_string(block, "mimeType", "unknown type");
    std::string data = json::get_string(block, "data");
    size_t bytes = data.size() / 4 * 3;  // base64: three bytes per four characters, less padding
    // Eight characters ending in "==" give 8 / 4 * 3 = 6, less two for the padding, so 4 bytes.
    // The test for bytes > 0 keeps the unsigned count from wrapping on malformed data such as
    // "===", where it starts at 0.
    for (size_t i = data.size(); i > 0 && data[i - 1] == '=' && bytes > 0; --i) --bytes;
    return "[" + type + ": " + mime + ", " + std::to_string(bytes) + " bytes]";
  }
  if (type == "resource_link") {
    std::string name = json::get_string(block, "name");
    std::string uri = json::get_string(block, "uri");
    return "[resource link: " + (name.empty() ? uri : name + " <" + uri + ">") + "]";
  }
  if (type == "resource") {
    const json::Value* res = json::find(block, "resource");
    if (res && res->is_object()) {
      // Embedded text is handed over whole; a resource without text is only named by its uri and,
      // if given, its type.
      if (const json::Value* text = json::find(*res, "text"); text && text->is_string()) {
        return std::string(text->as_string());
      }
      std::string uri = json::get_string(*res, "uri");
      std::string mime = json::get_string(*res, "mimeType");
      return "[resource: " + uri + (mime.empty() ? "" : " (" + mime + ")") + "]";
    }
  }
  return json::dump(block);
}

std::string failure_text(const std::exception& e) {
  std::string kind = kind_name(e);
  std::string message = e.what();
  return message.empty() ? kind : kind + ": " + message;
}

std::string join_or_none(const std::vector<std::string>& names) {
  if (names.empty()) return "(none)";
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

std::string render_content(const json::Array& content) {
  std::string out;
  // A flag is needed because a first block may render as empty text: "" followed by "a" must give
  // a line feed and "a". Testing whether the output is empty would lose that separator and would
  // report a single empty block as "(no output)".
  bool any = false;
  for (const auto& item : content) {
    if (any) out += '\n';
    any = true;
    if (const json::Object* block = item.if_object()) {
      out += describe_block(*block);
    } else {
      out += json::dump(item);
    }
  }
  return any ? out : "(no output)";
}

async::Awaitable<void> ConnectionScope::close() {
  // The list is moved out before the first await, so a session added meanwhile cannot disturb the
  // loop, and a second close() does not close the same sessions again.
  auto sessions = std::move(sessions_);
  sessions_.clear();
  for (auto& session : sessions) {
    try {
      co_await session->close();
    } catch (const std::exception& e) {
      // Cancellation ends the loop at once; any other failure still lets the remaining sessions be
      // closed.
      if (async::is_cancelled(e)) throw;
      log::debug("MCP: closing a session failed: {}", e.what());
    }
  }
}

// Only builds the transport and the session around it; the transport's open() is called later, by
// Session::initialize().
std::shared_ptr<Session> open_session(async::Executor ex, const config::MCPServerConfig& server,
                                      const ClientOptions& options) {
  std::string transport = resolve_transport(server);
  SessionOptions session_options;
  session_options.clock = options.clock;
  // Applies to each setup request by itself, not to their sum: with 60 s, the handshake request
  // and each page of the tool list get 60 s of their own. Tool calls bring their own timeout.
  session_options.request_timeout = options.setup_timeout;
  std::unique_ptr<Transport> t;
  // connect_mcp_servers() filters this case out beforehand; inspect_mcp_servers() relies on the
  // throw to fill its "error" field.
  if (transport.empty()) throw std::invalid_argument("no command or url configured");
  if (transport == "stdio") {
    StdioOptions so;
    so.command = server.command;
    so.args = server.args;
    for (const auto& [k, v] : server.env) so.env.emplace_back(k, v);
    t = std::make_unique<StdioTransport>(ex, std::move(so));
  } else if (transport == "streamableHttp") {
    HttpOptions ho;
    ho.url = server.url;
    for (const auto& [k, v] : server.headers) ho.headers.emplace_back(k, v);
    t = std::make_unique<StreamableHttpTransport>(ex, std::move(ho));
  } else if (transport == "sse") {
    SseOptions so;
    so.url = server.url;
    for (const auto& [k, v] : server.headers) so.headers.emplace_back(k, v);
    so.endpoint_timeout = options.setup_timeout;
    t = std::make_unique<SseTransport>(ex, std::move(so));
  } else {
    throw std::invalid_argument("unknown transport type '" + transport + "'");
  }
  return Session::create(std::move(ex), std::move(t), session_options);
}

// The raw name is what the server is asked for, the wrapped one is what the registry and the model
// see. A missing description falls back to the raw name, and an empty schema to an object without
// properties.
MCPToolWrapper::MCPToolWrapper(std::shared_ptr<Session> session, std::string server,
                               const ToolInfo& tool, int64_t timeout_s)
    : session_(std::move(session)),
      raw_name_(tool.name),
      wrapped_name_(wrapped_tool_name(server, tool.name)),
      description_(tool.description.empty() ? tool.name : tool.description),
      parameters_(tool.input_schema.empty()
                      ? json::Object{{"type", "object"}, {"properties", json::Object{}}}
                      : tool.input_schema),
      timeout_s_(timeout_s) {}

// Reports a failed call as text instead of throwing, so the model can react to it. Calling after
// the session was closed, for example, gives "(MCP tool call failed: ConnectionClosed)".
async::Awaitable<std::string> MCPToolWrapper::execute(json::Object params, tools::ToolContext ctx) {
  (void)ctx;
  enum class Outcome { ok, timed_out, cancelled, failed };
  Outcome outcome = Outcome::ok;
  std::string kind;
  std::string message;
  CallResult result;
  try {
    auto timeout = std::chrono::duration_cast<async::Duration>(std::chrono::seconds(timeout_s_));
    std::string raw = raw_name_;
    result = co_await session_->call_tool(std::move(raw), std::move(params), timeout);
  } catch (const RequestTimeout&) {
    outcome = Outcome::timed_out;
  } catch (const RequestCancelled&) {
    outcome = Outcome::cancelled;
  } catch (const std::exception& e) {
    // The turn being stopped passes on; only failures of the call itself become text.
    if (async::is_cancelled(e)) throw;
    outcome = Outcome::failed;
    kind = kind_name(e);
    message = e.what();
  }
  switch (outcome) {
    case Outcome::timed_out:
      log::warning("MCP tool '{}' timed out after {}s", wrapped_name_, timeout_s_);
      co_return "(MCP tool call timed out after " + std::to_string(timeout_s_) + "s)";
    case Outcome::cancelled:
      log::warning("MCP tool '{}' was cancelled by server/SDK", wrapped_name_);
      co_return "(MCP tool call was cancelled)";
    case Outcome::failed:
      log::error("MCP tool '{}' failed: {}: {}", wrapped_name_, kind, message);
      // The model gets only the kind of the error; the full message goes to the log.
      co_return "(MCP tool call failed: " + kind + ")";
    case Outcome::ok:
      break;
  }
  // The server's error flag is not consulted: its text explains the failure to the model.
  co_return render_content(result.content);
}

// Servers are handled one after another, so a slow one delays those behind it by up to its
// timeouts.
async::Awaitable<void> connect_mcp_servers(
    async::Executor ex, const config::OrderedMap<config::MCPServerConfig>& servers,
    tools::ToolRegistry& registry, ConnectionScope& scope, ClientOptions options) {
  for (const auto& [name, server] : servers) {
    if (!server.enabled) {
      log::info("MCP: skipping disabled server '{}'", name);
      continue;
    }
    if (resolve_transport(server).empty()) {
      log::warning("MCP server '{}': no command or url configured, skipping", name);
      continue;
    }
    bool failed = false;
    std::string failure;
    try {
      auto session = open_session(ex, server, options);
      // Added before the handshake, so a session that fails to initialize is still closed with the
      // scope.
      scope.add(session);
      co_await session->initialize();
      std::vector<ToolInfo> tools = co_await session->list_tools();

      bool all = std::find(server.enabled_tools.begin(), server.enabled_tools.end(), "*") !=
                 server.enabled_tools.end();
      std::set<std::string> matched;
      std::vector<std::string> raw_names;
      std::vector<std::string> wrapped_names;
      size_t registered = 0;
      for (const auto& tool : tools) {
        std::string wrapped = wrapped_tool_name(name, tool.name);
        raw_names.push_back(tool.name);
        wrapped_names.push_back(wrapped);
        if (!all && !tool_enabled(server.enabled_tools, tool.name, wrapped)) {
          log::debug("MCP: skipping tool '{}' from server '{}' (not in enabledTools)", tool.name,
                     name);
          continue;
        }
        // An entry counts as found in either form, so listing a tool by both its raw and its
        // wrapped name leaves neither in the warning below.
        for (const auto& entry : server.enabled_tools) {
          if (entry == tool.name || entry == wrapped) matched.insert(entry);
        }
        // The wrapper shares ownership of the session, which therefore outlives the scope's list
        // for as long as the tool is registered.
        registry.register_tool(
            std::make_shared<MCPToolWrapper>(session, name, tool, server.tool_timeout));
        log::debug("MCP: registered tool '{}' from server '{}'", wrapped, name);
        ++registered;
      }
      if (!server.enabled_tools.empty() && !all) {
        std::vector<std::string> unmatched;
        for (const auto& entry : server.enabled_tools) {
          if (!matched.count(entry)) unmatched.push_back(entry);
        }
        std::sort(unmatched.begin(), unmatched.end());
        // unique() drops only neighbouring duplicates, hence the sort first. An unknown name
        // listed twice is reported once.
        unmatched.erase(std::unique(unmatched.begin(), unmatched.end()), unmatched.end());
        if (!unmatched.empty()) {
          log::warning(
              "MCP server '{}': enabledTools entries not found: {}. Available raw names: {}. "
              "Available wrapped names: {}",
              name, join_or_none(unmatched), join_or_none(raw_names), join_or_none(wrapped_names));
        }
      }
      log::info("MCP server '{}': connected, {} tools registered", name, registered);
    } catch (const std::exception& e) {
      if (async::is_cancelled(e)) throw;
      failed = true;
      failure = failure_text(e);
    }
    if (failed) log::error("MCP server '{}': failed to connect: {}", name, failure);
  }
}

async::Awaitable<json::Object> inspect_mcp_servers(
    async::Executor ex, const config::OrderedMap<config::MCPServerConfig>& servers,
    ClientOptions options) {
  json::Object out;
  for (const auto& [name, server] : servers) {
    // Starts out as a failure; the fields are changed only after the listing has succeeded, so a
    // server that breaks off halfway never shows a partial tool list.
    json::Object entry{{"status", "error"},  {"transport_type", nullptr}, {"tool_count", 0},
                       {"enabled_count", 0}, {"tools", json::Array{}},    {"error", nullptr}};
    std::string transport = resolve_transport(server);
    if (!transport.empty()) entry["transport_type"] = transport;
    // One scope for each server, so its connection is closed before the next one is opened.
    ConnectionScope scope;
    bool failed = false;
    std::string failure;
    try {
      auto session = open_session(ex, server, options);
      scope.add(session);
      co_await session->initialize();
      std::vector<ToolInfo> tools = co_await session->list_tools();
      struct Row {
        bool enabled;
        std::string name;
        json::Object item;
      };
      std::vector<Row> rows;
      for (const auto& tool : tools) {
        std::string wrapped = wrapped_tool_name(name, tool.name);
        bool enabled = tool_enabled(server.enabled_tools, tool.name, wrapped);
        rows.push_back({enabled, tool.name,
                        json::Object{{"name", tool.name},
                                     {"wrapped_name", wrapped},
                                     {"description", tool.description},
                                     {"enabled", enabled}}});
      }
      // Enabled tools come first, then names in byte order: b (enabled), a (disabled), c (enabled)
      // becomes b, c, a. Equal names keep the server's order.
      std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.enabled != b.enabled) return a.enabled;
        return a.name < b.name;
      });
      json::Array list;
      int64_t enabled_count = 0;
      for (auto& row : rows) {
        if (row.enabled) ++enabled_count;
        list.push_back(std::move(row.item));
      }
      entry["status"] = "connected";
      // The size must be read before the list is moved into the entry below.
      entry["tool_count"] = static_cast<int64_t>(list.size());
      entry["enabled_count"] = enabled_count;
      entry["tools"] = std::move(list);
    } catch (const std::exception& e) {
      if (async::is_cancelled(e)) throw;
      // Only noted here, because C++ allows no co_await inside a handler and the scope must be
      // closed after a failure too.
      failed = true;
      failure = failure_text(e);
    }
    if (failed) {
      log::error("MCP server '{}': failed to inspect tools: {}", name, failure);
      entry["error"] = failure;
    }
    co_await scope.close();
    out[name] = std::move(entry);
  }
  co_return out;
}

}  // namespace corvane::mcp
