// /api/config: the settings pages. Every request reads the configuration file afresh, changes
// only what it names and saves the whole file back (atomically, through the configuration
// service when the run has one, so the running components see the change). A file that does
// not load is never replaced from here: the change is refused and the file stays for the user to
// mend. Answers never hold a secret in the clear (see config_api.hpp).
#include <boost/asio/this_coro.hpp>

#include "corvane/channels/manager.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/config/store.hpp"
#include "corvane/mcp/client.hpp"
#include "corvane/server/config_api.hpp"
#include "corvane/server/routes/routes.hpp"
#include "corvane/util/errors.hpp"

namespace corvane::server::routes {

namespace {

namespace asio = boost::asio;
using config::Config;

// The store's own path wins when there is one, so a change is loaded from the same file that save
// writes.
std::filesystem::path config_path(const Dependencies* deps) {
  return deps->config_store ? deps->config_store->path() : config::get_config_path();
}

// The settings as the file holds them, for a change that will be saved.
Config load_for_change(const std::filesystem::path& path) {
  // The check comes before the load, so a broken file ends the change before there is a Config
  // that could be saved over it.
  if (auto problem = config::config_file_problem(path))
    throw ServiceFailure(
        "the configuration file " + path.string() +
        " cannot be read, so it is left as it is and nothing was saved: " + *problem);
  return config::load_config(path);
}

// With a store `path` is ignored, which is right only as long as callers take it from config_path.
void save(const Dependencies* deps, const std::filesystem::path& path, const Config& cfg) {
  if (deps->config_store) {
    deps->config_store->save(cfg);
  } else {
    config::save_config(cfg, path);
  }
}

// Runs `step`, letting 4xx answers and invalid requests through and turning everything else
// into a 500 whose text starts with `failure`.
template <class F>
auto wrapped(std::string_view failure, F step) -> decltype(step()) {
  // `step` must do all its work before it returns. If it returned an awaitable, errors raised
  // during the later co_await would escape these handlers, which is why code that awaits has a try
  // block of its own.
  try {
    return step();
  } catch (const RequestInvalid&) {
    throw;
  } catch (const Error& e) {
    // A 404 passes unchanged, while a 503 is replaced by a ServiceFailure that begins with the
    // `failure` text.
    if (e.status() < 500) throw;
    throw ServiceFailure(std::string(failure) + ": " + e.what());
  } catch (const std::exception& e) {
    // Turning a cancellation into a failure would hide it from the code that cancelled.
    if (async::is_cancelled(e)) throw;
    throw ServiceFailure(std::string(failure) + ": " + e.what());
  }
}

using Change = std::function<json::Object(Config&, const json::Object& body)>;

// Load, change, save, answer: one PUT of a section. Nothing here suspends, so two changes never
// interleave their load and save.
net::HttpResponse change_section(const Dependencies* deps, const net::HttpRequest& req,
                                 std::string_view failure, const Change& change) {
  // The body is parsed outside `wrapped` and before the file is read, so a bad body keeps its own
  // error and costs no load.
  json::Object body = json_body(req);
  json::Object answer = wrapped(failure, [&] {
    std::filesystem::path path = config_path(deps);
    Config cfg = load_for_change(path);
    // `change` edits cfg in place and returns the answer. If it throws, save is skipped and the
    // file keeps its old content.
    json::Object out = change(cfg, body);
    save(deps, path, cfg);
    return out;
  });
  return net::HttpResponse::json(answer);
}

async::Awaitable<net::HttpResponse> get_config(const Dependencies* deps, net::HttpRequest) {
  json::Object view = wrapped("Failed to load config", [&] {
    return config_api::config_view(config::load_config(config_path(deps)));
  });
  co_return net::HttpResponse::json(view);
}

async::Awaitable<net::HttpResponse> mcp_tools(const Dependencies* deps, net::HttpRequest) {
  constexpr std::string_view failure = "Failed to inspect MCP tools";
  // Reading goes straight to load_config; the stricter load_for_change is for requests that save.
  // The Config stays in the coroutine's frame, so the server list lives until the probing has
  // ended.
  Config cfg = wrapped(failure, [&] { return config::load_config(config_path(deps)); });
  auto ex = co_await asio::this_coro::executor;
  json::Object servers;
  std::string error;
  try {
    auto probing = mcp::inspect_mcp_servers(ex, cfg.tools.mcp_servers);
    servers = co_await std::move(probing);
  } catch (const std::exception& e) {
    // Cancellation leaves at once; other errors keep only their text, which is thrown below with
    // the `failure` prefix.
    if (async::is_cancelled(e)) throw;
    error = e.what();
  }
  if (!error.empty()) throw ServiceFailure(std::string(failure) + ": " + error);
  json::Object out;
  out["servers"] = std::move(servers);
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> put_channel(const Dependencies* deps, net::HttpRequest req) {
  constexpr std::string_view failure = "Failed to update channel";
  std::string name = req.param("channel_name");
  json::Object body = json_body(req);
  // Written out here and not left to change_section, because the section is needed again after the
  // save, for the running channel and for the answer.
  json::Object merged = wrapped(failure, [&] {
    std::filesystem::path path = config_path(deps);
    Config cfg = load_for_change(path);
    json::Object section = config_api::update_channel(cfg, name, body);
    save(deps, path, cfg);
    return section;
  });
  // The running channels take the new settings at once.
  if (deps->channel_manager) {
    // The file is already saved at this point, so a failing refresh is reported as an error but
    // does not undo the change.
    std::string error;
    try {
      // A copy is handed over because `merged` is still needed for the answer.
      json::Object section = merged;
      auto refreshing = deps->channel_manager->refresh_channel(name, std::move(section));
      co_await std::move(refreshing);
    } catch (const std::exception& e) {
      if (async::is_cancelled(e)) throw;
      error = e.what();
    }
    if (!error.empty()) throw ServiceFailure(std::string(failure) + ": " + error);
  }
  json::Object out;
  out["success"] = true;
  out["name"] = name;
  // The running channel received the section as it is; the client gets it only through the mask.
  out["config"] = config_api::mask_channel_section(merged);
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> delete_mcp(const Dependencies* deps, net::HttpRequest req) {
  // The same load, change and save as change_section, but without json_body, so a DELETE needs no
  // body.
  json::Object answer = wrapped("Failed to delete MCP server", [&] {
    std::filesystem::path path = config_path(deps);
    Config cfg = load_for_change(path);
    json::Object out = config_api::delete_mcp_server(cfg, req.param("server_name"));
    save(deps, path, cfg);
    return out;
  });
  co_return net::HttpResponse::json(answer);
}

using NamedChange =
    std::function<json::Object(Config&, const std::string& name, const json::Object& body)>;

async::Awaitable<net::HttpResponse> put_section(const Dependencies* deps, std::string failure,
                                                std::string param, NamedChange change,
                                                net::HttpRequest req) {
  // An empty `param` marks a route without a path parameter; the change then gets "" as its name.
  std::string name = param.empty() ? "" : req.param(param);
  // Captures by reference are fine here because change_section calls this before it returns and
  // never suspends. It must not be stored for later.
  Change bound = [&](Config& cfg, const json::Object& body) { return change(cfg, name, body); };
  net::HttpResponse res = change_section(deps, req, failure, bound);
  co_return res;
}

// A PUT route whose change takes the path parameter `param` (or none).
net::Handler section_route(const Dependencies* deps, std::string failure, std::string param,
                           NamedChange change) {
  // A handler may be called many times, so it keeps its own copies and passes copies on;
  // put_section takes them by value, and each request owns what it uses.
  return [deps, failure, param, change](net::HttpRequest req) {
    return put_section(deps, failure, param, change, std::move(req));
  };
}

async::Awaitable<net::HttpResponse> get_channels(const Dependencies* deps, net::HttpRequest) {
  json::Object view = wrapped("Failed to load channels", [&] {
    return config_api::channels_view(config::load_config(config_path(deps)));
  });
  co_return net::HttpResponse::json(view);
}

}  // namespace

void register_config_routes(const AddRoute& add, const Dependencies& deps) {
  // The handlers keep this pointer, so `deps` must stay in place for as long as the routes are
  // served. Unlike a copy, it also shows them members that are set after registration.
  const Dependencies* d = &deps;
  add("GET", "/api/config", [d](net::HttpRequest r) { return get_config(d, std::move(r)); });
  // starts_programs in guard.cpp compares with this very path to apply the Origin check to a GET;
  // if the route is renamed, change it there too.
  add("GET", "/api/config/mcp-tools",
      [d](net::HttpRequest r) { return mcp_tools(d, std::move(r)); });
  add("PUT", "/api/config/providers/{provider}",
      section_route(d, "Failed to update provider", "provider",
                    [](Config& c, const std::string& n, const json::Object& b) {
                      return config_api::update_provider(c, n, b);
                    }));
  add("PUT", "/api/config/creative/{capability}",
      section_route(d, "Failed to update creative capability", "capability",
                    [](Config& c, const std::string& n, const json::Object& b) {
                      return config_api::update_creative(c, n, b);
                    }));
  // The empty parameter name matches a path without braces, and the lambda leaves its name
  // argument unused. The routes for agent, tools, runtime and templates follow the same pattern.
  add("PUT", "/api/config/defaults",
      section_route(d, "Failed to update defaults", "",
                    [](Config& c, const std::string&, const json::Object& b) {
                      return config_api::update_defaults(c, b);
                    }));
  add("PUT", "/api/config/agent",
      section_route(d, "Failed to update agent config", "",
                    [](Config& c, const std::string&, const json::Object& b) {
                      return config_api::update_agent(c, b);
                    }));
  add("PUT", "/api/config/tools",
      section_route(d, "Failed to update tools config", "",
                    [](Config& c, const std::string&, const json::Object& b) {
                      return config_api::update_tools(c, b);
                    }));
  add("PUT", "/api/config/runtime",
      section_route(d, "Failed to update runtime config", "",
                    [](Config& c, const std::string&, const json::Object& b) {
                      return config_api::update_runtime(c, b);
                    }));
  add("PUT", "/api/config/templates",
      section_route(d, "Failed to update templates config", "",
                    [](Config& c, const std::string&, const json::Object& b) {
                      return config_api::update_templates(c, b);
                    }));
  add("PUT", "/api/config/mcp-servers/{server_name}",
      section_route(d, "Failed to update MCP server", "server_name",
                    [](Config& c, const std::string& n, const json::Object& b) {
                      return config_api::update_mcp_server(c, n, b);
                    }));
  add("DELETE", "/api/config/mcp-servers/{server_name}",
      [d](net::HttpRequest r) { return delete_mcp(d, std::move(r)); });
  add("GET", "/api/config/channels",
      [d](net::HttpRequest r) { return get_channels(d, std::move(r)); });
  // This PUT has its own handler, since refreshing the running channel has to be awaited and a
  // NamedChange cannot suspend.
  add("PUT", "/api/config/channels/{channel_name}",
      [d](net::HttpRequest r) { return put_channel(d, std::move(r)); });
}

}  // namespace corvane::server::routes
