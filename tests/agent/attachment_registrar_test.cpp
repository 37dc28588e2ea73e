/*
 * Registers one temporary file through an AttachmentRegistrar, then reads the record back from the
 * AttachmentStore the registrar was built on. The id in the returned reference is the only link
 * between the two, so registrar and test must share one store for the lookup to succeed.
 */
#include "corvane/agent/attachment_registrar.hpp"

#include <gtest/gtest.h>

#include "corvane/records/attachment_store.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/fs.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

TEST(AttachmentRegistrar, RegistersLocalFilesInTheSharedStore) {
  corvane::testing::TempHome home("registrar");
  auto store = std::make_shared<corvane::records::AttachmentStore>(home.workspace());
  auto registrar = corvane::agent::make_attachment_registrar(store);
  fs::path src = home.root() / "chart.png";
  corvane::util::write_file_atomic(src, "\x89PNG data");

  corvane::json::Object ref =
      registrar->create_local("web:abc", src.string(), 30, std::string("msg-7"));
  EXPECT_EQ(ref.at("origin"), "assistant_local");
  EXPECT_EQ(ref.at("is_image"), true);
  auto record = store->get_record(std::string(ref.at("id").as_string()));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->message_id, "msg-7");
  EXPECT_EQ(record->session_id, "web:abc");
  EXPECT_FALSE(record->expires_at.has_value()) << "assistant attachments do not expire";
  EXPECT_EQ(corvane::util::read_file(record->storage_path), "\x89PNG data");

  // A path with no file behind it throws NotFound instead of yielding a reference.
  EXPECT_THROW(registrar->create_local("web:abc", (home.root() / "nope").string(), 30, {}),
               corvane::NotFound);
}
