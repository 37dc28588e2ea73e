// The image clients against the fake services: what each protocol sends, what comes back, the
// failures, and the check of the returned bytes.
#include "corvane/creative/image_generation.hpp"

#include "corvane/util/encoding.hpp"
#include "corvane/util/fs.hpp"
#include "creative/creative_fixture.hpp"
#include "support/media_samples.hpp"

namespace corvane::creative {
namespace {

using testing::CreativeFixture;
using testing::FakeCreativeServer;
using testing::RecordedRequest;

// Drives ImageGenerationService against a fake HTTP server and checks both the requests it
// recorded and the results or errors that come back. Each fixture test builds a service inside a
// coroutine, drives it with run(), and then reads the recorded requests. The fixture and any case
// data reach the coroutine as parameters, which live in its frame, so nothing depends on the
// lambda object staying alive. The last test needs no server, as it calls the size and
// configuration helpers directly.
class ImageGeneration : public CreativeFixture {};

TEST_F(ImageGeneration, MinimaxSendsTheRequestFieldByFieldAndChecksTheImageType) {
  std::filesystem::path local = home_.workspace() / "ref.png";
  util::write_file_atomic(local, testing::tiny_png(1, 1, 0xff0000));
  auto body = [](ImageGeneration* t, std::string local) -> async::Awaitable<void> {
    ImageGenerationService service(t->capability("minimax"), t->service_context());
    ImageRequest req;
    req.prompt = "a red fox";
    req.size = "1536x1024";
    req.quality = "hd";
    req.background = "transparent";  // not a MiniMax field
    // Covers four kinds of reference: a readable local file, a blank entry, a remote address and a
    // missing path. Only the first and third may appear in the request, in that order.
    req.reference_image_paths = std::vector<std::string>{local, "  ", "https://example.com/cat.png",
                                                         "/nonexistent/missing.png"};
    req.reference_type = "style";
    GeneratedImageResult result = co_await service.generate(std::move(req));
    // The fake answers a PNG where MiniMax claims JPEG: the bytes decide.
    EXPECT_EQ(result.mime_type, "image/png");
    EXPECT_TRUE(result.filename.starts_with("generated-image-")) << result.filename;
    // The extension has to agree with the detected type, not with the type the provider claims.
    EXPECT_TRUE(result.filename.ends_with(".png")) << result.filename;
    EXPECT_EQ(result.data, t->fake_.image());
    EXPECT_EQ(result.model, "image-01");
    EXPECT_EQ(result.provider, "minimax");
    EXPECT_FALSE(result.revised_prompt.has_value());
  };
  run(body(this, local.string()));
  expect_well_formed();
  auto sent = fake_.requests("/v1/image_generation");
  ASSERT_EQ(sent.size(), 1u);
  const json::Value& b = sent[0].body;
  EXPECT_EQ(b.at("model"), "image-01");
  EXPECT_EQ(b.at("prompt"), "a red fox");
  // The size is sent as a reduced ratio: 1536 and 1024 share the factor 512, which leaves 3:2.
  EXPECT_EQ(b.at("aspect_ratio"), "3:2");
  EXPECT_EQ(b.at("quality"), "hd");
  EXPECT_EQ(json::find(b, "background"), nullptr);
  const json::Array& refs = b.at("subject_reference").as_array();
  ASSERT_EQ(refs.size(), 2u) << "blank and missing entries are skipped";
  EXPECT_EQ(refs[0].at("type"), "style");
  // A local reference travels inline as a data URL, so the expected value is rebuilt from the same
  // sample image that was written to disk. The remote one below is passed on as its plain address.
  std::string data_url =
      "data:image/png;base64," + util::base64_encode(testing::tiny_png(1, 1, 0xff0000));
  EXPECT_EQ(refs[0].at("image_file"), json::Value(data_url));
  EXPECT_EQ(refs[1].at("image_file"), "https://example.com/cat.png");
}

TEST_F(ImageGeneration, MinimaxEndpointOverrideIsNotDoubled) {
  auto body = [](ImageGeneration* t) -> async::Awaitable<void> {
    auto cap = t->capability("minimax", "image-01-live");
    // The override already names the full endpoint and ends in a slash. The service must neither
    // append the path a second time nor keep the slash, so the target below is compared exactly.
    cap.api_base = t->fake_.base_url() + "/v1/image_generation/";
    cap.extra_headers = config::StringMap{{"X-Group", "g-1"}};
    ImageGenerationService service(cap, t->service_context());
    ImageRequest req;
    req.prompt = "tree";
    // With its one reference missing, the request still carries subject_reference, as an empty
    // array.
    req.reference_image_paths = std::vector<std::string>{"/nonexistent.png"};
    co_await service.generate(std::move(req));
  };
  run(body(this));
  expect_well_formed();
  // Asking without a path returns the requests for every path, so a count of one also shows that
  // no stray address was called.
  auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/image_generation");
  EXPECT_EQ(sent[0].headers.get("X-Group"), "g-1");
  EXPECT_EQ(sent[0].body.at("model"), "image-01-live");
  // No size was set, and the ratio then falls back to square.
  EXPECT_EQ(sent[0].body.at("aspect_ratio"), "1:1");
  EXPECT_TRUE(sent[0].body.at("subject_reference").as_array().empty());
}

TEST_F(ImageGeneration, OpenAiCompatibleSendsOnlyGivenOptionsAndDecodesB64) {
  auto body = [](ImageGeneration* t) -> async::Awaitable<void> {
    ImageGenerationService service(t->capability("openai"), t->service_context());
    ImageRequest req;
    req.prompt = "poster";
    req.size = "1024x1536";
    req.reference_image_paths = std::vector<std::string>{"/etc/passwd"};  // ignored here
    GeneratedImageResult result = co_await service.generate(std::move(req));
    EXPECT_EQ(result.mime_type, "image/png");
    EXPECT_EQ(result.data, t->fake_.image());
    EXPECT_EQ(result.model, "gpt-image-1");
    EXPECT_EQ(result.revised_prompt, "revised: poster");
  };
  run(body(this));
  expect_well_formed();
  auto sent = fake_.requests("/v1/images/generations");
  ASSERT_EQ(sent.size(), 1u);
  const json::Object& b = sent[0].body.as_object();
  // The exact count is what shows that nothing extra was sent: the unset quality and background
  // and the ignored reference path must leave no field behind.
  EXPECT_EQ(b.size(), 4u) << json::dump(b);
  EXPECT_EQ(b.at("size"), "1024x1536");
  EXPECT_EQ(b.at("response_format"), "b64_json");
}

TEST_F(ImageGeneration, AnImageAddressIsFetchedThroughTheNetworkGuard) {
  // Makes the fake answer with an address instead of inline data, so the client needs a second
  // request to get the bytes.
  fake_.answer_image_with_url(true);
  auto body = [](ImageGeneration* t) -> async::Awaitable<void> {
    ImageRequest req;
    req.prompt = "x";
    ImageGenerationService allowed(t->capability("openai"), t->service_context());
    // The request is passed without std::move, unlike in the other tests, because the strict
    // service below uses it again.
    GeneratedImageResult result = co_await allowed.generate(req);
    EXPECT_EQ(result.data, t->fake_.image());
    // The same address refused by a guard that knows no exemption: loopback is internal.
    ImageGenerationService strict(t->capability("openai"), t->service_context(true));
    bool refused = false;
    try {
      co_await strict.generate(req);
    } catch (const ServiceFailure& e) {
      refused = true;
    }
    EXPECT_TRUE(refused);
  };
  run(body(this));
  EXPECT_EQ(fake_.requests("/media/image.png").size(), 1u) << "the strict guard sent nothing";
}

TEST_F(ImageGeneration, FailuresComeBackAsServiceErrors) {
  struct Case {
    std::string provider;
    std::string path;
    FakeCreativeServer::Reply reply;
    std::string message;  // expected part of the error
  };
  // Most of these replies carry HTTP status 200, so the client has to look for failure in the body
  // as well. An empty status_msg gives the generic text, while a filled one is passed on. For both
  // providers an empty list, a payload that does not decode and one that decodes to something
  // other than an image are separate stages, each with its own wording where it is listed.
  std::vector<Case> cases{
      {"minimax",
       "/v1/image_generation",
       {200, R"({"base_resp": {"status_code": 1004, "status_msg": ""}})"},
       "MiniMax image API returned an error"},
      {"minimax",
       "/v1/image_generation",
       {200, R"({"base_resp": {"status_code": 1026, "status_msg": "sensitive prompt"}})"},
       "sensitive prompt"},
      {"minimax",
       "/v1/image_generation",
       {200, R"({"data": {"image_base64": []}})"},
       "MiniMax image API returned no images"},
      {"minimax",
       "/v1/image_generation",
       {200, R"({"data": {"image_base64": ["aGVsbG8gd29ybGQ="]}})"},
       "not an image"},
      {"openai",
       "/v1/images/generations",
       {200, R"({"data": []})"},
       "Image API returned no images"},
      {"openai",
       "/v1/images/generations",
       {200, R"({"data": [{"revised_prompt": "x"}]})"},
       "Image API response did not include b64_json or url"},
      {"openai",
       "/v1/images/generations",
       {200, R"({"data": [{"b64_json": "%%%"}]})"},
       "invalid base64"},
      {"openai", "/v1/images/generations", {503, R"({"error": "busy"})"}, "HTTP 503"},
  };
  for (const Case& c : cases) {
    // The handler holds its own copy of the case, because it stays installed in the fake after
    // this loop iteration has ended.
    fake_.set_override(c.path, [c](const RecordedRequest&) { return c.reply; });
    auto body = [](ImageGeneration* t, Case c) -> async::Awaitable<void> {
      ImageGenerationService service(t->capability(c.provider), t->service_context());
      ImageRequest req;
      req.prompt = "p";
      // Stays empty if generate() succeeds. No expected message is empty, so the search below then
      // finds nothing and the case fails, as it should.
      std::string error;
      try {
        co_await service.generate(std::move(req));
      } catch (const ServiceFailure& e) {
        error = e.what();
      }
      EXPECT_NE(error.find(c.message), std::string::npos) << c.message << " / got: " << error;
    };
    run(body(this, c));
    // An io_context that has run out of work stays stopped, and the next run() would return at
    // once without executing the coroutine unless it is restarted here.
    io_.restart();
  }
}

TEST_F(ImageGeneration, BlankPromptIsRefusedBeforeAnyRequest) {
  auto body = [](ImageGeneration* t) -> async::Awaitable<void> {
    ImageGenerationService service(t->capability("openai"), t->service_context());
    ImageRequest req;
    req.prompt = "  \n";
    bool refused = false;
    try {
      co_await service.generate(std::move(req));
    } catch (const InvalidInput& e) {
      // The type and the full text both matter: a ServiceFailure would leave the coroutine
      // uncaught, and another message would leave refused false.
      refused = std::string(e.what()) == "Prompt cannot be empty";
    }
    EXPECT_TRUE(refused);
  };
  run(body(this));
  EXPECT_TRUE(fake_.requests().empty());
}

TEST(ImageSettings, AspectRatioAndConfiguredCapabilities) {
  struct Ratio {
    std::optional<std::string> size;
    std::string want;
  };
  // 1792 and 1024 share the factor 256, giving 7:4, and a capital X separates as well as a small
  // one. A missing size, a word, a missing height, a zero and a negative width all fall back to
  // 1:1 instead of failing.
  for (const Ratio& r : std::vector<Ratio>{{std::nullopt, "1:1"},
                                           {"1024x1024", "1:1"},
                                           {"1536x1024", "3:2"},
                                           {"1792X1024", "7:4"},
                                           {"auto", "1:1"},
                                           {"1024x", "1:1"},
                                           {"0x10", "1:1"},
                                           {"-5x10", "1:1"}})
    EXPECT_EQ(aspect_ratio_for_size(r.size), r.want) << r.size.value_or("(none)");

  auto cap = [](bool enabled, std::string provider, std::string key) {
    config::CreativeCapabilityConfig c;
    c.enabled = enabled;
    c.provider = std::move(provider);
    c.api_key = std::move(key);
    return c;
  };
  // is_configured() takes a pointer so that an absent capability can be asked about too, and null
  // counts as not configured.
  EXPECT_FALSE(ImageGenerationService::is_configured(nullptr));
  // The two keyless cases differ only in the provider: "openai" needs a key, "custom" does not.
  auto openai_no_key = cap(true, "openai", "");
  EXPECT_FALSE(ImageGenerationService::is_configured(&openai_no_key));
  auto custom_no_key = cap(true, "custom", "");
  EXPECT_TRUE(ImageGenerationService::is_configured(&custom_no_key)) << "a direct provider";
  auto disabled = cap(false, "openai", "sk");
  EXPECT_FALSE(ImageGenerationService::is_configured(&disabled));
  // A provider made of spaces counts as none, even though the capability is enabled and has a key.
  auto blank_provider = cap(true, "  ", "sk");
  EXPECT_FALSE(ImageGenerationService::is_configured(&blank_provider));
}

}  // namespace
}  // namespace corvane::creative
