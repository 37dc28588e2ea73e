/*
 * Checks how uploaded, generated, copied and downloaded attachments are put on disk, recorded in a
 * JSON index and removed again. The tests that touch the disk run on a fixture with its own
 * temporary home, a hand-driven clock and a store built on both, and a derived fixture adds a
 * local web server driven by the same io_context as the downloads. Tests often go behind the
 * store's back, editing the index or deleting files, and then call the store to see how it reacts.
 * Refusals are mostly compared as HTTP-like status numbers, while use of a finished writer or
 * failed batch shows up as std::logic_error.
 */
#include "corvane/records/attachment_store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <boost/asio/ip/tcp.hpp>

#include "corvane/log/log.hpp"
#include "corvane/records/audit.hpp"
#include "corvane/security/network_guard.hpp"
#include "corvane/security/paths.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"
#include "corvane/util/time.hpp"
#include "support/fake_web.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace json = corvane::json;
namespace asio = boost::asio;
using corvane::Error;
using corvane::records::AttachmentRecord;
using corvane::records::AttachmentStore;
using corvane::records::AttachmentStoreOptions;
using corvane::records::AttachmentWriter;
using corvane::records::StoredUpload;
using corvane::records::UploadBatch;
using corvane::records::UploadPolicy;
using corvane::records::UploadTooLarge;
using corvane::security::NetworkGuard;

namespace {

// The HTTP status a call fails with; 0 when it does not fail with a store error.
template <class F>
int status_of(F&& f) {
  // Errors of other types pass through and fail the test, so a std::logic_error or filesystem
  // error can't be mistaken for a status of 0.
  try {
    f();
  } catch (const Error& e) {
    return e.status();
  }
  return 0;
}

// Lists what is left on disk below a directory, sorted so that the order doesn't depend on the
// filesystem. A directory that doesn't exist gives an empty list, so "nothing was written" and
// "not even the directory was made" look the same here; tests that care about the difference also
// check the directory itself.
std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  // Looks at the entry itself, not at what a link points to: a link to a directory is listed as an
  // entry, and the iterator doesn't descend into it by default.
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (!fs::is_directory(e.symlink_status())) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test a fresh home, so records, files and damaged index copies of one test can't show
// up in another. The helpers work on the index file directly, which lets a test build states that
// the store's own calls don't produce.
class AttachmentStoreTest : public ::testing::Test {
 protected:
  AttachmentStore make_store() {
    AttachmentStoreOptions options;
    // The store gets the address of the fixture's clock, so a later clock.advance() changes what
    // the store takes for the current time.
    options.clock = &clock;
    return AttachmentStore(workspace, options);
  }
  // Reads the index from disk instead of asking the store. It throws if the file is missing or its
  // top level isn't an object, so it only suits tests where a valid index has been written.
  json::Object index_json() {
    return json::parse(corvane::util::read_file(store.index_path())).as_object();
  }
  // Changes one record behind the store's back: load the index, let the callback edit the entry in
  // place, write the whole index again. The id must exist, since at() throws otherwise. This works
  // because the store picks up changes made to the file, as the calls after each edit show.
  void edit_record(const std::string& id, const std::function<void(json::Object&)>& change) {
    json::Object index = index_json();
    change(index.at(id).as_object());
    corvane::util::write_file_atomic(store.index_path(), json::dump_pretty(index));
  }
  // Finds the copies that the store sets aside when it can't parse its index. It looks just at the
  // top level of the uploads root and knows the copies by the ".corrupt-" part of their name; the
  // order is whatever the directory yields.
  std::vector<fs::path> corrupt_copies() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(store.uploads_root()))
      if (e.path().filename().string().find(".corrupt-") != std::string::npos)
        out.push_back(e.path());
    return out;
  }

  // The order of these members matters: they are built from top to bottom, and make_store() in the
  // last one reads both workspace and clock. They are destroyed in reverse, so the store goes
  // before the clock it points to and before the temporary home.
  corvane::testing::TempHome home{"attachments"};
  fs::path workspace = home.workspace();
  // Starts at the real time because files on disk get their times from the system. A file without
  // a record has no other age, so a clock starting elsewhere would make it look far too old or too
  // new to the cleanup.
  corvane::testing::ManualClock clock{std::chrono::system_clock::now()};
  AttachmentStore store = make_store();
};

}  // namespace

// Covers the free helper functions, which need neither a store nor a directory.
TEST(AttachmentHelpers, CategoriesTypesPreviewsAndSizes) {
  struct Cat {
    const char* name;
    const char* mime;
    const char* category;
    bool is_image;
  };
  // The rows show which hint decides. A usable MIME type wins over the extension (clip.bin with
  // video/mp4 is a video), an empty one leaves it to the extension, and both are compared without
  // regard to case. What matches nothing, such as .bashrc, ends up as a document.
  for (const Cat& c : std::vector<Cat>{{"photo.JPG", "", "image", true},
                                       {"notes.md", "text/markdown", "markdown", false},
                                       {"clip.bin", "video/mp4", "video", false},
                                       {"deck.key", "", "presentation", false},
                                       {"archive.zip", "", "document", false},
                                       {"x.bin", "IMAGE/PNG", "image", true},
                                       {"data.csv", "", "spreadsheet", false},
                                       {".bashrc", "", "document", false}}) {
    auto got = corvane::records::categorize_attachment(c.name, c.mime);
    EXPECT_EQ(got.category, c.category) << c.name;
    EXPECT_EQ(got.is_image, c.is_image) << c.name;
  }

  using corvane::records::content_preview;
  // 200 characters are cut to the first 140, and the three dots come on top of that limit, giving
  // 143.
  std::string long_text(200, 'a');
  EXPECT_EQ(content_preview(long_text, "text/plain"), std::string(140, 'a') + "...");
  // Both CRLF and a lone CR become a single LF, and outer spaces are trimmed while the inner line
  // breaks stay.
  EXPECT_EQ(content_preview("  line1\r\nline2\rline3  ", "text/plain"), "line1\nline2\nline3");
  EXPECT_EQ(content_preview("\x89PNG\r\n", "image/png"), std::nullopt);
  // The next two cases have no preview for different reasons: these bytes aren't valid UTF-8, and
  // the text after them is nothing but whitespace. The result is then an absent value, not an
  // empty string.
  EXPECT_EQ(content_preview("\xff\xfe bytes", "application/octet-stream"), std::nullopt);
  EXPECT_EQ(content_preview("   \n ", "text/plain"), std::nullopt);
  // 140 characters, not bytes.
  std::string cjk;
  // Each of these characters takes three bytes in UTF-8, so the text is 423 bytes long. A cut by
  // bytes could split a character; the cut by characters keeps 140 of the 141 and adds three dots,
  // hence 143.
  for (int i = 0; i < 141; ++i) cjk += "字";
  EXPECT_EQ(corvane::util::utf8_length(*content_preview(cjk, "")), 143u);

  using corvane::records::format_byte_size;
  // Units step by 1024: 1536 / 1024 gives 1.5 KB. Values of a hundred or more in their unit lose
  // the decimal, so 123456789 bytes, about 117.7 MB, become 118 MB. GB is the largest unit, which
  // is why 5 * 1024 GB prints as 5120 GB and not as a larger one.
  for (auto [bytes, text] :
       std::vector<std::pair<long long, std::string>>{{0, "0 B"},
                                                      {500, "500 B"},
                                                      {1536, "1.5 KB"},
                                                      {52428800, "50.0 MB"},
                                                      {123456789, "118 MB"},
                                                      {1073741824, "1.0 GB"},
                                                      {5LL * 1024 * 1024 * 1024 * 1024, "5120 GB"}})
    EXPECT_EQ(format_byte_size(bytes), text);

  using corvane::records::storage_name;
  // Outer spaces are trimmed and separators become underscores, so the result is one path
  // component.
  EXPECT_EQ(storage_name(" a:b.txt "), "a_b.txt");
  EXPECT_EQ(storage_name("../../etc/passwd"), ".._.._etc_passwd");
  // The function does not reject "..": it has no separator to replace. The store's calls have to
  // deal with that name themselves, as the later tests with ".." check.
  EXPECT_EQ(storage_name(" .. "), "..");
}

// Follows one generated text file from the returned reference to the file and the index entry,
// then looks at the variations of the preview.
TEST_F(AttachmentStoreTest, GeneratedAttachmentIsStoredSavedAndIndexedWithSortedKeys) {
  json::Object ref =
      store.create_generated("web:abc", std::string("report.txt"), std::string(200, 'x'),
                             std::nullopt, std::string("msg-1"));
  std::string id(ref.at("id").as_string());
  // Four characters of prefix and sixteen more.
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.substr(0, 4), "att_");
  EXPECT_EQ(ref.at("status"), "saved");
  EXPECT_EQ(ref.at("origin"), "assistant_generated");
  EXPECT_EQ(ref.at("mime_type"), "text/plain");
  EXPECT_EQ(ref.at("preview_text").as_string(), std::string(140, 'x') + "...");

  // The layout is session, role, state, id, file name. The id has a directory of its own, so two
  // attachments with the same name in one session don't collide, and the colon of the session id
  // becomes an underscore.
  fs::path expected = store.uploads_root() / "web_abc" / "assistant" / "saved" / id / "report.txt";
  EXPECT_EQ(corvane::util::read_file(expected), std::string(200, 'x'));

  std::string text = corvane::util::read_file(store.index_path());
  json::Object entry = json::parse(text).as_object().at(id).as_object();
  std::vector<std::string> keys;
  for (auto& kv : entry) keys.emplace_back(kv.key());
  // The keys are collected in the order in which they stand in the file, so this checks the
  // written order and not one made by the parser.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The full set of fields is written even when some have no value: expires_at is present as null
  // below, not left out.
  EXPECT_EQ(keys.size(), 19u);
  EXPECT_EQ(entry.at("storage_path").as_string(), expected.string());
  EXPECT_EQ(entry.at("message_id"), "msg-1");
  EXPECT_TRUE(entry.at("expires_at").is_null());
  // A generated file is saved from the start, so it counts as retained at the moment it is created
  // and gets no expiry.
  EXPECT_EQ(entry.at("retained_at"), entry.at("created_at"));
  EXPECT_NE(text.find("\n  \""), std::string::npos) << "two-space indentation";

  // A PNG gets no preview; an explicit empty preview is kept as empty text.
  json::Object png = store.create_generated("web:abc", std::string("p.png"), "\x89PNG....");
  EXPECT_FALSE(png.contains("preview_text"));
  EXPECT_TRUE(png.at("is_image").as_bool());
  // The last argument is an explicit empty preview. It has to be told apart from an absent one,
  // which would make the store derive "body" from the content.
  json::Object empty_preview = store.create_generated("web:abc", std::string("n.txt"), "body",
                                                      std::nullopt, std::nullopt, std::string());
  EXPECT_EQ(empty_preview.at("preview_text"), "");

  // A record without preview and without MIME type carries neither in its reference.
  AttachmentRecord bare = *store.get_record(id);
  bare.preview_text.reset();
  bare.mime_type.clear();
  json::Object bare_ref = bare.message_ref();
  EXPECT_FALSE(bare_ref.contains("preview_text"));
  EXPECT_FALSE(bare_ref.contains("mime_type"));
}

// A local file is copied with its modification time and permissions, and a source that can't be
// copied is reported by status.
TEST_F(AttachmentStoreTest, LocalCopyKeepsTimesAndModeAndReportsMissingFiles) {
  fs::path src = home.root() / "source.md";
  corvane::util::write_file_atomic(src, "# title", 0640);
  // Two days back, so a copy stamped with the current time can't match by chance.
  auto old_time = fs::last_write_time(src) - std::chrono::hours(48);
  fs::last_write_time(src, old_time);

  json::Object ref = store.create_local("web:abc", src, std::nullopt, std::nullopt);
  AttachmentRecord r = *store.get_record(std::string(ref.at("id").as_string()));
  EXPECT_EQ(r.origin, "assistant_local");
  EXPECT_EQ(r.category, "markdown");
  // "# title" is seven bytes. Although the content is text, a local copy gets no preview unless
  // the caller gives one.
  EXPECT_EQ(r.size, 7);
  EXPECT_FALSE(r.preview_text.has_value());
  EXPECT_EQ(fs::last_write_time(r.storage_path), old_time);
  EXPECT_EQ(fs::status(r.storage_path).permissions(), fs::status(src).permissions());

  // A path that doesn't exist is "not found", while a directory exists but is the wrong kind of
  // thing, hence 400.
  EXPECT_EQ(status_of([&] { store.create_local("web:abc", home.root() / "missing.txt"); }), 404);
  EXPECT_EQ(status_of([&] { store.create_local("web:abc", home.root()); }), 400);
}

// Session ids and names from outside never lead out of the uploads root.
TEST_F(AttachmentStoreTest, UnsafeSessionIdsAndNamesStayInsideTheUploadsRoot) {
  fs::path outside = home.root() / "outside";
  fs::create_directories(outside);
  // A session directory that was replaced by a link to somewhere else.
  fs::create_directory_symlink(outside, store.uploads_root() / "web_linked");

  // The first five ids have no usable directory name once trimmed: they are empty or stand for the
  // root or its parent. The last one looks ordinary but maps to web_linked, the link made above,
  // so a check of the text alone would let it through.
  for (std::string session : {"..", ".", "", "  ", " .. ", "web:linked"}) {
    SCOPED_TRACE("session '" + session + "'");
    EXPECT_EQ(status_of([&] { store.session_dir(session); }), 400);
    EXPECT_EQ(status_of([&] { store.create_generated(session, std::string("a.txt"), "x"); }), 400);
    EXPECT_EQ(status_of([&] { store.begin_upload(session, UploadPolicy{}); }), 400);
    EXPECT_EQ(status_of([&] {
                store.create_user_upload(session, "a.txt", "x", "text/plain", UploadPolicy{});
              }),
              400);
  }
  // The refusals come before any write: had a call followed the link first, a file would have
  // turned up here.
  EXPECT_TRUE(files_under(outside).empty());

  // Separators in ids and names become part of one component.
  json::Object ref = store.create_generated("../../x", std::string("../../evil.txt"), "x");
  AttachmentRecord r = *store.get_record(std::string(ref.at("id").as_string()));
  EXPECT_EQ(fs::path(r.storage_path).filename(), ".._.._evil.txt");
  // The four steps up from the file are id, saved, assistant and session, so the session directory
  // must lie directly under the uploads root.
  EXPECT_EQ(fs::path(r.storage_path).parent_path().parent_path().parent_path().parent_path(),
            store.uploads_root() / ".._.._x");
  // A name with no usable safe form falls back to the default name.
  json::Object dots = store.create_generated("web:abc", std::string(".."), "x");
  // For a generated file an unusable name is replaced; a streamed upload with the same name is
  // refused instead, see begin_file("..") below.
  EXPECT_EQ(dots.at("name"), "attachment.txt");

  // Deleting a session's uploads never reaches past the root or through a link.
  fs::create_directories(outside / "keep");
  corvane::util::write_file_atomic(outside / "keep" / "file", "k");
  // Both ids would point at the root or above it if they were simply joined to the path. They
  // delete nothing, report false, and the index is still there afterwards.
  EXPECT_FALSE(store.remove_session_uploads(".."));
  EXPECT_FALSE(store.remove_session_uploads(""));
  EXPECT_TRUE(fs::exists(store.index_path()));
  // Here true means that the link itself was removed. Its target and the file in it stay, since
  // the deletion doesn't follow the link.
  EXPECT_TRUE(store.remove_session_uploads("web:linked"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(store.uploads_root() / "web_linked")));
  EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
  // Removal maps the id to a directory in the same way as creation does, so the original,
  // unsanitized id is the right argument.
  EXPECT_TRUE(store.remove_session_uploads("../../x"));
  EXPECT_FALSE(fs::exists(store.uploads_root() / ".._.._x"));
}

// Tells the two failures of resolve() apart: 404 for an id the index doesn't know, 410 for a known
// attachment whose file can't be served any more.
TEST_F(AttachmentStoreTest, ResolveFindsFilesByIdOnlyAndExpiresMissingOnes) {
  EXPECT_EQ(status_of([&] { store.resolve("att_0000000000000000"); }), 404);

  json::Object ref = store.create_generated("web:abc", std::string("a.txt"), "hello");
  std::string id(ref.at("id").as_string());
  AttachmentRecord r = store.resolve(id);
  EXPECT_EQ(corvane::util::read_file(r.storage_path), "hello");

  // A file deleted by hand: 410, and the record is expired for good.
  fs::remove(r.storage_path);
  EXPECT_EQ(status_of([&] { store.resolve(id); }), 410);
  EXPECT_EQ(store.get_record(id)->status, "expired");
  // Content and modification time are both kept, because a rewrite with identical bytes would show
  // only in the time. The second resolve finds the record already expired and must leave the index
  // alone.
  std::string before = corvane::util::read_file(store.index_path());
  auto mtime = fs::last_write_time(store.index_path());
  EXPECT_EQ(status_of([&] { store.resolve(id); }), 410);
  EXPECT_EQ(corvane::util::read_file(store.index_path()), before);
  EXPECT_EQ(fs::last_write_time(store.index_path()), mtime);

  // An index entry pointing outside the uploads root is neither served nor deleted.
  fs::path secret = home.root() / "secret.txt";
  corvane::util::write_file_atomic(secret, "secret");
  json::Object other = store.create_generated("web:abc", std::string("b.txt"), "b");
  std::string other_id(other.at("id").as_string());
  edit_record(other_id, [&](json::Object& e) { e["storage_path"] = secret.string(); });
  // The file exists and is readable, so it is the location alone that makes this a 410.
  EXPECT_EQ(status_of([&] { store.resolve(other_id); }), 410);
  // Removing the attachment leaves the file outside the root untouched; otherwise an edited index
  // could delete files anywhere.
  store.remove(other_id);
  EXPECT_EQ(corvane::util::read_file(secret), "secret");
}

// An unreadable index must not turn stored files into orphans that the next sweep deletes. The
// test damages the index, checks the copy set aside, and then follows the sweep with and without
// that copy.
TEST_F(AttachmentStoreTest, DamagedIndexIsMovedAsideAndNeverCostsFiles) {
  corvane::log::Capture logs;
  json::Object ref = store.create_generated("web:abc", std::string("keep.txt"), "keep me");
  // Taken now, because after the damage the index can no longer tell where this file lies.
  fs::path kept = store.get_record(std::string(ref.at("id").as_string()))->storage_path;

  // "[]" holds nothing to lose: read as empty, left in place.
  corvane::util::write_file_atomic(store.index_path(), "[]");
  EXPECT_TRUE(store.list_records().empty());
  EXPECT_TRUE(corrupt_copies().empty());

  // Two kinds of damage: text that breaks off in the middle and isn't JSON, and a number that is
  // valid JSON but not an object. Unlike "[]", both may stand for lost content.
  const std::string damaged = "{\"att_1\": {\"id\": \"att_1\", \"name\"";
  for (const std::string& bad : {damaged, std::string("42")}) {
    SCOPED_TRACE(bad);
    // Clears the copy of the previous round, so that exactly one is expected each time.
    for (auto& p : corrupt_copies()) fs::remove(p);
    corvane::util::write_file_atomic(store.index_path(), bad);
    EXPECT_TRUE(store.list_records().empty());
    auto copies = corrupt_copies();
    // An ASSERT, because the next lines read copies[0] and can't go on without it.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(corvane::util::read_file(copies[0]), bad);
    EXPECT_FALSE(fs::exists(store.index_path()));
    EXPECT_TRUE(logs.contains("error", copies[0].string()));
  }

  // The next change writes a fresh index; the damaged copy stays untouched.
  store.create_generated("web:abc", std::string("new.txt"), "new");
  EXPECT_EQ(store.list_records().size(), 1u);
  // The copy of the last round is the one still there, so its content is "42".
  EXPECT_EQ(corvane::util::read_file(corrupt_copies()[0]), "42");

  // The sweep, long after the retention, deletes nothing while the damaged copy lies there,
  // although the index no longer knows the first file.
  clock.advance(std::chrono::hours(24 * 400));
  // 400 days are well past the default retention of 30. Forcing a run overrides the waiting
  // interval between sweeps, but not the stop caused by a damaged copy.
  auto result = store.cleanup_uploads(UploadPolicy{}, {}, /*force=*/true);
  EXPECT_TRUE(result.skipped);
  EXPECT_EQ(result.deleted_files, 0);
  EXPECT_EQ(corvane::util::read_file(kept), "keep me");
  EXPECT_TRUE(logs.contains("warning", "damaged"));

  // Once the copy is dealt with, the orphan goes like any stale file.
  for (auto& p : corrupt_copies()) fs::remove(p);
  // The kept file lies in the assistant's saved directory, where a recorded file survives the
  // sweep. It goes now because the fresh index has no entry for it.
  result = store.cleanup_uploads(UploadPolicy{}, {}, /*force=*/true);
  EXPECT_FALSE(result.skipped);
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(AttachmentStoreTest, UnreadableIndexFailsInsteadOfReadingEmpty) {
  // An index that exists but cannot be read (here: a directory in its place) is neither taken
  // for an empty one nor replaced.
  fs::create_directories(store.index_path() / "entry");
  // The file is written before the index is read or saved, so a failure at the index has to undo
  // the file as well; the last check of this test looks for that.
  EXPECT_EQ(status_of([&] { store.create_generated("web:abc", std::string("b.txt"), "b"); }), 500);
  EXPECT_EQ(status_of([&] { store.list_records(); }), 500);
  EXPECT_TRUE(fs::is_directory(store.index_path() / "entry"));
  EXPECT_TRUE(corrupt_copies().empty());
  EXPECT_FALSE(fs::exists(store.uploads_root() / "web_abc" / "assistant" / "saved"))
      << "the file of the failed create is removed again";
}

// An upload batch takes several files one after another and registers them together. Between
// begin_upload and commit the bytes go to disk, but the index doesn't know them.
TEST_F(AttachmentStoreTest, StreamedUploadIsRegisteredOnCommitOnly) {
  UploadPolicy policy;
  policy.retention = std::chrono::hours(24);
  UploadBatch batch = store.begin_upload("web:abc", policy, std::string("m1"));
  // The result tells whether the name was accepted. Calling begin_file again ends the previous
  // file, and the writes that follow belong to the new one.
  ASSERT_TRUE(batch.begin_file("a:b.txt", "text/plain"));
  batch.write("hello ");
  batch.write("world");
  ASSERT_TRUE(batch.begin_file("photo.png"));
  batch.write("\x89PNG");
  // An unusable name is no error for the batch: the file is refused, and the bytes written for it
  // are swallowed until the next begin_file. The caller can keep feeding data without checking the
  // result.
  EXPECT_FALSE(batch.begin_file(".."));
  batch.write("dropped");
  // Accepted, but it gets no bytes and is therefore dropped at commit.
  ASSERT_TRUE(batch.begin_file("empty.txt"));
  EXPECT_FALSE(fs::exists(store.index_path())) << "nothing is visible before commit";

  std::vector<StoredUpload> stored = batch.commit();
  // Four files were begun: one was refused for its name and one stayed empty, which leaves two, in
  // the order in which they came.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].record.name, "a_b.txt");
  EXPECT_EQ(corvane::util::read_file(stored[0].path), "hello world");
  EXPECT_EQ(stored[0].path.parent_path().parent_path().parent_path().parent_path(),
            store.uploads_root() / "web_abc");
  EXPECT_EQ(stored[0].ref.at("preview_text"), "hello world");
  EXPECT_EQ(stored[0].ref.at("origin"), "user_upload");
  EXPECT_EQ(stored[0].record.owner_role, "user");
  EXPECT_EQ(stored[0].record.status, "saved");
  EXPECT_EQ(stored[0].record.message_id, "m1");
  // An exact comparison works because the fixture's clock stands still between the upload and this
  // line. The 24 hours come from the policy given to begin_upload.
  EXPECT_EQ(stored[0].record.expires_at,
            corvane::util::local_timestamp(clock.system_now() + std::chrono::hours(24)));
  // No type was given for this file, so it comes from the extension.
  EXPECT_EQ(stored[1].record.mime_type, "image/png");
  EXPECT_TRUE(stored[1].record.is_image);
  EXPECT_EQ(store.list_records().size(), 2u);
  // The empty file left nothing behind.
  for (auto& p : files_under(store.uploads_root() / "web_abc"))
    EXPECT_NE(p.filename(), "empty.txt");
}

TEST_F(AttachmentStoreTest, StreamedGeneratedFileIsListedOnlyOnceCommitted) {
  // The size is 200004 bytes. Written in pieces of 7000, that takes 29 writes, the last one with
  // 4004 bytes, so the total and the head have to be right across many calls.
  std::string song = "ID3\x04" + std::string(200000, '\xfb');
  AttachmentWriter file =
      store.begin_generated("creative:music", std::string("a:song.mp3"), std::string("m1"));
  EXPECT_EQ(file.name(), "a_song.mp3");
  for (size_t at = 0; at < song.size(); at += 7000)
    file.write(std::string_view(song).substr(at, 7000));
  EXPECT_EQ(file.size(), static_cast<std::int64_t>(song.size()));
  // The writer keeps a copy of the first bytes as they pass, so a preview can be made at commit
  // without reading the file again.
  EXPECT_EQ(file.head(), song.substr(0, AttachmentWriter::kHeadBytes));
  // Written in place, but nothing is listed before commit.
  EXPECT_EQ(files_under(store.uploads_root()).size(), 1u);
  EXPECT_TRUE(store.list_records().empty());

  // The type may be given as late as commit, when the producer of the data knows it. It then
  // decides the category too.
  json::Object ref = file.commit(std::string("audio/mpeg"));
  EXPECT_FALSE(file.open());
  std::optional<AttachmentRecord> r = store.get_record(std::string(ref.at("id").as_string()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->session_id, "creative:music");
  EXPECT_EQ(r->message_id, "m1");
  EXPECT_EQ(r->origin, "assistant_generated");
  EXPECT_EQ(r->status, "saved");
  EXPECT_EQ(r->mime_type, "audio/mpeg");
  EXPECT_EQ(r->category, "audio");
  EXPECT_EQ(r->size, static_cast<std::int64_t>(song.size()));
  EXPECT_EQ(r->preview_text, std::nullopt) << "binary content has no preview";
  EXPECT_EQ(corvane::util::read_file(r->storage_path), song);
  EXPECT_EQ(fs::path(r->storage_path).parent_path().filename(), r->id);
  EXPECT_EQ(store.resolve(r->id).id, r->id);
  // Writing after commit is a mistake in the calling code, not a failed request, hence
  // std::logic_error and no status.
  EXPECT_THROW(file.write("more"), std::logic_error);

  // A given preview wins; without one it comes from the file's first bytes.
  AttachmentWriter text =
      store.begin_generated("web:abc", std::nullopt, std::nullopt, std::string("given"));
  text.write("hello");
  EXPECT_EQ(text.commit().at("preview_text"), "given");
  AttachmentWriter notes = store.begin_generated("web:abc", std::string("notes.md"));
  // The preview is normalized like that of a file stored in one go: outer spaces trimmed, CRLF
  // turned into LF.
  notes.write("  first line\r\nsecond  ");
  json::Object notes_ref = notes.commit();
  EXPECT_EQ(notes_ref.at("preview_text"), "first line\nsecond");
  EXPECT_EQ(notes_ref.at("mime_type"), "text/markdown");
}

TEST_F(AttachmentStoreTest, AbandonedGeneratedFileLeavesNoFileAndNoEntry) {
  // Aborted by hand, dropped without commit, and moved over: each leaves nothing behind.
  {
    AttachmentWriter a = store.begin_generated("creative:tts", std::string("a.mp3"));
    a.write("ID3 partial");
    a.abort();
    EXPECT_FALSE(a.open());
    AttachmentWriter b = store.begin_generated("creative:tts", std::string("b.mp3"));
    b.write("ID3 partial");
    AttachmentWriter c = store.begin_generated("creative:tts", std::string("c.mp3"));
    c.write("ID3 partial");
    // The move has two effects: the partial c.mp3 that c was writing is discarded, and c takes
    // over b.mp3. The emptied b has nothing left to clean up, and when the block ends c removes
    // b.mp3, since it wasn't committed.
    c = std::move(b);
    EXPECT_TRUE(c.open());
  }
  EXPECT_TRUE(files_under(store.uploads_root()).empty());
  EXPECT_TRUE(store.list_records().empty());
  // Every directory made for them is gone as well.
  EXPECT_FALSE(fs::exists(store.uploads_root() / "creative_tts"));

  // A write the system refuses (here: over the file size limit) aborts and reports it.
  {
    AttachmentWriter d = store.begin_generated("creative:tts", std::string("d.mp3"));
    d.write("ID3");
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error code that the writer can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Just the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without special rights.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Three bytes are already written and 8192 more would pass the 4096 allowed. The status is
    // stored and checked later, because the limit holds for the whole process and should be lifted
    // before the test writes any output.
    int status = status_of([&] { d.write(std::string(8192, 'x')); });
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Restored after the limit, so there is no moment with the low limit and the default signal
    // action together.
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(status, 500);
    EXPECT_FALSE(d.open());
  }
  EXPECT_TRUE(files_under(store.uploads_root()).empty());
  EXPECT_TRUE(store.list_records().empty());

  // A session id that cannot be a directory is refused before anything is made.
  EXPECT_EQ(status_of([&] { store.begin_generated("..", std::string("x.mp3")); }), 400);
}

// Limits apply while data streams in, not at commit, and a request that hits one leaves nothing
// behind.
TEST_F(AttachmentStoreTest, UploadLimitsAreCheckedAsBytesArrive) {
  UploadPolicy policy;
  policy.max_file_bytes = 10;

  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    UploadTooLarge::Kind kind;
    std::string message;
  };
  // Some bytes are already stored (the index counts too); 25 more fit.
  store.create_user_upload("web:old", "old.bin", std::string(10, 'o'), "", policy);
  // Measured instead of assumed, because the index counts as well and its size depends on ids and
  // paths. The quota is then set relative to it.
  std::int64_t usage = store.usage_bytes();
  policy.max_total_bytes = usage + 25;
  std::string quota = corvane::records::format_byte_size(policy.max_total_bytes);
  // In the first case big.txt takes 6 bytes, and the next 6 would make 12, over the limit of 10;
  // the total of 17 still fits into 25, so the quota plays no part. In the second each file is
  // exactly 10 and allowed, the first two make 20, and the third would make 30. The message names
  // 25 B, the room before this request, not the 5 B left at that point.
  std::vector<Case> cases = {
      {"second file over the file limit",
       {{"first.txt", {"12345"}}, {"big.txt", {"123456", "789012"}}},
       UploadTooLarge::Kind::file,
       "big.txt 超过单文件大小限制。 当前上限为 10 B。"},
      {"total over the quota",
       {{"a.txt", {"1234567890"}}, {"b.txt", {"1234567890"}}, {"c.txt", {"1234567890"}}},
       UploadTooLarge::Kind::quota,
       "上传空间不足。 当前总配额为 " + quota + "， 剩余可用 25 B。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto records_before = store.list_records().size();
    UploadBatch batch = store.begin_upload("web:abc", policy);
    try {
      for (const auto& [name, chunks] : c.files) {
        batch.begin_file(name);
        for (const auto& chunk : chunks) batch.write(chunk);
      }
      // Reached only if no write threw. FAIL() returns from the test, so the checks below don't
      // run on a batch that is still open.
      FAIL() << "no limit was hit";
    } catch (const UploadTooLarge& e) {
      EXPECT_EQ(e.status(), 413);
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Nothing of the request is left: no partial file, no directory, no index entry.
    EXPECT_FALSE(fs::exists(store.uploads_root() / "web_abc" / "user" / "uploads"));
    EXPECT_EQ(store.list_records().size(), records_before);
    // The batch is still alive here, so the removal checked above was done by the failure itself
    // and not by the destructor. What is left of the batch can't be committed.
    EXPECT_THROW(batch.commit(), std::logic_error);
  }

  // A batch dropped before commit removes what it wrote.
  {
    UploadBatch batch = store.begin_upload("web:abc", policy);
    batch.begin_file("partial.txt");
    batch.write("12345");
    // Counts the bytes received so far, before any commit.
    EXPECT_EQ(batch.bytes_received(), 5);
  }
  EXPECT_FALSE(fs::exists(store.uploads_root() / "web_abc" / "user"));
  EXPECT_EQ(store.usage_bytes(), usage);
}

// Walks records through temporary, saved and expired. The same session is used throughout, so the
// counts in the middle depend on which records are still temporary at that point.
TEST_F(AttachmentStoreTest, StateChangesOfTemporaryAndSavedAttachments) {
  auto make = [&](const std::string& name) {
    return std::string(store.create_generated("web:abc", name, "data").at("id").as_string());
  };
  // Temporary attachments come from older data; make some by editing the index.
  auto make_temporary = [&](const std::string& name, std::optional<std::string> expires_at) {
    std::string id = make(name);
    edit_record(id, [&](json::Object& e) {
      e["status"] = "temporary";
      // Without a date the field is set to null and not removed, which matches how the store
      // writes a missing expiry.
      e["expires_at"] = expires_at ? json::Value(*expires_at) : json::Value(nullptr);
    });
    return id;
  };

  // Retaining something already saved changes nothing: both calls return the same reference,
  // compared as text.
  std::string saved = make("saved.txt");
  std::string ref_before = json::dump(store.retain(saved));
  EXPECT_EQ(json::dump(store.retain(saved)), ref_before);
  EXPECT_EQ(store.get_record(saved)->status, "saved");

  // retain moves a temporary file to the saved place.
  std::string temp = make_temporary("t.txt", std::nullopt);
  // make() put the file in the saved directory, so editing the status alone wouldn't give retain()
  // anything to move. The file is therefore moved to a temp directory by hand, and the record has
  // to be pointed at it afterwards.
  fs::path temp_dir = store.session_dir("web:abc") / "assistant" / "temp" / temp;
  fs::create_directories(temp_dir);
  fs::rename(store.get_record(temp)->storage_path, temp_dir / "t.txt");
  edit_record(temp, [&](json::Object& e) { e["storage_path"] = (temp_dir / "t.txt").string(); });
  json::Object retained = store.retain(temp);
  EXPECT_EQ(retained.at("status"), "saved");
  AttachmentRecord r = *store.get_record(temp);
  EXPECT_EQ(fs::path(r.storage_path).parent_path().parent_path().filename(), "saved");
  EXPECT_EQ(corvane::util::read_file(r.storage_path), "data");
  // The temp directory is removed as well, since this was the last file in it.
  EXPECT_FALSE(fs::exists(store.session_dir("web:abc") / "assistant" / "temp"));
  EXPECT_FALSE(r.expires_at.has_value());

  // expire_stale: past expiry, created before the cutoff, file gone; a fresh one stays.
  std::string past = make_temporary("past.txt", "2000-01-01T00:00:00");
  std::string fresh = make_temporary("fresh.txt", "2999-01-01T00:00:00");
  std::string gone = make_temporary("gone.txt", std::nullopt);
  fs::path past_file = store.get_record(past)->storage_path;
  fs::remove(store.get_record(gone)->storage_path);
  // The records were created at the clock's current time, so a cutoff one hour earlier catches
  // none by age. That leaves the other two reasons: past has an expiry date behind it, and gone
  // has no file.
  auto result = store.expire_stale(clock.system_now() - std::chrono::hours(1));
  EXPECT_EQ(result.expired_attachments, 2);
  // Two records expire but one file is deleted, since the file of gone was already missing.
  EXPECT_EQ(result.deleted_files, 1);
  EXPECT_FALSE(fs::exists(past_file));
  EXPECT_EQ(store.get_record(past)->status, "expired");
  EXPECT_EQ(store.get_record(gone)->status, "expired");
  EXPECT_EQ(store.get_record(fresh)->status, "temporary");
  EXPECT_EQ(status_of([&] { store.retain(past); }), 410);
  // Now the cutoff lies after the creation of fresh, which expires although its own date is in
  // 2999. Saved records are not counted, whatever their age.
  result = store.expire_stale(clock.system_now() + std::chrono::hours(1));
  EXPECT_EQ(result.expired_attachments, 1) << "created before the cutoff";

  // Favourites: a temporary one becomes saved.
  std::string fav = make_temporary("fav.txt", "2999-01-01T00:00:00");
  // A favourite must not expire, so marking it also saves it and clears the date.
  AttachmentRecord f = store.set_favorite(fav, true);
  EXPECT_TRUE(f.favorite);
  EXPECT_EQ(f.status, "saved");
  EXPECT_FALSE(f.expires_at.has_value());
  EXPECT_EQ(status_of([&] { store.set_favorite("att_missing", true); }), 404);

  // mark_expired and remove.
  EXPECT_EQ(store.mark_expired("att_missing"), std::nullopt);
  EXPECT_EQ(store.mark_expired(saved)->at("status"), "expired");
  fs::path saved_file = store.get_record(saved)->storage_path;
  EXPECT_TRUE(fs::exists(saved_file)) << "expiring keeps the file";
  store.remove(saved);
  EXPECT_FALSE(fs::exists(saved_file));
  // The directory named after the id goes together with its only file.
  EXPECT_FALSE(fs::exists(saved_file.parent_path()));
  // Unlike expiring, which keeps the record, removal drops it, so a second attempt no longer finds
  // the id.
  EXPECT_EQ(status_of([&] { store.remove(saved); }), 404);
}

// References stored with messages can be out of date. The index supplies the current values, and
// whatever it doesn't know is passed on.
TEST_F(AttachmentStoreTest, HydrateRefreshesReferencesFromTheIndex) {
  std::string id(store.create_generated("web:abc", std::string("a.txt"), "a").at("id").as_string());
  std::string gone(
      store.create_generated("web:abc", std::string("b.txt"), "b").at("id").as_string());
  fs::remove(store.get_record(gone)->storage_path);
  // One entry for each case: stale values with an extra key, an id not in the index, no id,
  // something that isn't an object, and a record whose file is gone. The ids are spliced into the
  // text because they differ in each run.
  json::Value refs = json::parse(R"([
    {"id": ")" + id + R"(", "status": "temporary", "path": "/etc/passwd", "extra": 1},
    {"id": "att_unknown", "name": "kept.txt"},
    {"name": "no id"},
    "not an object",
    {"id": ")" + gone + R"("}
  ])");
  json::Array out = store.hydrate_refs(refs);
  // Five entries go in and four come out: the plain string is dropped, the others keep their
  // order.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].at("status"), "saved");
  EXPECT_EQ(out[0].at("name"), "a.txt");
  // Keys that the record doesn't have are kept, so the index is merged over the reference and
  // doesn't replace it.
  EXPECT_EQ(out[0].at("extra"), 1);
  EXPECT_EQ(out[1], json::parse(R"({"id": "att_unknown", "name": "kept.txt"})"));
  EXPECT_EQ(out[2], json::parse(R"({"name": "no id"})"));
  EXPECT_EQ(out[3].at("status"), "expired");
  // Hydrating also writes: the missing file was noticed and its record expired in the index, not
  // just in the returned copy.
  EXPECT_EQ(store.get_record(gone)->status, "expired");
  EXPECT_TRUE(store.hydrate_refs(json::Value(nullptr)).empty());
}

// What a client sends counts only through its id. Unlike hydrate_refs, which passes unknown
// entries on, this call drops everything that it can't tie to an existing file.
TEST_F(AttachmentStoreTest, ClientReferencesAreResolvedByIdNeverByTheirPath) {
  StoredUpload upload = store.create_user_upload("web:abc", "photo.png", "\x89PNG", "", {});
  std::string gone(
      store.create_generated("web:abc", std::string("b.txt"), "b").at("id").as_string());
  fs::remove(store.get_record(gone)->storage_path);
  json::Value client = json::parse(R"([
    {"id": ")" + upload.record.id + R"(", "path": "/etc/passwd", "is_image": false},
    {"path": "/etc/passwd", "is_image": true},
    {"id": "att_0123456789abcdef", "path": "/etc/shadow"},
    {"id": ")" + gone + R"("},
    "text"
  ])");
  json::Array out = store.resolve_client_refs(client);
  // One of five remains. The entry without id, the unknown id, the record without its file and the
  // string all disappear without an error.
  ASSERT_EQ(out.size(), 1u);
  // Both values differ from what was sent: the path and the image flag come from the record.
  EXPECT_EQ(out[0].at("path").as_string(), upload.path.string());
  EXPECT_EQ(out[0].at("is_image"), true);
  EXPECT_EQ(out[0].at("id").as_string(), upload.record.id);
}

// Sweeps four kinds of files at three points in time: an upload still in use, one no longer in
// use, a file made by the assistant, and a file without any record.
TEST_F(AttachmentStoreTest, CleanupDeletesOnlyStaleUnreferencedUploads) {
  corvane::records::AuditLogger audit(workspace);
  UploadPolicy policy;  // 30 days retention, 12 hours interval
  StoredUpload referenced = store.create_user_upload("web:abc", "ref.txt", "r", "", policy);
  StoredUpload stale = store.create_user_upload("web:abc", "stale.txt", "s", "", policy);
  json::Object assistant = store.create_generated("web:abc", std::string("mine.txt"), "m");
  fs::path assistant_file =
      store.get_record(std::string(assistant.at("id").as_string()))->storage_path;
  fs::path orphan = store.uploads_root() / "web_abc" / "orphan.bin";
  corvane::util::write_file_atomic(orphan, "o");

  // In canonical form, so that a link somewhere in the temporary path doesn't make two spellings
  // of one file look different.
  std::set<fs::path> refs = {corvane::security::canonical_path(referenced.path)};
  int calls = 0;
  // The sweep gets a function and not a finished set. The counter shows whether it was called, and
  // refs can be changed between runs because it is captured by reference.
  auto referenced_paths = [&] {
    ++calls;
    return refs;
  };

  // Everything is younger than the retention: nothing goes.
  auto first = store.cleanup_uploads(policy, referenced_paths, false, &audit);
  EXPECT_EQ(first.deleted_files, 0);
  EXPECT_FALSE(fs::exists(audit.log_path())) << "no audit event without deletions";

  // A month later the interval has long passed.
  clock.advance(std::chrono::hours(24 * 31));
  auto fresh = store.cleanup_uploads(policy, referenced_paths, false, &audit);
  EXPECT_FALSE(fresh.skipped);
  // These are stale.txt and orphan.bin. The referenced upload is just as old and is kept by the
  // set, and the assistant's file is kept by its record.
  EXPECT_EQ(fresh.deleted_files, 2);
  EXPECT_FALSE(fs::exists(stale.path));
  EXPECT_FALSE(fs::exists(stale.path.parent_path())) << "emptied directories go";
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(referenced.path));
  EXPECT_TRUE(fs::exists(assistant_file));
  EXPECT_TRUE(fs::exists(store.index_path()));
  std::string log = corvane::util::read_file(audit.log_path());
  EXPECT_NE(log.find("\"action\": \"storage.cleanup\""), std::string::npos);
  EXPECT_NE(log.find("\"deleted_files\": 2"), std::string::npos);
  EXPECT_NE(log.find("\"forced\": false"), std::string::npos);

  // Within the interval of the last run a normal run does nothing, not even ask for references.
  int calls_before = calls;
  // Emptied before the run that is expected to skip: the upload could now be deleted, so it is the
  // interval alone that still keeps it.
  refs.clear();
  auto again = store.cleanup_uploads(policy, referenced_paths, false, &audit);
  EXPECT_TRUE(again.skipped);
  EXPECT_EQ(calls, calls_before);
  EXPECT_TRUE(fs::exists(referenced.path));
  // A skipped run leaves no trace in the audit log either.
  EXPECT_EQ(corvane::util::read_file(audit.log_path()), log);

  // Once no session refers to it, a forced run removes it and its directories.
  auto forced = store.cleanup_uploads(policy, referenced_paths, true, &audit);
  EXPECT_EQ(forced.deleted_files, 1);
  EXPECT_FALSE(fs::exists(referenced.path));
  // With the last upload gone, the whole user branch is empty and is removed, while the assistant
  // branch next to it stays.
  EXPECT_FALSE(fs::exists(store.uploads_root() / "web_abc" / "user"));
  EXPECT_TRUE(fs::exists(assistant_file));
  // The user upload's entry stays and now resolves as expired.
  EXPECT_EQ(status_of([&] { store.resolve(referenced.record.id); }), 410);
}

// Types that a browser could run as a page or script are offered as downloads even when inline
// display is asked for.
TEST(AttachmentHeaders, ActiveTypesAreNeverServedInline) {
  struct Case {
    const char* mime;
    bool want_inline;
    const char* content_type;
    const char* disposition;
  };
  // Used for the rows with a null disposition, which stand for "download".
  const std::string download = "attachment; filename=\"file.bin\"";
  // Asking for inline isn't enough: the type has to be one of those shown inline, and PDF, HTML,
  // SVG and the XML and script types here aren't. Parameters are cut off at the semicolon first,
  // so a line break behind it does no harm to text/html. In the text/plain row there is no
  // semicolon, the break is part of the type itself, and the value is replaced by
  // application/octet-stream.
  for (const Case& c : std::vector<Case>{
           {"image/png", true, "image/png", "inline"},
           {"image/png", false, "image/png", nullptr},
           {"text/plain", true, "text/plain; charset=utf-8", "inline"},
           {"audio/mpeg", true, "audio/mpeg", "inline"},
           {"text/html", true, "text/html", nullptr},
           {"TEXT/HTML; charset=utf-8", true, "text/html", nullptr},
           {"image/svg+xml", true, "image/svg+xml", nullptr},
           {"application/xhtml+xml", true, "application/xhtml+xml", nullptr},
           {"text/xml", true, "text/xml", nullptr},
           {"text/javascript", true, "text/javascript", nullptr},
           {"application/pdf", true, "application/pdf", nullptr},
           {"", true, "application/octet-stream", nullptr},
           {"text/plain\r\nSet-Cookie: a=b", true, "application/octet-stream", nullptr},
           {"text/html;\r\nX: y", true, "text/html", nullptr},
       }) {
    SCOPED_TRACE(c.mime);
    AttachmentRecord r;
    r.name = "file.bin";
    r.mime_type = c.mime;
    auto h = corvane::records::attachment_response_headers(r, c.want_inline);
    EXPECT_EQ(h.get("Content-Type"), c.content_type);
    EXPECT_EQ(h.get("Content-Disposition"), c.disposition ? c.disposition : download);
    EXPECT_EQ(h.get("X-Content-Type-Options"), "nosniff");
    // An absent header becomes an empty string, so the two searches below fail as ordinary checks
    // instead of on an empty optional.
    auto csp = h.get("Content-Security-Policy").value_or("");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
    EXPECT_NE(csp.find("sandbox"), std::string::npos);
  }

  AttachmentRecord r;
  // A type that isn't shown inline, so the file name appears in the header in every row below.
  r.mime_type = "text/html";
  // Names with spaces, quotes, semicolons or non-ASCII letters are percent-encoded by UTF-8 byte,
  // so 报 becomes %E6%8A%A5. That keeps a quote or semicolon from ending the value early. A simple
  // name such as file.bin above is just quoted, and an empty one becomes "download".
  for (auto [name, disposition] : std::vector<std::pair<std::string, std::string>>{
           {"report 1.html", "attachment; filename*=UTF-8''report%201.html"},
           {"报告.html", "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.html"},
           {"a\"b;c.html", "attachment; filename*=UTF-8''a%22b%3Bc.html"},
           {"", "attachment; filename=\"download\""}}) {
    r.name = name;
    EXPECT_EQ(corvane::records::attachment_response_headers(r, true).get("Content-Disposition"),
              disposition);
  }
}

// Remote attachments: the guard, a scheme limit, a size cap and a time limit.
class RemoteAttachmentTest : public AttachmentStoreTest {
 protected:
  // One path for each behaviour the tests need: a type with capitals and a parameter, no type at
  // all, a body of 4096 bytes for the size cap, an error status, and a redirect to a private
  // address.
  void SetUp() override {
    site.start();
    site.set("/files/Report.PDF", {200, "Application/PDF; charset=binary", "%PDF-1.7 body", {}});
    site.set("/plain", {200, "", "no type", {}});
    site.set("/big", corvane::testing::WebReply::text(std::string(4096, 'b')));
    site.set("/missing", corvane::testing::WebReply::error(404));
    site.set("/to-internal", corvane::testing::WebReply::redirect("http://10.0.0.1/secret"));
  }
  // Stopping the server is itself a coroutine and needs the io_context to run, so it can't be left
  // to the members' destruction.
  void TearDown() override { run(site.stop()); }

  template <class T>
  T run(asio::awaitable<T> aw) {
    // Runs the io_context until this coroutine is done. The web server works on the same context,
    // so it answers while the download waits, without a second thread.
    return corvane::async::run_until_complete(io, std::move(aw));
  }
  // A resolver that throws for any name: the tests work with literal addresses, and an unexpected
  // lookup fails instead of leaving the machine.
  static NetworkGuard::Resolver no_names() {
    return [](const std::string& host) -> std::vector<corvane::security::IpAddress> {
      throw std::runtime_error("no lookups in tests: " + host);
    };
  }
  // The guard refuses loopback addresses, yet the test server listens on one. The exemption covers
  // this address with this port alone, so other local ports stay refused.
  std::shared_ptr<const NetworkGuard> guard(uint16_t port) {
    return std::make_shared<NetworkGuard>(
        no_names(),
        std::vector<NetworkGuard::Exemption>{{asio::ip::make_address("127.0.0.1"), port}});
  }
  // The counterpart of status_of for downloads. It runs the coroutine to its end, since an error
  // inside it surfaces only then, and gives 0 when the download succeeded.
  int remote_status(const std::string& url, corvane::records::AttachmentDownloader downloader) {
    try {
      run(store.create_remote("web:abc", url, std::nullopt, std::nullopt, downloader));
    } catch (const Error& e) {
      return e.status();
    }
    return 0;
  }

  // Declared before site, which is built from its executor and destroyed before it.
  asio::io_context io;
  corvane::testing::FakeWebServer site{io.get_executor()};
};

TEST_F(RemoteAttachmentTest, DownloadIsStoredWithItsMediaType) {
  auto downloader = corvane::records::guarded_downloader(guard(site.port()));
  std::string url = site.base_url() + "/files/Report.PDF?token=1";
  json::Object ref =
      run(store.create_remote("web:abc", url, std::nullopt, std::nullopt, downloader));
  AttachmentRecord r = *store.get_record(std::string(ref.at("id").as_string()));
  // The name is the last part of the URL's path, without the query and with its capitals kept.
  EXPECT_EQ(r.name, "Report.PDF");
  // The server sent "Application/PDF; charset=binary": the type is lower-cased and its parameter
  // cut off. The source URL, in contrast, is recorded in full, query included.
  EXPECT_EQ(r.mime_type, "application/pdf");
  EXPECT_EQ(r.category, "pdf");
  EXPECT_EQ(r.origin, "assistant_remote");
  EXPECT_EQ(r.source_url, url);
  EXPECT_EQ(corvane::util::read_file(r.storage_path), "%PDF-1.7 body");
  auto requests = site.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().headers.get("User-Agent"), "Corvane/1.0");

  json::Object plain = run(store.create_remote("web:abc", site.base_url() + "/plain", std::nullopt,
                                               std::string("notes"), downloader));
  EXPECT_EQ(plain.at("name"), "notes");
  // Neither the reply nor the name "notes" gives a type here, and the result is text/plain.
  EXPECT_EQ(plain.at("mime_type"), "text/plain");
}

// Whatever the reason for a refusal, the caller sees the same 502, and neither a record nor a
// directory is left.
TEST_F(RemoteAttachmentTest, RefusedAndFailedDownloadsStoreNothing) {
  corvane::records::DownloadLimits limits;
  limits.max_bytes = 1024;
  auto exempt = corvane::records::guarded_downloader(guard(site.port()), limits);
  // The same limits without the exemption: the Report.PDF row works with the other downloader, so
  // the guard is what stops it here.
  auto strict =
      corvane::records::guarded_downloader(std::make_shared<NetworkGuard>(no_names()), limits);
  std::string base = site.base_url();
  struct Case {
    std::string url;
    corvane::records::AttachmentDownloader* downloader;
  };
  // The downloaders are held by pointer because the rows share two of them. The redirect row
  // matters in particular: the first address is allowed, so the guard has to look at the target of
  // the redirect too.
  for (const Case& c : std::vector<Case>{
           {base + "/big", &exempt},               // over the size cap
           {base + "/missing", &exempt},           // error status
           {base + "/to-internal", &exempt},       // redirect into a private network
           {base + "/files/Report.PDF", &strict},  // loopback without the test exemption
           {"file:///etc/passwd", &exempt},
           {"ftp://127.0.0.1/x", &exempt},
           {"http://169.254.169.254/latest/meta-data", &exempt},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(remote_status(c.url, *c.downloader), 502);
  }
  EXPECT_TRUE(store.list_records().empty());
  EXPECT_FALSE(fs::exists(store.uploads_root() / "web_abc"));
  // A bad session id gives the same 400 as in the other create calls, not the 502 of a failed
  // download.
  EXPECT_EQ(status_of([&] { run(store.create_remote("..", base + "/plain")); }), 400);
}

TEST_F(RemoteAttachmentTest, StalledServerRunsIntoTheTimeLimit) {
  // Port 0 lets the system choose a free port, which is read back below for the guard's exemption
  // and the URL.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Keeps the accepted connection open without answering. If the socket were destroyed in the
  // handler, the client would see a closed connection and fail at once, not through the time
  // limit.
  std::vector<asio::ip::tcp::socket> held;
  // Only queued here; the handler runs once remote_status drives the io_context.
  acceptor.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
    if (!ec) held.push_back(std::move(s));
  });
  corvane::records::DownloadLimits limits;
  limits.timeout = std::chrono::milliseconds(300);
  uint16_t port = acceptor.local_endpoint().port();
  auto downloader = corvane::records::guarded_downloader(guard(port), limits);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(remote_status("http://127.0.0.1:" + std::to_string(port) + "/slow", downloader), 502);
  // Measured in real time, since the fixture's clock doesn't move by itself. The bound is far
  // above the 300 ms limit to leave room for a slow machine, but still shows that the download
  // didn't hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // Rules out that the 502 came from the guard, which would have refused before connecting.
  EXPECT_EQ(held.size(), 1u) << "the request did reach the server";
  EXPECT_TRUE(store.list_records().empty());
}
