// The schema tables and the schema-driven reader and writer.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "kova/mtproto/tl_object.hpp"

namespace kova::mtproto {
namespace {

// Checks the schema lookups against a text list of known ids, then sends whole objects through the
// writer and the reader. Objects are built with chained set calls, turned into bytes by tl_bytes
// and parsed again by read_tl_object, and the assertions look at the parsed result. The object
// tests share the message from sample_message: alone, nested in an update or packed with gzip.
// Failure shows as empty bytes from the writer and as an empty result from the reader.
TEST(TlSchema, TheGeneratedIdsMatchTheKnownList) {
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/mtproto-known-answers.txt");
  const std::regex row(R"(^(method|constructor) ([A-Za-z_.0-9]+)#([0-9a-f]{8})$)");
  int checked = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    EXPECT_EQ(schema_id(m[2].str()), std::stoul(m[3].str(), nullptr, 16)) << line;
    ++checked;
  }
  // A list that cannot be opened runs the loop zero times without a failed comparison; this count
  // is what fails then.
  EXPECT_GT(checked, 80);
  EXPECT_EQ(schema_name(0x3ae56482), "message");
  EXPECT_EQ(schema_id("no.such_thing"), 0u);
}

// Leaves "out" and "media" unset, so that the round trip can also check that absent optional
// fields stay absent.
TlObject sample_message() {
  TlVector entities;
  entities.emplace_back(TlObject::make("messageEntityBold").set("offset", std::int32_t{0}).set("length", std::int32_t{3}));
  entities.emplace_back(TlObject::make("messageEntityTextUrl")
                            .set("offset", std::int32_t{4})
                            .set("length", std::int32_t{2})
                            .set("url", TlValue::text("https://example.org")));
  return TlObject::make("message")
      .set("post", true)
      .set("id", std::int32_t{1234})
      .set("peer_id", TlObject::make("peerChannel").set("channel_id", std::int64_t{7001}))
      .set("date", std::int32_t{1700000000})
      .set("message", TlValue::text("Fed holds rates"))
      .set("entities", std::move(entities))
      .set("views", std::int32_t{10})
      .set("forwards", std::int32_t{2});
}

TEST(TlObjects, AMessageWithFlagsAndEntitiesRoundTrips) {
  const Bytes bytes = tl_bytes(sample_message());
  ASSERT_FALSE(bytes.empty());
  auto read = read_tl_object(bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "message");
  EXPECT_EQ(read->flag("post"), true);
  EXPECT_FALSE(read->has("out"));
  EXPECT_EQ(read->i32("id"), 1234);
  EXPECT_EQ(read->object("peer_id")->i64("channel_id"), 7001);
  EXPECT_EQ(read->text("message"), "Fed holds rates");
  ASSERT_EQ(read->vector("entities")->size(), 2u);
  EXPECT_EQ(read->i32("views"), 10);
  EXPECT_FALSE(read->has("media"));
  // Writing the parsed object again must give the same bytes, which also covers fields not
  // asserted one by one, such as "forwards".
  EXPECT_EQ(tl_bytes(*read), bytes);
}

TEST(TlObjects, UpdatesOfKindsTheClientIgnoresAreSkippedWhole) {
  TlVector list;
  // Stands before the message update: if its nested status were not consumed to the last byte, the
  // next element would be parsed from the wrong offset.
  list.emplace_back(TlObject::make("updateUserStatus")
                        .set("user_id", std::int64_t{5})
                        .set("status", TlObject::make("userStatusOnline").set("expires", std::int32_t{9})));
  list.emplace_back(TlObject::make("updateNewChannelMessage").set("message", sample_message()).set("pts", std::int32_t{3}).set("pts_count", std::int32_t{1}));
  list.emplace_back(TlObject::make("updateDeleteChannelMessages")
                        .set("channel_id", std::int64_t{7001})
                        .set("messages", TlVector{TlValue(std::int32_t{1}), TlValue(std::int32_t{2})})
                        .set("pts", std::int32_t{4})
                        .set("pts_count", std::int32_t{2}));
  auto updates = TlObject::make("updates").set("updates", std::move(list)).set("users", TlVector{}).set("chats", TlVector{});
  updates.set("date", std::int32_t{1}).set("seq", std::int32_t{0});
  const Bytes bytes = tl_bytes(updates);
  auto read = read_tl_object(bytes);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->vector("updates")->size(), 3u);
  EXPECT_EQ(std::get<TlObjectPtr>((*read->vector("updates"))[1].v)->name, "updateNewChannelMessage");
}

TEST(TlObjects, GzipPackedIsReadInPlaceAndBrokenInputIsRefused) {
  const Bytes inner = tl_bytes(sample_message());
  TlWriter w;
  // The packed payload is the complete serialized message, its constructor id included; the reader
  // returns that message itself, with no wrapper left to undo.
  w.u32(kGzipPacked).bytes(gzip(inner));
  auto read = read_tl_object(w.data());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->i32("id"), 1234);

  // TL data comes in units of four bytes, so dropping three leaves a single byte of the last unit.
  const Bytes cut(inner.begin(), inner.end() - 3);
  EXPECT_FALSE(read_tl_object(cut));
  TlWriter unknown;
  unknown.u32(0xdeadbeef).u32(0);
  EXPECT_FALSE(read_tl_object(unknown.data()));
  TlWriter bad_zip;
  // A well-formed TL string whose content is not gzip data: the string itself reads correctly and
  // the unpacking has to fail.
  bad_zip.u32(kGzipPacked).bytes(Bytes{1, 2, 3, 4});
  EXPECT_FALSE(read_tl_object(bad_zip.data()));
  // A required field missing is not written.
  EXPECT_TRUE(tl_bytes(TlObject::make("message").set("id", std::int32_t{1})).empty());
}

}  // namespace
}  // namespace kova::mtproto
