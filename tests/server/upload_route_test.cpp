// POST /api/chat/upload on a real socket: multipart bodies streamed to disk, the limits checked
// while bytes arrive, and nothing left behind by a refused or broken upload.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "corvane/agent/session_manager.hpp"
#include "corvane/records/attachment_store.hpp"
#include "corvane/security/paths.hpp"
#include "corvane/server/app.hpp"
#include "corvane/server/connection_manager.hpp"
#include "corvane/server/web_channel.hpp"
#include "corvane/util/fs.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::RawClient;
using testing::RawResponse;
using namespace std::chrono_literals;

// On the wire each delimiter is this string with two more dashes in front, and the closing one has
// two dashes behind it as well. Content must not contain that delimiter, because multipart()
// copies it in as it is.
constexpr const char* kBoundary = "----form7MA4YWxkTrZu0gW";

// A part with a filename is sent as a file; without one it is a plain field such as session_id. An
// empty content_type leaves the header line out, so the server has to find the type some other
// way.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
  std::string content_type;
};

std::string multipart(const std::vector<Part>& parts) {
  std::string out;
  for (const Part& p : parts) {
    // Names and filenames go between the quotes unescaped, which lets a test send "../../../x.txt"
    // untouched. A quote or line break in one would break the header.
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name +
           "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"";
    out += "\r\n";
    if (!p.content_type.empty()) out += "Content-Type: " + p.content_type + "\r\n";
    // The blank line ends the part's headers. The line break after the content belongs to the next
    // delimiter and not to the file, so "hello upload" counts as 12 bytes, not 14.
    out += "\r\n" + p.content + "\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

// Every regular file under `dir` other than the attachment index.
std::vector<fs::path> stored_files(const fs::path& dir) {
  std::vector<fs::path> out;
  // The recursive iterator throws on a directory that does not exist, so an absent directory is
  // counted as holding no files.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != "attachments.json") out.push_back(e.path());
  return out;
}

// Each test gets its own home, app and HTTP server. The server and the test's client share io_,
// which is driven here through run() and TearDown(), so a request has to be awaited inside run();
// a blocking client would stall the server it is waiting for. Checks on the disk, the audit log
// and the attachment index follow once run() has returned.
class UploadRouteTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(home_.config_path().parent_path());
    // These limits are what the refusal tests count on: 1 MB for a file, 3 MB in total. The stream
    // is a temporary that closes at the semicolon, so the file is complete before create_app()
    // runs.
    std::ofstream(home_.config_path())
        << R"({"tools": {"uploads": {"maxFileMb": 1, "maxTotalMb": 3}}})";
    AppOptions options;
    options.find_ui = false;
    sessions_ = std::make_shared<agent::SessionManager>(home_.workspace());
    app_ = create_app(bus_, sessions_, home_.workspace(), connections_, web_, options);
    // The router is moved out of the app, while app_ itself stays for chat_service() and
    // startup(). Port 0 asks for a free port, so the real number is known only after start(), and
    // set_port() has to come last.
    server_ = std::make_unique<net::HttpServer>(io_.get_executor(), std::move(app_->router()),
                                                app_->server_options(0));
    server_->start();
    app_->set_port(server_->port());
  }

  // stop() is a coroutine, so io_ must run until it finishes. That happens here, while the app,
  // the bus and io_ itself still exist.
  void TearDown() override { async::run_until_complete(io_, server_->stop()); }

  void run(async::Awaitable<void> body) { testing::run_test(io_, std::move(body)); }

  fs::path uploads() const { return home_.workspace() / "uploads" / "web"; }

  // One upload with the form's content type; the answer.
  static async::Awaitable<RawResponse> post(uint16_t port, std::string body,
                                            std::string content_type) {
    // The helper is static so that the tests' captureless lambdas can call it with just a port.
    // Each call opens its own connection, so a refusal that closes the socket does not disturb the
    // next request.
    RawClient client = co_await RawClient::connect(port);
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", content_type}};
    RawResponse res = co_await client.request("POST", "/api/chat/upload", body, headers);
    co_return res;
  }

  // The order of these members matters: they are destroyed in reverse, the server first, then the
  // app, and the bus, io_ and the home after them. web_ is built from bus_ and must follow it.
  testing::TempHome home_{"upload"};
  asio::io_context io_;
  bus::MessageBus bus_;
  WebChannel web_{bus_};
  ConnectionManager connections_;
  std::shared_ptr<agent::SessionManager> sessions_;
  std::unique_ptr<App> app_;
  std::unique_ptr<net::HttpServer> server_;
};

TEST_F(UploadRouteTest, StoresEachFileAndAnswersItsAttachmentObject) {
  // The length 13 is given because the literal holds a NUL that would otherwise end the string.
  // Its last four bytes are a line break and two dashes, which is how a delimiter begins, so the
  // parser has to recognise a false start and keep those bytes as content.
  std::string binary("\x89PNG\r\n\x1a\n\0\r\n--", 13);
  binary += std::string(3000, '\xff');
  std::string body = multipart({{"session_id", std::nullopt, "web:abc123", ""},
                                {"files", "a:b.txt", "hello upload", "text/plain"},
                                {"files", "pic.png", binary, ""}});
  std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
  // The values come in as parameters, not captures: by-value parameters are copied into the
  // coroutine's frame, while captures would live in the lambda object.
  run([](uint16_t port, std::string body, std::string type, fs::path root,
         std::string binary) -> async::Awaitable<void> {
    RawResponse res = co_await post(port, body, type);
    // The plain ASSERT macros contain a return statement, which a coroutine may not use, hence the
    // CO_ form.
    CO_ASSERT_EQ(res.status, 200);
    json::Object out = json::parse(res.body).as_object();
    EXPECT_EQ(out.at("session_id"), "web:abc123");
    const json::Array& atts = out.at("attachments").as_array();
    CO_ASSERT_EQ(atts.size(), 2u);
    const json::Object& text = atts[0].as_object();
    // The colon is replaced in the stored name and in the session's directory, web_abc123, while
    // the answer's session_id keeps it.
    EXPECT_EQ(text.at("name"), "a_b.txt");
    EXPECT_EQ(text.at("mime_type"), "text/plain");
    EXPECT_EQ(text.at("category"), "text");
    EXPECT_EQ(text.at("is_image"), false);
    EXPECT_EQ(text.at("size"), 12);
    EXPECT_EQ(text.at("origin"), "user_upload");
    EXPECT_EQ(text.at("preview_text"), "hello upload");
    fs::path text_path(std::string(text.at("path").as_string()));
    EXPECT_TRUE(security::path_is_within(text_path, root / "web_abc123" / "user" / "uploads"));
    EXPECT_EQ(util::read_file(text_path), "hello upload");

    const json::Object& pic = atts[1].as_object();
    EXPECT_EQ(pic.at("mime_type"), "image/png");  // guessed from the name
    EXPECT_EQ(pic.at("is_image"), true);
    // Comparing all 3013 bytes shows that the NUL, the line breaks and the 0xff run reach the disk
    // unchanged.
    EXPECT_EQ(util::read_file(std::string(pic.at("path").as_string())), binary);
  }(server_->port(), body, type, uploads(), binary));

  std::string audit = util::read_file(home_.workspace() / "logs" / "audit.jsonl");
  EXPECT_NE(audit.find("storage.upload.saved"), std::string::npos) << audit;
  EXPECT_NE(audit.find("a_b.txt"), std::string::npos);
}

TEST_F(UploadRouteTest, RefusedFormsStoreNothing) {
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    int status;
    std::string detail;  // a piece of the answer
  };
  std::string form = std::string("multipart/form-data; boundary=") + kBoundary;
  // One byte over the limit: 1,048,577 against 1,048,576.
  std::string big(1024 * 1024 + 1, 'b');
  // Two cases reuse this valid form, so what gets refused is the cut or the content type, not the
  // fields. The closing line is 29 bytes long (2 + 23 + 2 + 2); dropping the last 20 leaves 9,
  // which ends the body in the middle of the boundary.
  std::string good =
      multipart({{"session_id", std::nullopt, "web:x", ""}, {"files", "ok.txt", "fine", ""}});
  // 422 stands for a readable form that lacks a required field, 413 for a size limit, 400 for the
  // rest. In the last case small.txt is within the limit and arrives before big.bin, so refusing
  // the second file must also remove the first.
  std::vector<Case> cases = {
      {"cut before the closing boundary", good.substr(0, good.size() - 20), form, 400,
       "closing boundary"},
      {"garbage", "this is not a form", form, 400, "Malformed multipart body"},
      {"not multipart", good, "application/octet-stream", 400, "multipart/form-data"},
      {"no session id", multipart({{"files", "a.txt", "x", ""}}), form, 422, "session_id"},
      {"no files", multipart({{"session_id", std::nullopt, "web:x", ""}}), form, 422, "files"},
      {"only an empty file",
       multipart({{"session_id", std::nullopt, "web:x", ""}, {"files", "e.txt", "", ""}}), form,
       400, "No valid files uploaded"},
      {"session id that names no directory",
       multipart({{"session_id", std::nullopt, "..", ""}, {"files", "a.txt", "x", ""}}), form, 400,
       ""},
      {"second file over the per-file limit",
       multipart({{"session_id", std::nullopt, "web:x", ""},
                  {"files", "small.txt", "first", ""},
                  {"files", "big.bin", big, ""}}),
       form, 413, "big.bin 超过单文件大小限制。 当前上限为 1.0 MB。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([](uint16_t port, Case c) -> async::Awaitable<void> {
      RawResponse res = co_await post(port, c.body, c.content_type);
      EXPECT_EQ(res.status, c.status) << res.body;
      EXPECT_NE(res.body.find(c.detail), std::string::npos) << res.body;
    }(server_->port(), c));
    // The cases share one server and one store, so a file left behind by one also fails those
    // after it. The first trace reported is the one to follow.
    EXPECT_TRUE(stored_files(uploads()).empty());
    EXPECT_TRUE(app_->chat_service().attachments().list_records().empty());
  }
}

TEST_F(UploadRouteTest, SessionIdsStayInsideTheUploadsRoot) {
  std::string form = std::string("multipart/form-data; boundary=") + kBoundary;
  // Unlike the bare ".." refused above, these names are accepted and must be rewritten to stay
  // under the root. In the file name each slash becomes an underscore, which gives
  // ".._.._.._x.txt".
  std::string body = multipart({{"session_id", std::nullopt, "../../outside", ""},
                                {"files", "../../../x.txt", "contained", ""}});
  run([](uint16_t port, std::string body, std::string form) -> async::Awaitable<void> {
    RawResponse res = co_await post(port, body, form);
    EXPECT_EQ(res.status, 200) << res.body;
  }(server_->port(), body, form));
  std::vector<fs::path> files = stored_files(uploads());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(security::path_is_within(files[0], uploads()));
  EXPECT_EQ(files[0].filename(), ".._.._.._x.txt");
  EXPECT_FALSE(fs::exists(home_.root() / "outside"));
  // uploads() lies two levels below the workspace, so "../../outside" joined to it unchanged would
  // land exactly here.
  EXPECT_FALSE(fs::exists(home_.workspace() / "outside"));
}

TEST_F(UploadRouteTest, OversizeFileIsRefusedWhileTheBodyIsStillArriving) {
  // The client declares 3 MB but sends only the head and 1.2 MB of the file: the server answers
  // 413 from what it has, without waiting for (or keeping) the rest.
  std::string head =
      std::string("--") + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\nweb:big\r\n--" + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"files\"; "
      "filename=\"huge.bin\"\r\n\r\n";
  // 1,228,800 bytes of content pass the 1,048,576 limit. The declared length leaves another
  // 1,916,928 bytes that are never sent, so a server waiting for the full body would not answer.
  std::string start = head + std::string(1200 * 1024, 'z');
  size_t declared = head.size() + 3 * 1024 * 1024;
  run([](uint16_t port, std::string start, size_t declared) -> async::Awaitable<void> {
    RawClient client = co_await RawClient::connect(port);
    // The request is written by hand because its Content-Length must promise more than is sent.
    std::string request =
        "POST /api/chat/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
        "\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" + start;
    co_await client.send(request);
    RawResponse res = co_await client.read_response();
    EXPECT_EQ(res.status, 413);
    // The file name appears only inside the body, so finding it shows that the refusal came from
    // reading the part and not from the declared length.
    EXPECT_NE(res.body.find("huge.bin"), std::string::npos) << res.body;
    // On a connection kept open, the unsent rest of the body could not be told from a new request,
    // so the server has to close it.
    bool closed = co_await client.closed_within(5s);
    EXPECT_TRUE(closed);

    // A body announced larger than the whole quota is refused before any of it is read.
    RawClient second = co_await RawClient::connect(port);
    std::string head_only =
        "POST /api/chat/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
        "\r\nContent-Length: 5000000000\r\n\r\n";
    co_await second.send(head_only);
    RawResponse quota = co_await second.read_response();
    EXPECT_EQ(quota.status, 413);
    // The remaining space equals the whole quota, so the refused huge.bin no longer counts against
    // it.
    EXPECT_EQ(json::parse(quota.body).at("detail"),
              "上传空间不足。 当前总配额为 3.0 MB， 剩余可用 3.0 MB。");
  }(server_->port(), start, declared));
  EXPECT_TRUE(stored_files(uploads()).empty());
  EXPECT_TRUE(app_->chat_service().attachments().list_records().empty());
}

TEST_F(UploadRouteTest, StartupSweepRemovesStaleUploadsNoSessionRefersTo) {
  records::AttachmentStore& store = app_->chat_service().attachments();
  records::UploadPolicy policy;
  // The three uploads differ in what should decide their fate: the first gets an old file time and
  // an expired entry, the second an old file time and a session that refers to it, the third stays
  // as created.
  records::StoredUpload stale = store.create_user_upload("web:old", "old.txt", "old", "", policy);
  records::StoredUpload kept = store.create_user_upload("web:kept", "kept.txt", "kept", "", policy);
  records::StoredUpload fresh = store.create_user_upload("web:new", "new.txt", "new", "", policy);
  // last_write_time() takes the file clock's time type, so the 960 hours are subtracted from that
  // clock's now.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
  fs::last_write_time(stale.path, old_time);
  fs::last_write_time(kept.path, old_time);
  // The sweep never deletes a file the index still lists as live: the stale upload's own expiry
  // has to have passed too (as it has for an upload made 40 days ago).
  fs::path index = store.index_path();
  json::Value entries = json::parse(util::read_file(index));
  entries.as_object()[stale.record.id].as_object()["expires_at"] = "2000-01-01T00:00:00+00:00";
  // The edit goes straight into the index file, so it takes effect only when the store reads that
  // file again.
  util::write_file_atomic(index, json::dump(entries));
  auto session = sessions_->get_or_create("web:kept");
  json::Object ref{{"id", kept.record.id}, {"path", kept.path.string()}};
  session->add_message("user", json::Value("see the file"),
                       json::Object{{"attachments", json::Array{ref}}});
  // The reference must be saved before startup(), since the sweep runs there.
  sessions_->save(session);

  // SetUp() does not call startup(), which leaves the test free to prepare the files first.
  app_->startup();
  EXPECT_FALSE(fs::exists(stale.path));
  EXPECT_FALSE(fs::exists(uploads() / "web_old"));  // emptied directories go too
  EXPECT_TRUE(fs::exists(kept.path));
  EXPECT_TRUE(fs::exists(fresh.path));
  std::string audit = util::read_file(home_.workspace() / "logs" / "audit.jsonl");
  EXPECT_NE(audit.find("storage.cleanup"), std::string::npos) << audit;
  // This is a plain text match, so it depends on the log's JSON having a space after the colon.
  EXPECT_NE(audit.find(R"("forced": true)"), std::string::npos) << audit;
  // The stale upload's entry stays and now reads as expired.
  EXPECT_THROW(store.resolve(stale.record.id), Error);
}

}  // namespace
}  // namespace corvane::server
