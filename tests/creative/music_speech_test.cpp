// The music and speech clients against the fake services: the request each input gives, and the
// checks made before anything is sent.
#include "corvane/creative/audio_reply.hpp"
#include "corvane/creative/music_generation.hpp"
#include "corvane/creative/speech.hpp"
#include "corvane/util/encoding.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/media_type.hpp"
#include "creative/creative_fixture.hpp"
#include "support/media_samples.hpp"

namespace corvane::creative {
namespace {

using testing::CreativeFixture;
using testing::RecordedRequest;

// Adds to the shared fixture a way to run one service call on its event loop and compare the
// outcome as plain text. Each test gets a new fixture and so a new fake, but the cases inside one
// test share the fake, so its recorded requests pile up from case to case.
class MusicAndSpeech : public CreativeFixture {
 protected:
  // Runs `make` and returns the error text ("" when it succeeded).
  template <class F>
  std::string attempt(F make) {
    std::string error;
    // The lambda captures nothing and takes `make` by value, so the coroutine frame owns the
    // callable and its captures for as long as `co_await make()` needs them. The error goes out
    // through a pointer to the local above, which is valid because `run` does not return before
    // the body has ended. A failed EXPECT inside `make` does not throw, so it marks the test as
    // failed without showing up in the returned text.
    auto body = [](F make, std::string* error) -> async::Awaitable<void> {
      try {
        co_await make();
      } catch (const std::exception& e) {
        *error = e.what();
      }
    };
    run(body(std::move(make), &error));
    // An io_context that has run out of work stays stopped, and later runs would return at once.
    // Restarting it here lets the table tests call `attempt` once per case on the same loop.
    io_.restart();
    return error;
  }
};

TEST_F(MusicAndSpeech, MusicRequestsFollowTheMode) {
  struct Case {
    std::string name;
    MusicRequest request;
    std::string model;
    // Compared as a whole object, so a field that should have been left out fails the case just as
    // a missing one does.
    json::Object expected_extra;  // fields besides model, prompt, output_format, audio_setting
  };
  auto req = [](std::optional<std::string> lyrics, bool optimizer, bool instrumental) {
    MusicRequest r;
    // The blanks around the prompt are deliberate: the request must carry "upbeat synthwave"
    // without them.
    r.prompt = " upbeat synthwave ";
    r.lyrics = std::move(lyrics);
    r.lyrics_optimizer = optimizer;
    r.is_instrumental = instrumental;
    return r;
  };
  // The first case passes lyrics together with the instrumental flag and expects no lyrics field
  // at all. In the second, lyrics of two blanks count as none, so only the optimizer flag is sent.
  // The third expects trimmed lyrics and an explicit false for the optimizer.
  std::vector<Case> cases{
      {"instrumental drops lyrics", req("words", false, true), "", {{"is_instrumental", true}}},
      {"auto lyrics", req("  ", true, false), "", {{"lyrics_optimizer", true}}},
      {"own lyrics",
       req(" [verse] hi ", false, false),
       "music-2.6-live",
       {{"lyrics", "[verse] hi"}, {"lyrics_optimizer", false}}},
  };
  for (const Case& c : cases) {
    auto generate = [this, c]() -> async::Awaitable<void> {
      MusicGenerationService service(capability("minimax", c.model), service_context());
      GeneratedMusicResult result = co_await service.generate(c.request);
      EXPECT_EQ(result.data, fake_.audio());
      EXPECT_EQ(result.mime_type, "audio/mpeg");
      EXPECT_TRUE(result.filename.starts_with("generated-music-"));
    };
    EXPECT_EQ(attempt(generate), "") << c.name;
    // The fake still holds the requests of earlier cases, so the last one belongs to this case.
    // `auto` makes a copy, which keeps the object valid after the list of requests is gone.
    auto sent = fake_.requests("/v1/music_generation").back().body.as_object();
    EXPECT_EQ(sent.at("prompt"), "upbeat synthwave") << c.name;
    // A configuration with an empty model falls back to "music-2.6"; a configured one is sent
    // unchanged.
    EXPECT_EQ(sent.at("model"), json::Value(c.model.empty() ? "music-2.6" : c.model)) << c.name;
    json::Object rest = sent;
    for (const char* k : {"model", "prompt", "output_format", "audio_setting"}) rest.erase(k);
    EXPECT_EQ(rest, c.expected_extra) << c.name << ": " << json::dump(sent);
  }
  expect_well_formed();
}

// A reference recording turns one `generate` call into two requests: the preprocess call takes the
// audio, and the generation call refers to its result.
TEST_F(MusicAndSpeech, CoverPreprocessesThenGeneratesWithTheCoverModel) {
  std::string recording = util::base64_encode(testing::tiny_mp3(2));
  auto generate = [this, recording]() -> async::Awaitable<void> {
    auto cap = capability("minimax", "music-2.6-free");
    // The base address here already ends in the generation endpoint. The checks below still find
    // one request at each of the two paths, so the client must neither append the endpoint twice
    // nor send the preprocess call to the wrong place.
    cap.api_base = fake_.base_url() + "/v1/music_generation";
    MusicGenerationService service(cap, service_context());
    MusicRequest r;
    r.prompt = "jazz ballad, smoky bar";
    // Given as a data URL; the service must receive only the base64 part after the comma.
    r.reference_audio_base64 = "data:audio/mpeg;base64," + recording;
    GeneratedMusicResult result = co_await service.generate(r);
    // The configured "music-2.6-free" is not used for a cover: its free counterpart
    // "music-cover-free" replaces it, in the preprocess request as well.
    EXPECT_EQ(result.model, "music-cover-free");
  };
  EXPECT_EQ(attempt(generate), "");
  expect_well_formed();
  auto pre = fake_.requests("/v1/music_cover_preprocess");
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(pre[0].body.at("audio_base64"), json::Value(recording));
  EXPECT_EQ(pre[0].body.at("model"), "music-cover-free");
  auto gen = fake_.requests("/v1/music_generation");
  ASSERT_EQ(gen.size(), 1u);
  // The caller supplied neither an id nor lyrics, so both values can only have come from the
  // preprocess reply.
  EXPECT_EQ(gen[0].body.at("cover_feature_id"), "cover-feature-1");
  EXPECT_EQ(gen[0].body.at("lyrics"), "[verse]\nla la la, the fake sings");
}

TEST_F(MusicAndSpeech, MusicRefusals) {
  struct Case {
    MusicRequest request;
    std::string error;
    // Set for the one case whose input passes the local checks and is refused because of what the
    // service answers.
    bool preprocess_lyrics_short = false;
  };
  auto cover = [](std::string prompt, std::string audio) {
    MusicRequest r;
    r.prompt = std::move(prompt);
    r.reference_audio_base64 = std::move(audio);
    return r;
  };
  // Each row gets past the checks of the rows before it: a blank prompt, then one of 5 characters
  // where 10 are needed, then a long enough prompt with a character outside the base64 alphabet,
  // and last an input that is valid throughout.
  std::vector<Case> cases{
      {cover("   ", "AAAA"), "Prompt cannot be empty"},
      {cover("short", "AAAA"),
       "Reference-audio generation requires a style prompt of at least 10 characters"},
      {cover("long enough prompt", "AA*A"), "Reference audio must be valid base64"},
      {cover("long enough prompt", "AAAA"),
       "MiniMax music cover preprocess returned no usable lyrics", true},
  };
  for (const Case& c : cases) {
    if (c.preprocess_lyrics_short)
      fake_.set_override("/v1/music_cover_preprocess", [](const RecordedRequest&) {
        // The reply is a 200 with a feature id, so the short lyrics "la la" are the only reason
        // left to refuse it.
        return std::optional<testing::FakeCreativeServer::Reply>(
            {200, R"({"cover_feature_id": "cf", "formatted_lyrics": "la la"})"});
      });
    auto generate = [this, c]() -> async::Awaitable<void> {
      MusicGenerationService service(capability("minimax"), service_context());
      co_await service.generate(c.request);
    };
    EXPECT_EQ(attempt(generate), c.error);
  }
  // The count covers all paths: three refusals sent nothing, and the fourth made its preprocess
  // call and stopped before generation.
  EXPECT_EQ(fake_.requests().size(), 1u) << "only the last case reached the service";
  EXPECT_TRUE(fake_.requests("/v1/music_generation").empty());
}

TEST_F(MusicAndSpeech, SpeechClampsAndChecksEmotionsByModel) {
  struct Case {
    SpeechRequest request;
    std::string error;
  };
  // Speed, volume and pitch are out of range in every case. They must be clamped and not refused,
  // since the last case is expected to succeed with them.
  auto speech = [](std::string text, std::optional<std::string> model,
                   std::optional<std::string> emotion) {
    SpeechRequest r;
    r.text = std::move(text);
    r.voice_id = "female-shaonv";
    r.model = std::move(model);
    r.emotion = std::move(emotion);
    r.speed = 3;
    r.volume = 0;
    r.pitch = -20;
    return r;
  };
  // The two long texts sit on either side of the limit: 10001 characters are refused, 10000 pass.
  // "Whisper" is refused for one model and accepted for another, and the error repeats the
  // caller's spelling.
  std::vector<Case> cases{
      {speech("hi", "speech-2.8-turbo", "Whisper"),
       "Model speech-2.8-turbo does not support emotion: Whisper"},
      {speech("hi", std::nullopt, "grumpy"), "Unsupported emotion: grumpy"},
      {speech(std::string(10001, 'a'), std::nullopt, std::nullopt),
       "Text exceeds the 10000-character limit"},
      {speech("  ", std::nullopt, std::nullopt), "Text cannot be empty"},
      {speech(std::string(10000, 'a'), "speech-02-hd", "Whisper"), ""},
  };
  for (const Case& c : cases) {
    auto synth = [this, c]() -> async::Awaitable<void> {
      TtsService service(capability("minimax"), service_context());
      GeneratedSpeechResult result = co_await service.synthesize(c.request);
      // Reached only by the last case, because the others throw out of `synthesize`; hence the
      // fixed 10000, the length of that text.
      EXPECT_EQ(result.usage_characters, 10000);
    };
    EXPECT_EQ(attempt(synth), c.error);
  }
  expect_well_formed();
  auto sent = fake_.requests("/v1/t2a_v2");
  // Five cases but one request: the four refusals happened before anything was sent.
  ASSERT_EQ(sent.size(), 1u);
  const json::Value& voice = sent[0].body.at("voice_setting");
  // Clamping moves each value to the nearest bound: 3 becomes 2.0, 0 becomes 0.01 and -20 becomes
  // -12. The emotion goes out in lower case although it was given as "Whisper".
  EXPECT_EQ(voice.at("speed"), 2.0);
  EXPECT_EQ(voice.at("vol"), 0.01);
  EXPECT_EQ(voice.at("pitch"), -12);
  EXPECT_EQ(voice.at("emotion"), "whisper");
  EXPECT_EQ(sent[0].body.at("model"), "speech-02-hd");
}

TEST_F(MusicAndSpeech, UploadSendsAMultipartFormAndCloneIdsFollowTheRule) {
  auto upload = [this]() -> async::Awaitable<void> {
    VoiceCloneService service(capability("minimax"), service_context());
    std::string bytes = testing::tiny_mp3(3);
    UploadedCloneAudio up = co_await service.upload_audio(bytes, " me.mp3 ", "audio/mpeg");
    EXPECT_EQ(up.file_id, 987654321);
    EXPECT_EQ(up.filename, "me.mp3");
    EXPECT_EQ(up.bytes, static_cast<long long>(bytes.size()));
    EXPECT_EQ(up.created_at, 1700000000);
  };
  EXPECT_EQ(attempt(upload), "");
  expect_well_formed();
  auto sent = fake_.requests("/v1/files/upload");
  ASSERT_EQ(sent.size(), 1u);
  // The recording appears byte for byte in the raw body, so it is sent as binary and not as base64
  // or hex.
  EXPECT_NE(sent[0].body_text.find(testing::tiny_mp3(3)), std::string::npos);

  struct Case {
    std::optional<std::string> voice_id;
    std::string error;
  };
  // "abc" is too short, while "1abcdefghij" has a valid length and fails only on its leading
  // digit. Without an id the service makes one up that starts with "clone_".
  for (const Case& c : std::vector<Case>{
           {"abc",
            "voice_id must start with a letter and be 8-256 characters long; only letters, "
            "digits, '-' and '_' are allowed"},
           {"1abcdefghij",
            "voice_id must start with a letter and be 8-256 characters long; only "
            "letters, digits, '-' and '_' are allowed"},
           {"Voice_0001", ""},
           {std::nullopt, ""}}) {
    auto clone = [this, c]() -> async::Awaitable<void> {
      VoiceCloneService service(capability("minimax"), service_context());
      ClonedVoiceResult r =
          co_await service.clone_voice(42, c.voice_id, std::nullopt, false, true, std::nullopt);
      if (c.voice_id)
        EXPECT_EQ(r.voice_id, *c.voice_id);
      else
        EXPECT_TRUE(r.voice_id.starts_with("clone_")) << r.voice_id;
      EXPECT_FALSE(r.demo_audio_url.has_value()) << "no preview, no demo";
    };
    EXPECT_EQ(attempt(clone), c.error) << c.voice_id.value_or("(generated)");
  }
  expect_well_formed();
  // Only the valid id and the generated one got as far as a request.
  EXPECT_EQ(fake_.requests("/v1/voice_clone").size(), 2u);
}

// The reader takes a JSON reply in arbitrary pieces, decodes the hex of the "audio" member on the
// side and leaves an empty string in its place in the parsed reply.
TEST(AudioReply, DecodesTheAudioWhateverThePiecesAndKeepsTheRest) {
  std::string audio = testing::tiny_mp3(2);
  json::Object doc{{"data", json::Object{{"audio", util::hex_encode(audio)}, {"duration", 52}}},
                   {"extra_info", json::Object{{"usage_characters", "123"}}},
                   {"trace_id", "t-1"},
                   {"base_resp", json::Object{{"status_code", 0}}}};
  std::string text = json::dump(doc);
  // Pieces of one byte cut at every possible point, including between the two digits of a hex
  // pair; the last size feeds everything at once.
  for (size_t piece : {size_t{1}, size_t{7}, text.size()}) {
    AudioReplyReader reader("audio");
    for (size_t i = 0; i < text.size(); i += piece)
      ASSERT_TRUE(reader.feed(std::string_view(text).substr(i, piece))) << reader.error();
    ASSERT_TRUE(reader.finish()) << reader.error();
    EXPECT_EQ(reader.take_audio(), audio) << piece;
    EXPECT_EQ(reader.reply().at("data").at("audio"), "");
    EXPECT_EQ(reader.reply().at("data").at("duration"), 52);
    EXPECT_EQ(reader.reply().at("trace_id"), "t-1");
    EXPECT_EQ(integer_or_digits(json::find(reader.reply().at("extra_info"), "usage_characters")),
              123);
  }
  AudioReplyReader odd("audio");
  // A bad reply may be refused by `feed` or only by `finish`, so these checks accept either. The
  // truncated one has complete audio but lacks its closing brace.
  EXPECT_FALSE(odd.feed(R"({"audio": "abc"})") && odd.finish()) << "an odd number of digits";
  AudioReplyReader bad("audio");
  EXPECT_FALSE(bad.feed(R"({"audio": "zz"})") && bad.finish());
  AudioReplyReader truncated("audio");
  EXPECT_FALSE(truncated.feed(R"({"audio": "00")") && truncated.finish());
  // Data after a complete reply is refused however the bytes were cut (found by fuzzing: "0"
  // followed by "8" was refused in pieces but taken whole).
  for (std::string trailing : {std::string("08888888"), std::string(R"({"audio": ""} {})")}) {
    for (size_t piece : {size_t{1}, size_t{3}, trailing.size()}) {
      AudioReplyReader reader("audio");
      // Feeding stops at the first refusal, and `finish` is then not called.
      bool ok = true;
      for (size_t i = 0; ok && i < trailing.size(); i += piece)
        ok = reader.feed(std::string_view(trailing).substr(i, piece));
      EXPECT_FALSE(ok && reader.finish()) << trailing << " in pieces of " << piece;
    }
  }
  // A number with more digits than a double holds reads the same cut anywhere (found by
  // fuzzing: cut in pieces of 3 it read one unit in the last place off).
  std::string long_number = R"({"data": [44.1444444444444444444, 2.5, true]})";
  // The ordinary parser, given the whole text, supplies the reference value; no expected digits
  // are written down here.
  json::Value expected = json::parse(long_number);
  for (size_t piece : {size_t{1}, size_t{3}, long_number.size()}) {
    AudioReplyReader reader("audio");
    for (size_t i = 0; i < long_number.size(); i += piece)
      ASSERT_TRUE(reader.feed(std::string_view(long_number).substr(i, piece)));
    ASSERT_TRUE(reader.finish()) << reader.error();
    EXPECT_EQ(json::dump(reader.reply()), json::dump(expected)) << "pieces of " << piece;
  }
  // A repeated member replaces the earlier one, as in the parsed document, instead of joining
  // its audio to the next (found by fuzzing: {"audio":"00","audio":""} gave one byte).
  struct Repeated {
    std::string text;
    std::string audio;
  };
  // The hex pairs 41, 42 and 43 decode to A, B and C. A later value of any type discards the
  // earlier audio: the number 7 leaves none, and replacing "data" by 1 drops the A nested in it
  // before the outer member supplies C.
  for (const Repeated& row : std::vector<Repeated>{
           {R"({"audio": "00", "audio": ""})", ""},
           {R"({"audio": "0", "audio": "41"})", "A"},  // a half byte does not carry over
           {R"({"audio": "4142", "audio": 7})", ""},
           {R"({"data": {"audio": "41"}, "data": {"audio": "42"}})", "B"},
           {R"({"data": {"audio": "41"}, "data": 1, "audio": "43"})", "C"},
           {R"({"data": {"audio": "41", "audio": "4243"}})", "BC"},
       }) {
    for (size_t piece : {size_t{1}, size_t{3}, row.text.size()}) {
      AudioReplyReader reader("audio");
      for (size_t i = 0; i < row.text.size(); i += piece)
        ASSERT_TRUE(reader.feed(std::string_view(row.text).substr(i, piece))) << row.text;
      ASSERT_TRUE(reader.finish()) << row.text << ": " << reader.error();
      EXPECT_EQ(reader.take_audio(), row.audio) << row.text << " in pieces of " << piece;
    }
  }
  json::Value twelve_a("12a");
  EXPECT_FALSE(integer_or_digits(&twelve_a).has_value());
}

TEST(AudioReply, WritesTheAudioToAFileAndDropsTheMemberNotTaken) {
  testing::TempHome home{"audio-reply"};
  records::AttachmentStore store(home.workspace());
  // The two recordings differ in length, so the size check below tells which member was handed
  // over.
  std::string nested = testing::tiny_mp3(40);
  std::string top = testing::tiny_mp3(3);
  json::Object doc{{"audio", util::hex_encode(top)},
                   {"data", json::Object{{"audio", util::hex_encode(nested)}}},
                   {"trace_id", "t-2"}};
  std::string text = json::dump(doc);
  for (size_t piece : {size_t{5}, size_t{4096}, text.size()}) {
    int opened = 0;
    // The reader calls this function to open a file for each audio member it meets. `opened` is
    // captured by reference and declared before the reader, so it outlives it.
    AudioReplyReader reader("audio", [&store, &opened] {
      ++opened;
      return store.begin_generated("creative:music", "song-" + std::to_string(opened) + ".mp3");
    });
    for (size_t i = 0; i < text.size(); i += piece)
      ASSERT_TRUE(reader.feed(std::string_view(text).substr(i, piece))) << reader.error();
    ASSERT_TRUE(reader.finish()) << reader.error();
    EXPECT_EQ(opened, 2) << "one file per audio member";
    EXPECT_EQ(reader.take_audio(), "") << "nothing is kept in memory";
    // Both members were decoded to files, but the one handed over is the recording nested under
    // "data".
    std::optional<records::AttachmentWriter> file = reader.take_file();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->size(), static_cast<std::int64_t>(nested.size()));
    EXPECT_EQ(util::sniff_media_type(file->head()), "audio/mpeg");
    // Committing yields a reference whose id the store can resolve; reading the file back through
    // it proves the content survived the cuts.
    json::Object ref = file->commit(std::string("audio/mpeg"));
    records::AttachmentRecord r = store.resolve(json::get_string(ref, "id"));
    EXPECT_EQ(util::read_file(r.storage_path), nested) << piece;
    EXPECT_EQ(reader.reply().at("trace_id"), "t-2");
    // The member not taken goes with the reader; only the committed file stays.
    reader = AudioReplyReader("audio");
    // Counted only after the reader was replaced, since its uncommitted file goes away with it.
    // The store is shared by all three passes, so the files are compared with its records and not
    // with a fixed number; attachments.json is left out of the count.
    size_t files = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(store.uploads_root()))
      files += e.is_regular_file() && e.path().filename() != "attachments.json";
    EXPECT_EQ(files, store.list_records().size()) << piece;
  }
}

}  // namespace
}  // namespace corvane::creative
