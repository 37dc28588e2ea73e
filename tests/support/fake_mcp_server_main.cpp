// A small MCP server on standard input and output for the client's end-to-end tests: one
// JSON-RPC message per line. It answers initialize (with the version given by "--version V",
// otherwise the one asked for), pings the client once after notifications/initialized, lists its
// tools on two pages, and serves these tools:
//   echo {message}   -> "Echo: <message>"
//   slow             -> never answers (until cancelled)
//   error            -> an isError result with the text "boom"
//   mixed            -> a text, an image and another text block
//   empty            -> no content at all
//   env              -> "FAKE_MCP_VALUE=<value>; PATH=<set|unset>; OPENAI_API_KEY=<set|unset>"
//   cancel           -> cancels the call itself with notifications/cancelled
//   pinged           -> "yes" once the client answered our ping
//   last_cancelled   -> the id named by the last notifications/cancelled, "none" before
// Before the first page of tools/list it writes a line that is not JSON and a log notification,
// which a client must step over.
#include <cstdlib>
#include <iostream>
#include <string>

#include "corvane/json/json.hpp"

namespace json = corvane::json;

namespace {

void send(const json::Object& message) { std::cout << json::dump(message) << '\n' << std::flush; }

void reply(const json::Value& id, json::Object result) {
  send(json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

json::Object text_result(const std::string& text, bool is_error = false) {
  json::Object r{{"content", json::Array{json::Object{{"type", "text"}, {"text", text}}}}};
  if (is_error) r["isError"] = true;
  return r;
}

json::Object tool(const std::string& name, const std::string& description) {
  json::Object t{{"name", name}};
  if (!description.empty()) {
    t["description"] = description;
    t["inputSchema"] = json::Object{{"type", "object"}, {"properties", json::Object{}}};
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::string forced_version;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--version") forced_version = argv[i + 1];
  }
  std::string last_cancelled = "none";
  bool pinged = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto parsed = json::try_parse(line);
    if (!parsed || !parsed->is_object()) continue;
    const json::Object& msg = parsed->as_object();
    std::string method = json::get_string(msg, "method");
    const json::Value* id = json::find(msg, "id");
    const json::Value* params_v = json::find(msg, "params");
    json::Object params =
        params_v && params_v->is_object() ? params_v->as_object() : json::Object{};

    if (method.empty()) {
      // A response: the answer to our ping (id 0).
      if (id && id->is_int64() && id->as_int64() == 0 && json::find(msg, "result")) pinged = true;
      continue;
    }
    if (method == "notifications/initialized") {
      send(json::Object{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "ping"}});
      continue;
    }
    if (method == "notifications/cancelled") {
      if (const json::Value* rid = json::find(params, "requestId"))
        last_cancelled = json::dump(*rid);
      continue;
    }
    if (!id) continue;
    if (method == "initialize") {
      std::string version =
          forced_version.empty() ? json::get_string(params, "protocolVersion") : forced_version;
      reply(*id, json::Object{{"protocolVersion", version},
                              {"capabilities", json::Object{{"tools", json::Object{}}}},
                              {"serverInfo", json::Object{{"name", "fake"}, {"version", "1"}}}});
    } else if (method == "tools/list") {
      std::string cursor = json::get_string(params, "cursor");
      if (cursor.empty()) {
        std::cout << "this line is not JSON\n" << std::flush;
        send(json::Object{{"jsonrpc", "2.0"},
                          {"method", "notifications/message"},
                          {"params", json::Object{{"level", "info"}, {"data", "listing"}}}});
        json::Object echo = tool("echo", "Echoes the message");
        echo["inputSchema"] = json::Object{
            {"type", "object"},
            {"properties", json::Object{{"message", json::Object{{"type", "string"}}}}},
            {"required", json::Array{"message"}}};
        reply(*id, json::Object{{"tools", json::Array{echo, tool("slow", "")}},
                                {"nextCursor", "page-2"}});
      } else if (cursor == "page-2") {
        json::Array tools{tool("error", "Fails"),
                          tool("mixed", "Several blocks"),
                          tool("empty", "Nothing"),
                          tool("env", "Environment"),
                          tool("cancel", "Cancels itself"),
                          tool("pinged", "Ping answered"),
                          tool("last_cancelled", "Last cancellation")};
        reply(*id, json::Object{{"tools", std::move(tools)}});
      } else {
        send(json::Object{{"jsonrpc", "2.0"},
                          {"id", *id},
                          {"error", json::Object{{"code", -32602}, {"message", "bad cursor"}}}});
      }
    } else if (method == "tools/call") {
      std::string name = json::get_string(params, "name");
      const json::Value* args = json::find(params, "arguments");
      if (name == "echo") {
        std::string message = args ? json::get_string(*args, "message") : "";
        reply(*id, text_result("Echo: " + message));
      } else if (name == "slow") {
        // No answer.
      } else if (name == "error") {
        reply(*id, text_result("boom", true));
      } else if (name == "mixed") {
        json::Array blocks{
            json::Object{{"type", "text"}, {"text", "first"}},
            json::Object{{"type", "image"}, {"mimeType", "image/png"}, {"data", "iVBORw0KGgo="}},
            json::Object{{"type", "text"}, {"text", "last"}}};
        reply(*id, json::Object{{"content", std::move(blocks)}});
      } else if (name == "empty") {
        reply(*id, json::Object{{"content", json::Array{}}});
      } else if (name == "env") {
        const char* value = std::getenv("FAKE_MCP_VALUE");
        std::string text = std::string("FAKE_MCP_VALUE=") + (value ? value : "") +
                           "; PATH=" + (std::getenv("PATH") ? "set" : "unset") +
                           "; OPENAI_API_KEY=" + (std::getenv("OPENAI_API_KEY") ? "set" : "unset");
        reply(*id, text_result(text));
      } else if (name == "cancel") {
        send(json::Object{{"jsonrpc", "2.0"},
                          {"method", "notifications/cancelled"},
                          {"params", json::Object{{"requestId", *id}, {"reason", "stopped"}}}});
      } else if (name == "pinged") {
        reply(*id, text_result(pinged ? "yes" : "no"));
      } else if (name == "last_cancelled") {
        reply(*id, text_result(last_cancelled));
      } else {
        send(json::Object{{"jsonrpc", "2.0"},
                          {"id", *id},
                          {"error", json::Object{{"code", -32602}, {"message", "unknown tool"}}}});
      }
    } else {
      send(
          json::Object{{"jsonrpc", "2.0"},
                       {"id", *id},
                       {"error", json::Object{{"code", -32601}, {"message", "Method not found"}}}});
    }
  }
  return 0;
}
