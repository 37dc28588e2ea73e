// /api/creative on a real socket against the fake services: each generated audio file is an
// attachment of its pseudo-session, voices are kept in the workspace, and failures answer the
// statuses the browser relies on.
#include "corvane/agent/session_manager.hpp"
#include "corvane/server/app.hpp"
#include "corvane/server/connection_manager.hpp"
#include "corvane/server/creative_service.hpp"
#include "corvane/server/web_channel.hpp"
#include "corvane/util/encoding.hpp"
#include "corvane/util/fs.hpp"
#include "creative/creative_fixture.hpp"

namespace corvane::server {
namespace {

using testing::RawClient;
using testing::RawResponse;
using testing::RecordedRequest;

// Starts the whole application on a free port and talks to it as a browser would, while the fake
// service plays the provider. A test enables sections with configure(), calls start() and then
// sends requests with call(), which blocks until the answer is in. The answer is then compared
// with three other views: the requests the fake recorded, the records in attachments_ and the
// stored bytes. Client, application and fake share one event loop, so no state needs a lock.
class CreativeRoutes : public testing::CreativeFixture {
 protected:
  void SetUp() override {
    CreativeFixture::SetUp();
    // A fresh Config with no creative section filled in by the test. Whatever configure() does not
    // set stays that way, and the "not configured" cases depend on it.
    settings_ = std::make_shared<config::Config>();
    attachments_ = std::make_shared<records::AttachmentStore>(home_.workspace());
  }

  // Serves the application with the creative settings as they are then.
  void start(bool strict_downloads = false) {
    CreativeServiceOptions options;
    auto settings = settings_;
    // Each call of this function copies the settings as they are at that moment, so the service
    // gets an immutable object. The captured pointer keeps the source alive.
    options.settings = [settings] { return std::make_shared<const config::Config>(*settings); };
    // With strict downloads the guard refuses loopback, so media links that point to the fake
    // cannot be fetched. API calls use a different client and still work.
    options.download = service_context(strict_downloads).download;
    creative_ = std::make_unique<CreativeService>(io_.get_executor(), attachments_,
                                                  home_.workspace(), std::move(options));
    AppOptions app_options;
    app_options.find_ui = false;
    app_options.attachments = attachments_;
    // The application gets a plain pointer and does not own the service. creative_ is declared
    // before app_, so it is destroyed after it.
    app_options.extra.creative_service = creative_.get();
    sessions_ = std::make_shared<agent::SessionManager>(home_.workspace());
    app_ = create_app(bus_, sessions_, home_.workspace(), connections_, web_, app_options);
    // The router is moved out of app_, so start() can be called only once per test. Port 0 lets
    // the system choose a free port.
    server_ = std::make_unique<net::HttpServer>(io_.get_executor(), std::move(app_->router()),
                                                app_->server_options(0));
    server_->start();
    // The real port is known only after the server has started, so the application is told
    // afterwards.
    app_->set_port(server_->port());
  }

  void TearDown() override {
    // server_ is null if a test never got as far as start(). Stopping needs the event loop, so it
    // is done here and not left to the destructors.
    if (server_) async::run_until_complete(io_, server_->stop());
  }

  void configure(config::CreativeCapabilityConfig config::CreativeConfig::*which,
                 std::string model = "") {
    // The pointer to member picks the section, for example &CreativeConfig::tts. An empty model
    // leaves the choice to the service, which the tests see as a default such as speech-2.8-hd.
    settings_->creative.*which = capability("minimax", std::move(model));
  }

  RawResponse call(std::string method, std::string target, std::string body = "") {
    RawResponse out;
    // Every call opens its own connection, so no connection state carries over between requests.
    // The strings are passed by value to stay alive in the coroutine; only the response is written
    // through a pointer.
    auto run_one = [](uint16_t port, std::string method, std::string target, std::string body,
                      RawResponse* out) -> async::Awaitable<void> {
      RawClient c = co_await RawClient::connect(port);
      std::vector<std::pair<std::string, std::string>> headers{
          {"Content-Type", "application/json"}};
      *out = co_await c.request(std::move(method), std::move(target), std::move(body),
                                std::move(headers));
    };
    run(run_one(server_->port(), std::move(method), std::move(target), std::move(body), &out));
    // Makes the loop usable again once it has run out of work; the next call() and the stop in
    // TearDown() both need it.
    io_.restart();
    return out;
  }

  static json::Object parsed(const RawResponse& res) { return json::parse(res.body).as_object(); }

  records::AttachmentRecord stored(const json::Value& ref) {
    auto record = attachments_->get_record(json::get_string(ref, "id"));
    // ASSERT_TRUE cannot be used in a function that returns a value. A missing record is therefore
    // reported here and replaced by an empty one, so that the caller's comparisons fail instead of
    // reading an empty optional.
    EXPECT_TRUE(record.has_value()) << json::dump(ref);
    return record.value_or(records::AttachmentRecord{});
  }

  std::shared_ptr<config::Config> settings_;
  std::shared_ptr<records::AttachmentStore> attachments_;
  std::unique_ptr<CreativeService> creative_;
  // Declared before web_, which is constructed with a reference to it.
  bus::MessageBus bus_;
  WebChannel web_{bus_};
  ConnectionManager connections_;
  std::shared_ptr<agent::SessionManager> sessions_;
  std::unique_ptr<App> app_;
  // Last member, so the server is destroyed before the application and the services its handlers
  // use.
  std::unique_ptr<net::HttpServer> server_;
};

TEST_F(CreativeRoutes, MusicStoresEveryRoundInTheMusicSession) {
  configure(&config::CreativeConfig::music);
  start();
  // A count of 3 asks for three rounds. The lyrics have blanks around them to show that they are
  // trimmed before they are sent.
  RawResponse res = call("POST", "/api/creative/music/generate",
                         R"({"prompt": "city pop, night drive", "lyrics": "  la la la  ",
                             "count": 3})");
  ASSERT_EQ(res.status, 200) << res.body;
  json::Object out = parsed(res);
  ASSERT_EQ(out.at("attachments").as_array().size(), 3u);
  ASSERT_EQ(out.at("results").as_array().size(), 3u);
  // The single fields repeat the first round: "attachment" equals the first entry of
  // "attachments", and "result" describes the same file, as the filename check below confirms.
  EXPECT_EQ(out.at("attachment"), out.at("attachments").as_array()[0]);
  const json::Object& result = out.at("result").as_object();
  EXPECT_EQ(result.at("mime_type"), "audio/mpeg");
  EXPECT_EQ(result.at("model"), "music-2.6");
  EXPECT_EQ(result.at("duration_ms"), 208);
  EXPECT_EQ(result.at("trace_id"), "trace-music");
  EXPECT_TRUE(result.at("reference_audio_name").is_null());
  for (const auto& ref : out.at("attachments").as_array()) {
    records::AttachmentRecord r = stored(ref);
    EXPECT_EQ(r.session_id, "creative:music");
    EXPECT_EQ(r.message_id, "creative-music");
    EXPECT_EQ(r.category, "audio");
    EXPECT_EQ(r.mime_type, "audio/mpeg");
    EXPECT_EQ(r.size, static_cast<std::int64_t>(fake_.audio().size()));
    EXPECT_TRUE(r.name.starts_with("generated-music-") && r.name.ends_with(".mp3")) << r.name;
    EXPECT_EQ(util::read_file(r.storage_path), fake_.audio());
  }
  EXPECT_EQ(json::Value(stored(out.at("attachment")).name), result.at("filename"));
  expect_well_formed();
  auto sent = fake_.requests("/v1/music_generation");
  // One request per round, so count is carried out by the route and not handed to the provider in
  // one request.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body.at("lyrics"), "la la la");
  EXPECT_EQ(sent[0].body.at("lyrics_optimizer"), false);
  EXPECT_EQ(sent[0].body.at("prompt"), "city pop, night drive");
}

TEST_F(CreativeRoutes, ConfigurationAndValidationFailures) {
  // Only music is enabled. Music requests can therefore fail on their content, while cover,
  // speech, clone and design fail on configuration.
  configure(&config::CreativeConfig::music);
  start();
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string detail;  // expected detail text ("" for 422 lists)
  };
  // Parameters are checked before configuration: speech is not configured here, yet a pitch of 13
  // or a speed of 2.5 gives 422, and only a well-formed request gets the 400. In the same way
  // file_id 0 gives 422 and 12 gives 400, and the design prompt "deep" gives 422 while "a deep
  // calm voice" gives 400. Keep-alive and delete address a voice by its id and answer 404 instead.
  std::vector<Case> cases{
      {"POST", "/api/creative/music/generate",
       R"({"prompt": "a long style prompt", "reference_audio_base64": "AAAA"})", 400,
       "Music cover generation is not configured or enabled"},
      {"POST", "/api/creative/music/generate", R"({"prompt": "song"})", 400,
       "Lyrics are required unless auto lyrics or instrumental mode is enabled"},
      {"POST", "/api/creative/music/generate", R"({"prompt": "song", "count": 5})", 422, ""},
      {"POST", "/api/creative/voice/tts/synthesize",
       R"({"text": "hi", "voice_id": "female-yujie"})", 400,
       "Voice synthesis is not configured or enabled"},
      {"POST", "/api/creative/voice/tts/synthesize", R"({"text": "", "voice_id": "v"})", 422, ""},
      {"POST", "/api/creative/voice/tts/synthesize",
       R"({"text": "hi", "voice_id": "v", "pitch": 13})", 422, ""},
      {"POST", "/api/creative/voice/tts/synthesize",
       R"({"text": "hi", "voice_id": "v", "speed": 2.5})", 422, ""},
      {"POST", "/api/creative/voice/clone/create", R"({"file_id": 0})", 422, ""},
      {"POST", "/api/creative/voice/clone/create", R"({"file_id": 12})", 400,
       "Voice clone capability is not configured or enabled"},
      {"POST", "/api/creative/voice/design/create", R"({"prompt": "deep", "preview_text": "hi"})",
       422, ""},
      {"POST", "/api/creative/voice/design/create",
       R"({"prompt": "a deep calm voice", "preview_text": "hi"})", 400,
       "Voice design is not configured or enabled"},
      {"POST", "/api/creative/voice/clone/someVoice01/keep-alive", "", 404,
       "Voice clone capability is not configured or enabled"},
      {"DELETE", "/api/creative/voice/clone/someVoice01", "", 404, "Voice clone not found"},
      {"GET", "/api/creative/voice/clone/list?source=other", "", 422, ""},
  };
  for (const Case& c : cases) {
    RawResponse res = call(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.target << " " << c.body << "\n" << res.body;
    // The 422 answers carry a list and not a text, so only their status is compared.
    if (!c.detail.empty()) {
      EXPECT_EQ(parsed(res).at("detail"), json::Value(c.detail)) << res.body;
    }
  }
  // None of these requests may cost a provider call or leave an attachment.
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(attachments_->list_records().empty());
}

TEST_F(CreativeRoutes, ServiceFailuresAnswer500WithTheAction) {
  configure(&config::CreativeConfig::tts);
  start();
  fake_.set_override("/v1/t2a_v2", [](const RecordedRequest&) {
    // The failure is in the body only: the HTTP status is 200 and base_resp holds a non-zero code.
    // A client that looked at the status alone would take this for a success.
    return std::optional<testing::FakeCreativeServer::Reply>(
        {200, R"({"base_resp": {"status_code": 1004, "status_msg": ""}})"});
  });
  RawResponse res = call("POST", "/api/creative/voice/tts/synthesize",
                         R"({"text": "hello", "voice_id": "female-yujie"})");
  EXPECT_EQ(res.status, 500);
  // The status_msg is empty, so a general text takes its place after the name of the failed
  // action.
  EXPECT_EQ(parsed(res).at("detail"), "Failed to synthesize speech: MiniMax TTS returned an error");
}

TEST_F(CreativeRoutes, AudioRefusedWhileItArrivesLeavesNoFileAndNoEntry) {
  // Both sections are needed, because the cases cover the music and the speech endpoint.
  configure(&config::CreativeConfig::music);
  configure(&config::CreativeConfig::tts);
  start();
  // Valid audio in hexadecimal, two digits per byte. Four of the five replies begin with it, so
  // decoding is well under way before the fault appears.
  std::string audio_hex = util::hex_encode(fake_.audio());
  // A success envelope, so that in the cases using it the audio itself is the only reason to
  // refuse.
  std::string ok = R"("base_resp": {"status_code": 0, "status_msg": "success"})";
  struct Case {
    std::string name;
    std::string path;
    std::string reply;
    std::string detail;  // contained in the answer
  };
  // The faults show at different moments. The "zz" comes after good digits, the second reply
  // breaks off inside the string, and the third has complete audio but reports an error after it.
  // The fourth decodes well but is not audio. The last loses one digit: 3 bytes make 6 digits, and
  // with 5 left the final byte is only half there.
  std::vector<Case> cases{
      {"digits stop being hexadecimal half-way", "/v1/music_generation",
       R"({"data": {"audio": ")" + audio_hex + R"(zz00"}, )" + ok + "}",
       "audio is not hexadecimal"},
      {"the reply ends inside the audio", "/v1/music_generation",
       R"({"data": {"audio": ")" + audio_hex, "Invalid JSON"},
      {"the error envelope follows the audio", "/v1/music_generation",
       R"({"data": {"audio": ")" + audio_hex +
           R"("}, "base_resp": {"status_code": 1026, "status_msg": "sensitive content"}})",
       "sensitive content"},
      {"the bytes are not audio", "/v1/music_generation",
       R"({"data": {"audio": ")" + util::hex_encode("<html>not a song</html>") + R"("}, )" + ok +
           "}",
       "not audio"},
      {"speech cut short", "/v1/t2a_v2",
       R"({"data": {"audio": ")" + audio_hex.substr(0, audio_hex.size() - 1) + R"("}, )" + ok + "}",
       "audio is not hexadecimal"},
  };
  for (const Case& c : cases) {
    std::string reply = c.reply;
    // Replaces the answer for this path on every pass. The lambda has its own copy of the reply.
    fake_.set_override(c.path, [reply](const RecordedRequest&) {
      return std::optional<testing::FakeCreativeServer::Reply>({200, reply});
    });
    // The music request is instrumental because it has no lyrics; otherwise it would be refused
    // with 400 before the fake was asked.
    RawResponse res = c.path == "/v1/t2a_v2"
                          ? call("POST", "/api/creative/voice/tts/synthesize",
                                 R"({"text": "hello", "voice_id": "female-yujie"})")
                          : call("POST", "/api/creative/music/generate",
                                 R"({"prompt": "city pop", "is_instrumental": true})");
    EXPECT_EQ(res.status, 500) << c.name << ": " << res.body;
    EXPECT_NE(res.body.find(c.detail), std::string::npos) << c.name << ": " << res.body;
    EXPECT_TRUE(attachments_->list_records().empty()) << c.name;
    std::vector<std::string> left;
    // The list of records would not show a partly written file that was never registered, so the
    // directory itself is searched. Subdirectories count as leftovers too.
    for (auto& e : std::filesystem::recursive_directory_iterator(attachments_->uploads_root()))
      left.push_back(e.path().string());
    // The message is built only when the check fails, and then left has at least one entry, so
    // front() is valid.
    EXPECT_TRUE(left.empty()) << c.name << ": " << left.front();
  }
}

TEST_F(CreativeRoutes, SpeechIsStoredInTheTtsSession) {
  configure(&config::CreativeConfig::voice_clone);  // used when tts is not configured
  start();
  // The pitch of -12 and the volume of 0.01 are accepted as they are, whereas a pitch of 13 was
  // rejected above. Text and emotion are given in a form that has to be normalised.
  RawResponse res = call("POST", "/api/creative/voice/tts/synthesize",
                         R"({"text": "  你好，世界  ", "voice_id": "female-yujie", "speed": 1.5,
                             "volume": 0.01, "pitch": -12, "emotion": "Happy"})");
  ASSERT_EQ(res.status, 200) << res.body;
  json::Object out = parsed(res);
  EXPECT_EQ(out.at("voice_id"), "female-yujie");
  EXPECT_EQ(out.at("model"), "speech-2.8-hd");
  // The trimmed text has five characters, counting the comma. In UTF-8 it takes 15 bytes, so a
  // count of bytes would fail here.
  EXPECT_EQ(out.at("usage_characters"), 5);
  EXPECT_EQ(out.at("trace_id"), "trace-tts");
  EXPECT_EQ(out.at("mime_type"), "audio/mpeg");
  EXPECT_EQ(out.at("attachment").at("id"), out.at("attachment_id"));
  records::AttachmentRecord r = stored(out.at("attachment"));
  EXPECT_EQ(r.session_id, "creative:tts");
  // The message id is derived from the voice, so all speech of one voice shares it within the
  // session.
  EXPECT_EQ(r.message_id, "tts-female-yujie");
  EXPECT_EQ(json::Value(r.name), out.at("filename"));
  EXPECT_EQ(r.mime_type, "audio/mpeg");
  EXPECT_EQ(r.size, static_cast<std::int64_t>(fake_.audio().size()));
  EXPECT_EQ(r.preview_text, "你好，世界");
  EXPECT_EQ(util::read_file(r.storage_path), fake_.audio());
  expect_well_formed();
  auto sent = fake_.requests("/v1/t2a_v2");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.at("text"), "你好，世界");
  // The volume is renamed to "vol" for the provider and "Happy" becomes lower case; the numbers
  // pass through unchanged.
  const json::Value& voice = sent[0].body.at("voice_setting");
  EXPECT_EQ(voice.at("speed"), 1.5);
  EXPECT_EQ(voice.at("vol"), 0.01);
  EXPECT_EQ(voice.at("pitch"), -12);
  EXPECT_EQ(voice.at("emotion"), "happy");
  // The request said nothing about the format, so these are the values the service sets by itself.
  EXPECT_EQ(sent[0].body.at("audio_setting"),
            json::parse(R"({"sample_rate": 32000, "bitrate": 128000, "format": "mp3"})"));
}

TEST_F(CreativeRoutes, CloneKeepAliveListAndDeleteExpiresTheDemo) {
  configure(&config::CreativeConfig::voice_clone);
  start();
  RawResponse created = call("POST", "/api/creative/voice/clone/create",
                             R"({"file_id": 987654321, "voice_id": "myVoice_01",
                                 "preview_text": " hello there ", "language_boost": "English",
                                 "source_filename": "sample.mp3"})");
  ASSERT_EQ(created.status, 200) << created.body;
  json::Object view = parsed(created);
  EXPECT_EQ(view.at("voice_id"), "myVoice_01");
  EXPECT_EQ(view.at("source"), "clone");
  EXPECT_EQ(view.at("preview_text"), "hello there");
  EXPECT_EQ(view.at("source_filename"), "sample.mp3");
  // The provider's link stays in the view although the clip has also been stored as an attachment.
  // Fetching it works here because start() without strict downloads exempts the fake's port.
  EXPECT_EQ(view.at("demo_audio_url"), json::Value(fake_.base_url() + "/media/demo.mp3"));
  EXPECT_EQ(view.at("input_sensitive"), false);
  ASSERT_TRUE(view.at("demo_attachment_id").is_string());
  std::string demo(view.at("demo_attachment_id").as_string());
  auto demo_record = attachments_->get_record(demo);
  ASSERT_TRUE(demo_record);
  EXPECT_EQ(demo_record->session_id, "creative:voice_clone");
  EXPECT_EQ(demo_record->message_id, "voice-clone-myVoice_01");
  EXPECT_EQ(demo_record->name, "voice-demo-myVoice_01.mp3");
  // The state before the deletion, to compare with "expired" at the end.
  EXPECT_EQ(demo_record->status, "saved");

  auto sent = fake_.requests("/v1/voice_clone");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.at("text"), "hello there");
  // Neither the request nor the configuration names a model, so the default is sent.
  EXPECT_EQ(sent[0].body.at("model"), "speech-2.8-hd");
  EXPECT_EQ(sent[0].body.at("language_boost"), "English");

  RawResponse kept = call("POST", "/api/creative/voice/clone/myVoice_01/keep-alive");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_TRUE(parsed(kept).at("last_kept_alive_at").is_string());
  // Keeping a voice alive means speaking a short fixed text with it, so the call shows up as a
  // speech request. The clone section is enough for that; tts is not configured in this test.
  auto alive = fake_.requests("/v1/t2a_v2");
  ASSERT_EQ(alive.size(), 1u);
  EXPECT_EQ(alive[0].body.at("text"), "你好");
  EXPECT_EQ(alive[0].body.at("voice_setting").at("voice_id"), "myVoice_01");

  RawResponse missing = call("POST", "/api/creative/voice/clone/otherVoice1/keep-alive");
  EXPECT_EQ(missing.status, 404);
  // The detail names the voice. With the clone section missing the status is 404 as well, but the
  // detail speaks of the capability.
  EXPECT_EQ(parsed(missing).at("detail"), "Voice clone 'otherVoice1' not found");

  RawResponse listed = call("GET", "/api/creative/voice/clone/list?source=clone");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(parsed(listed).at("items").as_array().size(), 1u);
  // The source filter has to leave the clone out here. The status is not asserted, but a body
  // without "items" would fail the test.
  RawResponse designs = call("GET", "/api/creative/voice/clone/list?source=design");
  EXPECT_TRUE(parsed(designs).at("items").as_array().empty());

  RawResponse removed = call("DELETE", "/api/creative/voice/clone/myVoice_01");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(parsed(removed).at("voice_id"), "myVoice_01");
  // Deleting the voice does not delete the record of its demo; it only changes the status, so the
  // lookup still succeeds. The id was saved before, because the view is gone by now.
  EXPECT_EQ(attachments_->get_record(demo)->status, "expired");
  EXPECT_TRUE(parsed(call("GET", "/api/creative/voice/clone/list")).at("items").as_array().empty());
  expect_well_formed();
}

TEST_F(CreativeRoutes, ACloneWhoseDemoCannotBeFetchedIsStillRecorded) {
  configure(&config::CreativeConfig::voice_clone);
  start(/*strict_downloads=*/true);  // the demo address is on loopback: the guard refuses it
  // No voice_id is given, so the service has to make one up.
  RawResponse created = call("POST", "/api/creative/voice/clone/create",
                             R"({"file_id": 5, "preview_text": "hello"})");
  ASSERT_EQ(created.status, 200) << created.body;
  json::Object view = parsed(created);
  // The clone exists at the provider by the time the demo is fetched. A failed download therefore
  // leaves this field null and does not turn the answer into an error.
  EXPECT_TRUE(view.at("demo_attachment_id").is_null());
  std::string id(view.at("voice_id").as_string());
  EXPECT_TRUE(id.starts_with("clone_")) << id;
  // The prefix "clone_" has 6 characters, which leaves 12 for the generated part.
  EXPECT_EQ(id.size(), 18u);
  // The guard refuses the address before a request is sent, so the fake never sees one for the
  // clip.
  EXPECT_TRUE(fake_.requests("/media/demo.mp3").empty());
  // Asks the voice register directly, because losing the entry would leave a paid voice that
  // nobody can find.
  EXPECT_TRUE(creative_->voices().get(id).has_value());
}

TEST_F(CreativeRoutes, DesignWithOnlyTtsConfiguredUsesItAndKeepsTheTrialAudio) {
  // The model is set here so that it can be recognised in the view of the designed voice, which
  // shows whose settings were used.
  configure(&config::CreativeConfig::tts, "speech-02-hd");
  start();
  // The voice id comes from the provider's reply, so the test fixes it in order to predict the ids
  // and file names built from it. The trial audio travels inside the reply as hexadecimal and
  // needs no download.
  fake_.set_override("/v1/voice_design", [this](const RecordedRequest&) {
    json::Object reply{{"voice_id", "returnedVoice9"},
                       {"trial_audio", util::hex_encode(fake_.audio())},
                       {"base_resp", json::Object{{"status_code", 0}}}};
    return std::optional<testing::FakeCreativeServer::Reply>({200, json::dump(reply)});
  });
  RawResponse res = call("POST", "/api/creative/voice/design/create",
                         R"({"prompt": " a warm narrator ", "preview_text": "Once upon a time",
                             "display_name": " Narrator "})");
  ASSERT_EQ(res.status, 200) << res.body;
  json::Object view = parsed(res);
  EXPECT_EQ(view.at("voice_id"), "returnedVoice9");
  EXPECT_EQ(view.at("source"), "design");
  EXPECT_EQ(view.at("model"), "speech-02-hd");
  // The trimmed prompt is kept as the notes of the voice.
  EXPECT_EQ(view.at("notes"), "a warm narrator");
  EXPECT_EQ(view.at("display_name"), "Narrator");
  EXPECT_TRUE(view.at("source_filename").is_null());
  auto trial = attachments_->get_record(std::string(view.at("demo_attachment_id").as_string()));
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->session_id, "creative:voice_design");
  EXPECT_EQ(trial->message_id, "voice-design-returnedVoice9");
  EXPECT_EQ(trial->name, "voice-design-returnedVoice9.mp3");
  // Compared with the raw audio, so the digits must have been decoded before they were stored.
  EXPECT_EQ(util::read_file(trial->storage_path), fake_.audio());

  json::Object options = parsed(call("GET", "/api/creative/voice/tts/voices"));
  // A designed voice is listed under "cloned" together with real clones, and its kind says the
  // same.
  ASSERT_EQ(options.at("cloned").as_array().size(), 1u);
  const json::Value& mine = options.at("cloned").as_array()[0];
  EXPECT_EQ(mine.at("kind"), "cloned");
  // The label is the voice id even though the display name "Narrator" was given and stored.
  EXPECT_EQ(mine.at("label"), "returnedVoice9");
  EXPECT_TRUE(mine.at("gender").is_null());
  // The built-in voices form a list of their own, and their order matters because the first label
  // is checked by position.
  ASSERT_EQ(options.at("system").as_array().size(), 10u);
  EXPECT_EQ(options.at("system").as_array()[0].at("label"), "青涩青年");
  expect_well_formed();
}

}  // namespace
}  // namespace corvane::server
