// deliver_attachment and generate_image on a real attachment store and the fake image service:
// what each stores, where it may read, and which turn gets what.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "corvane/agent/attachment_registrar.hpp"
#include "corvane/creative/image_tool.hpp"
#include "corvane/tools/deliver_attachment.hpp"
#include "corvane/tools/registry.hpp"
#include "corvane/util/fs.hpp"
#include "creative/creative_fixture.hpp"
#include "support/media_samples.hpp"

namespace corvane::creative {
namespace {

namespace fs = std::filesystem;
using testing::CreativeFixture;

// Calls the two tools through a real registry and checks the text they return, the records in the
// attachment store and the deliveries noted on the turn. A test first calls register_tools(), then
// makes a context with turn() and passes it to call(), which runs the tool on the fixture's event
// loop until it ends. The tools hand their output to sink_, which writes into store_, so a
// delivered id can be looked up there. Copies of a context share their records, which is how a
// test sees deliveries made through a copy.
class AttachmentTools : public CreativeFixture {
 protected:
  void SetUp() override {
    CreativeFixture::SetUp();
    // The base SetUp() has already started the fake service, whose address capability() needs
    // later. The sink is made over store_, so both have to exist before register_tools() runs.
    store_ = std::make_shared<records::AttachmentStore>(home_.workspace());
    sink_ = agent::make_attachment_registrar(store_);
  }

  // Tools as the engine registers them; `restricted`: the workspace restriction is on.
  void register_tools(bool restricted, std::string image_provider = "openai") {
    // Left empty when the restriction is off, which lets a tool read a path such as outside.txt in
    // the home directory.
    std::optional<fs::path> allowed;
    if (restricted) allowed = home_.workspace();
    // Places allowed in addition to the workspace: the store's own files and the media directory.
    // The reference image test depends on the second one.
    std::vector<fs::path> extra{sink_->root(), home_.root() / "media"};
    // This tool gets no service_context(), so the fixture's exemption for the fake's loopback port
    // does not reach it. The refusal of a loopback address below depends on that.
    registry_.register_tool(
        std::make_shared<tools::DeliverAttachmentTool>(sink_, home_.workspace(), allowed, extra));
    registry_.register_tool(std::make_shared<GenerateImageTool>(
        capability(image_provider), service_context(), sink_, home_.workspace(), allowed, extra));
  }

  // The message id is the same for every turn; tests tell turns apart by channel, chat id and
  // records.
  static tools::ToolContext turn(std::string channel, std::string chat_id,
                                 json::Object metadata = {}) {
    tools::ToolContext ctx;
    ctx.channel = channel;
    ctx.chat_id = chat_id;
    ctx.message_id = "msg-1";
    ctx.metadata = std::move(metadata);
    return ctx;
  }

  std::string call(std::string name, json::Object args, tools::ToolContext ctx) {
    std::string out;
    // The lambda captures nothing and takes its inputs as parameters, so the coroutine keeps its
    // own copies. Only the result goes out through a pointer, which stays valid because run()
    // blocks until the coroutine is done.
    auto body = [](tools::ToolRegistry* r, std::string name, json::Object args,
                   tools::ToolContext ctx, std::string* out) -> async::Awaitable<void> {
      *out = co_await r->execute(std::move(name), json::Value(std::move(args)), std::move(ctx));
    };
    run(body(&registry_, std::move(name), std::move(args), std::move(ctx), &out));
    // An io_context that ran out of work stays stopped. Without the restart, a second call() in
    // the same test would return without running its tool.
    io_.restart();
    return out;
  }

  std::shared_ptr<records::AttachmentStore> store_;
  std::shared_ptr<tools::AttachmentSink> sink_;
  tools::ToolRegistry registry_;
};

TEST_F(AttachmentTools, DeliverAttachmentStoresWhatTheWebTurnHandsOver) {
  register_tools(true);
  util::write_file_atomic(home_.workspace() / "report.md", "# Report\n");
  auto web = turn("web", "web:0123456789ab");

  EXPECT_EQ(call("deliver_attachment", {{"source_type", "local_file"}, {"path", "report.md"}}, web),
            "Prepared attachment report.md.");
  // Empty content is a valid value and gives a file of zero bytes. Leaving content out altogether
  // is refused, as the next test shows.
  EXPECT_EQ(
      call("deliver_attachment",
           {{"source_type", "inline_content"}, {"filename", "empty.txt"}, {"content", ""}}, web),
      "Prepared attachment empty.txt.");
  // Both calls received copies of web, yet the two deliveries are visible here, in the order of
  // the calls.
  ASSERT_EQ(web.records->delivered_files.size(), 2u);
  auto first = store_->get_record(json::get_string(web.records->delivered_files[0], "id"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->session_id, "web:0123456789ab");
  EXPECT_EQ(first->message_id, "msg-1");
  EXPECT_EQ(util::read_file(first->storage_path), "# Report\n");
  auto second = store_->get_record(json::get_string(web.records->delivered_files[1], "id"));
  ASSERT_TRUE(second);
  EXPECT_EQ(util::read_file(second->storage_path), "");
}

TEST_F(AttachmentTools, DeliverAttachmentRefusals) {
  register_tools(true);
  struct Case {
    std::string channel;
    json::Object args;
    std::string expected;  // start of the result
  };
  // Placeholder words count as missing values whatever their case and surrounding blanks: "null",
  // " None " and "NULL" are all refused. When several parameters are wrong, the messages are
  // joined with a semicolon, as in the case that has the filename "none" and no content.
  std::vector<Case> cases{
      {"telegram",
       {{"source_type", "inline_content"}, {"filename", "a.txt"}, {"content", "x"}},
       "Error: deliver_attachment is only available in the current web chat."},
      {"web",
       {{"source_type", "local_file"}, {"path", "null"}},
       "Error: Invalid parameters for tool 'deliver_attachment': local_file requires non-empty "
       "path\n\n[Analyze"},
      {"web",
       {{"source_type", "remote_url"}, {"url", " None "}},
       "Error: Invalid parameters for tool 'deliver_attachment': remote_url requires non-empty "
       "url"},
      {"web",
       {{"source_type", "inline_content"}, {"filename", "x.txt"}, {"content", "NULL"}},
       "Error: Invalid parameters for tool 'deliver_attachment': inline_content requires real "
       "content"},
      {"web",
       {{"source_type", "inline_content"}, {"filename", "none"}},
       "Error: Invalid parameters for tool 'deliver_attachment': inline_content requires a real "
       "filename; inline_content requires content"},
      {"web",
       {{"source_type", "local_file"}, {"path", "/etc/passwd"}},
       "Error: Path /etc/passwd is outside allowed directory"},
      {"web",
       {{"source_type", "local_file"}, {"path", "../../etc/passwd"}},
       "Error: Path ../../etc/passwd is outside allowed directory"},
      {"web",
       {{"source_type", "local_file"}, {"path", "missing.txt"}},
       "Error executing deliver_attachment: Attachment file not found"},
      // Remote addresses go through the network guard: loopback is refused.
      {"web",
       {{"source_type", "remote_url"}, {"url", fake_.base_url() + "/media/demo.mp3"}},
       "Error executing deliver_attachment:"},
  };
  for (const Case& c : cases) {
    std::string result = call("deliver_attachment", c.args, turn(c.channel, "web:0123456789ab"));
    // Only the beginning is compared, because some results go on with further text, such as the
    // "[Analyze" part after a parameter error.
    EXPECT_TRUE(result.starts_with(c.expected)) << json::dump(c.args) << "\n" << result;
  }
  // A refusal must leave nothing behind: no record in the store, and no request at the fake
  // service from the loopback case.
  EXPECT_TRUE(store_->list_records().empty());
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(AttachmentTools, WithoutTheRestrictionLocalFilesOutsideTheWorkspaceMayBeDelivered) {
  register_tools(false);
  util::write_file_atomic(home_.root() / "outside.txt", "elsewhere");
  auto web = turn("web", "web:0123456789ab");
  std::string path = (home_.root() / "outside.txt").string();
  EXPECT_EQ(call("deliver_attachment", {{"source_type", "local_file"}, {"path", path}}, web),
            "Prepared attachment outside.txt.");
}

TEST_F(AttachmentTools, GenerateImageAttachesToTheWebReplyAndReportsThePathElsewhere) {
  register_tools(true);
  auto web = turn("web", "web:0123456789ab");
  // In a web chat the result tells the model that the picture is attached already and gives no
  // path to embed.
  EXPECT_EQ(call("generate_image", {{"prompt", "a lighthouse"}}, web),
            "Image generated and attached to this reply. Do NOT embed it via markdown — the chat "
            "UI shows the attachment automatically.");
  ASSERT_EQ(web.records->delivered_images.size(), 1u);
  // Images and files are kept in separate lists, so a generated picture must not turn up among the
  // files as well.
  EXPECT_TRUE(web.records->delivered_files.empty());
  auto record = store_->get_record(json::get_string(web.records->delivered_images[0], "id"));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->is_image);
  EXPECT_EQ(record->mime_type, "image/png");
  EXPECT_EQ(util::read_file(record->storage_path), fake_.image());

  auto tg = turn("telegram", "42");
  // For another channel the result is the path of the stored file. The picture is still recorded
  // on the turn, which is where the expected path is taken from.
  std::string result = call("generate_image", {{"prompt", "a boat"}}, tg);
  ASSERT_EQ(tg.records->delivered_images.size(), 1u);
  auto stored = store_->get_record(json::get_string(tg.records->delivered_images[0], "id"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(result, "Generated image saved to " + stored->storage_path + ".");

  // A turn with an empty chat id has no conversation to attach to, so the tool answers with an
  // error.
  auto nowhere = turn("cli", "");
  EXPECT_TRUE(call("generate_image", {{"prompt", "x"}}, nowhere)
                  .starts_with("Error: generate_image is not available without an active "
                               "conversation context."));
  expect_well_formed();
}

TEST_F(AttachmentTools, ReferenceImagesFollowTheIntentAndThePathRule) {
  // With this provider the request goes to /v1/image_generation and carries references in
  // subject_reference, the field inspected at the end.
  register_tools(true, "minimax");
  // A picture a chat platform downloaded: outside the workspace, in the media directory.
  fs::path upload = home_.root() / "media" / "telegram" / "cat.png";
  fs::create_directories(upload.parent_path());
  util::write_file_atomic(upload, testing::tiny_png(1, 1, 0x00ff00));
  // One picture and one plain file: only the entry marked is_image may become a reference. The
  // text file is never created, so it exists only as metadata.
  json::Array attachments{
      json::Object{{"path", upload.string()}, {"is_image", true}},
      json::Object{{"path", (home_.workspace() / "notes.txt").string()}, {"is_image", false}}};
  json::Object metadata{{"attachments", attachments}};

  // The intent phrase picks up the message's image attachments...
  call("generate_image", {{"prompt", "参考这张图 画一只狗"}}, turn("web", "web:a", metadata));
  // ... an explicit empty list uses none, a prompt without intent none either.
  call("generate_image",
       {{"prompt", "Based on THE image, a dog"}, {"reference_image_paths", json::Array{}}},
       turn("web", "web:a", metadata));
  // The same attachments are on the message, but the prompt does not refer to a picture.
  call("generate_image", {{"prompt", "a dog"}}, turn("web", "web:a", metadata));
  // A reference outside the allowed places is refused before anything is sent.
  std::string refused = call(
      "generate_image",
      {{"prompt", "a dog"}, {"reference_image_paths", json::Array{json::Value("/etc/passwd")}}},
      turn("web", "web:a"));
  EXPECT_TRUE(refused.starts_with("Error generating image: reference image refused")) << refused;

  expect_well_formed();
  auto sent = fake_.requests("/v1/image_generation");
  // Four calls, three requests: the refused reference stopped the last call before it reached the
  // service.
  ASSERT_EQ(sent.size(), 3u);
  const json::Array& refs = sent[0].body.at("subject_reference").as_array();
  // The message had two attachments, so a single reference shows that the one that is no image was
  // left out.
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].at("type"), "character");
  // An explicit empty list still puts an empty array into the request, while the call without
  // intent leaves the field out. The two cases are told apart by at() and find().
  EXPECT_TRUE(sent[1].body.at("subject_reference").as_array().empty());
  EXPECT_EQ(json::find(sent[2].body, "subject_reference"), nullptr);
}

TEST_F(AttachmentTools, ConcurrentTurnsKeepTheirOwnDeliveries) {
  register_tools(true);
  auto a = turn("web", "web:aaaaaaaaaaaa");
  auto b = turn("web", "web:bbbbbbbbbbbb");
  auto body = [](tools::ToolRegistry* r, tools::ToolContext a,
                 tools::ToolContext b) -> async::Awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Arguments and tool names are locals of the coroutine, so they live until both tools have
    // finished.
    json::Value image_args = json::Object{{"prompt", "sun"}};
    json::Value file_args =
        json::Object{{"source_type", "inline_content"}, {"filename", "b.txt"}, {"content", "b"}};
    std::string image_tool = "generate_image";
    std::string file_tool = "deliver_attachment";
    auto first = r->execute(image_tool, image_args, a);
    auto second = r->execute(file_tool, file_args, b);
    // Neither tool starts before this line. The && operator runs both on the same loop and resumes
    // when both are done, so their steps can interleave while the registry and the sink are
    // shared.
    co_await (std::move(first) && std::move(second));
  };
  run(body(&registry_, a, b));
  // Checked in both directions: the picture belongs to a only and the file to b only. A sink that
  // kept one current turn for all calls could mix them up.
  ASSERT_EQ(a.records->delivered_images.size(), 1u);
  EXPECT_TRUE(a.records->delivered_files.empty());
  EXPECT_TRUE(b.records->delivered_images.empty());
  ASSERT_EQ(b.records->delivered_files.size(), 1u);
  EXPECT_EQ(store_->get_record(json::get_string(a.records->delivered_images[0], "id"))->session_id,
            "web:aaaaaaaaaaaa");
}

}  // namespace
}  // namespace corvane::creative
