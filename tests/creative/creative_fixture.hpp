// The fake creative services, an HTTP client and a temporary home on one event loop, for the
// tests of the creative clients, tools and routes.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "corvane/creative/common.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/records/attachment_store.hpp"
#include "corvane/security/network_guard.hpp"
#include "support/fake_minimax.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

namespace corvane::testing {

class CreativeFixture : public ::testing::Test {
 public:
  void SetUp() override { fake_.start(); }

  // The client the services use. Media addresses go through a network guard that lets through
  // only the fake's own socket, unless `strict` (then loopback is refused like any internal
  // address).
  creative::ServiceContext service_context(bool strict = false) {
    creative::ServiceContext ctx;
    ctx.http = &http_;
    ctx.download = records::guarded_downloader(guard(strict), records::DownloadLimits{});
    return ctx;
  }

  std::shared_ptr<security::NetworkGuard> guard(bool strict = false) {
    auto resolver = [](const std::string&) -> std::vector<security::IpAddress> { return {}; };
    std::vector<security::NetworkGuard::Exemption> exempt;
    if (!strict) exempt.push_back({boost::asio::ip::make_address("127.0.0.1"), fake_.port()});
    return std::make_shared<security::NetworkGuard>(resolver, exempt);
  }

  config::CreativeCapabilityConfig capability(std::string provider, std::string model = "") {
    config::CreativeCapabilityConfig c;
    c.enabled = true;
    c.provider = std::move(provider);
    c.api_key = "test-key";
    c.api_base = fake_.base_url() + "/v1";
    c.model = std::move(model);
    return c;
  }

  void run(async::Awaitable<void> body) {
    run_test(io_, std::move(body), std::chrono::seconds(60));
  }

  void expect_well_formed() {
    EXPECT_TRUE(fake_.problems().empty()) << util_join(fake_.problems());
  }

  static std::string util_join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += i + "\n";
    return out;
  }

  boost::asio::io_context io_;
  FakeCreativeServer fake_{io_.get_executor()};
  net::HttpClient http_{io_.get_executor()};
  TempHome home_{"creative"};
};

}  // namespace corvane::testing
