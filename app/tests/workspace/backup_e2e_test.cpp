// End to end: backup files through the real executable. A file is verified only by the digest of
// its records written again; a repeated symbol key fails the restore and changes nothing, a
// repeated conversation id restores once; a backup too large for its file is refused as invalid
// and writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/storage/backup.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;
using test_support::HeadlessApp;

const std::string workspace_json =
    R"({"dashboards":[{"id":"main","name":"Main","widgets":[{"id":"w1","widgetType":"chart","title":"AAPL",)"
    R"("config":{"symbol":"AAPL"},"bounds":{"x":0,"y":0,"width":400,"height":300},"zIndex":1,)"
    R"("minimized":false,"maximized":false,"restoreBounds":null,"settingsOpen":false,"popout":null}]}],)"
    R"("activeDashboardId":"main","activeWidgetId":"w1","nextZIndex":2})";

// The two refusals differ in what they tell the user: an invalid file stays invalid and is not
// retryable, while a failed operation may be tried again. The tests compare the full text to tell
// which of the two happened.
const std::string backup_invalid =
    R"({"code":"backup_invalid","message":"The selected file is not a valid Kova Zirurur backup.","retryable":false})";
const std::string backup_failed = R"({"code":"backup_operation_failed",)"
                                  R"("message":"Kova Zirurur could not read or write the selected backup file.",)"
                                  R"("retryable":true})";

// Binary mode keeps line breaks exactly as given. The stream closes when the function returns, so
// the text is on disk before the application is asked to read it.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The path is escaped as a JSON string, quotes included, while the key goes in as it is. For
// example "sourcePath" and /t/a give {"input":{"sourcePath":"/t/a"}}.
std::string path_arg(std::string_view key, const fs::path& p) {
  std::string out = R"({"input":{")" + std::string(key) + R"(":)";
  json::append_escaped(out, p.string());
  return out + "}}";
}

std::string create_args(const fs::path& p) {
  std::string out = R"({"input":{"destinationPath":)";
  json::append_escaped(out, p.string());
  return out + R"(,"workspace":)" + workspace_json + R"(,"settings":{}}})";
}

TEST(BackupEndToEnd, DigestOverTheRecordsWrittenAgain) {
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  const fs::path made = kova.folder() / "made.kova-backup";
  auto created = kova.call("create_backup", create_args(made));
  ASSERT_TRUE(created.ok) << created.line;
  const std::string file = test_support::read_file(made);

  // The settings without "defaultTicker": read back with its default, the same records, the
  // same digest.
  const std::string key = "\"defaultTicker\": ";
  // The search relies on the backup being written with one field per line and a space after the
  // colon.
  const auto at = file.find(key);
  ASSERT_NE(at, std::string::npos);
  const auto line_start = file.rfind('\n', at) + 1;
  const auto line_end = file.find('\n', at) + 1;
  // `line_end` is one past the line break, so the character two before it is the last on the line.
  // A comma there means another field follows, and removing the whole line leaves valid JSON. In
  // `{`, break, `"defaultTicker": "X",`, break, the line starts at 2 and ends at 24, with the
  // comma at 22.
  ASSERT_EQ(file[line_end - 2], ',');
  std::string shorter = file;
  shorter.erase(line_start, line_end - line_start);
  const fs::path short_path = kova.folder() / "short.kova-backup";
  write_file(short_path, shorter);
  // The file still carries the digest of the full records. It can match only if the restore fills
  // in the default and hashes the records as written again, not the text it was given.
  auto restored = kova.call("restore_backup", path_arg("sourcePath", short_path));
  EXPECT_TRUE(restored.ok) << restored.line;

  // The same file whose digest covers its own shorter text is refused.
  auto parsed = json::parse(shorter);
  ASSERT_TRUE(parsed);
  const std::string payload = json::to_string(*parsed->find("payload"));
  // The envelope is put together by hand because the library's serializer would write the missing
  // field back in.
  std::string own = R"({"format":"kova-desktop-backup","formatVersion":1,"createdAt":)" +
                    json::to_string(*parsed->find("createdAt")) + R"(,"applicationVersion":)" +
                    json::to_string(*parsed->find("applicationVersion")) + R"(,"payload":)" + payload +
                    R"(,"payloadSha256":")" + storage::backup::sha256_hex(payload) + "\"}";
  const fs::path own_path = kova.folder() / "own.kova-backup";
  write_file(own_path, own);
  auto refused = kova.call("restore_backup", path_arg("sourcePath", own_path));
  EXPECT_FALSE(refused.ok);
  // The digest is correct for the text in the file, yet the answer is the invalid one, since the
  // rewritten records include the default and hash differently.
  EXPECT_EQ(json::to_string(refused.result), backup_invalid);
}

TEST(BackupEndToEnd, RepeatedSymbolKeyFailsTheRestoreAndChangesNothing) {
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_TRUE(kova.call("save_chart_drawings", R"({"input":{"symbolKey":"equity:AAPL","drawingsJson":"[1]"}})").ok);
  const fs::path made = kova.folder() / "made.kova-backup";
  ASSERT_TRUE(kova.call("create_backup", create_args(made)).ok);
  auto envelope = storage::backup::read_backup_envelope(test_support::read_file(made));
  ASSERT_TRUE(envelope) << envelope.error().text();
  ASSERT_EQ(envelope->payload.chart_drawings.size(), 1u);
  envelope->payload.chart_drawings.push_back(envelope->payload.chart_drawings.front());
  // The digest is made anew for the altered payload; otherwise the file would be refused for its
  // digest and the repeated key would never be reached.
  envelope->payload_sha256 = storage::backup::payload_digest(envelope->payload);
  const fs::path twice = kova.folder() / "twice.kova-backup";
  write_file(twice, storage::backup::serialize_backup_envelope(*envelope));

  // Saved after the backup was made, so the file does not hold it. If it can still be loaded after
  // the failed restore, the existing data was not replaced.
  ASSERT_TRUE(kova.call("save_chart_drawings", R"({"input":{"symbolKey":"equity:MSFT","drawingsJson":"[2]"}})").ok);
  auto failed = kova.call("restore_backup", path_arg("sourcePath", twice));
  EXPECT_FALSE(failed.ok);
  // The retryable answer, not the invalid one: the file passes its checks and the failure comes
  // while restoring its records.
  EXPECT_EQ(json::to_string(failed.result), backup_failed);
  auto kept = kova.call("load_chart_drawings", R"({"input":{"symbolKey":"equity:MSFT"}})");
  ASSERT_TRUE(kept.ok) << kept.line;
  // The drawings travel as a string that contains JSON, hence the quotes around [2].
  EXPECT_EQ(json::to_string(*kept.result.find("drawingsJson")), R"("[2]")");
}

TEST(BackupEndToEnd, RepeatedConversationIdRestoresOnce) {
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_TRUE(kova.call("ai_save_conversation",
                        R"({"draft":{"id":"conv-1","provider":"claude","model":"m","sessionId":null,)"
                        R"("resolvedModel":null,"title":"First","messages":[]}})")
                  .ok);
  const fs::path made = kova.folder() / "made.kova-backup";
  ASSERT_TRUE(kova.call("create_backup", create_args(made)).ok);
  auto envelope = storage::backup::read_backup_envelope(test_support::read_file(made));
  ASSERT_TRUE(envelope) << envelope.error().text();
  auto& conversations = envelope->payload.ai_conversations;
  ASSERT_EQ(conversations.size(), 1u);
  conversations.front().created_at = "2025-01-01T00:00:00+00:00";
  // The copy keeps the id and changes the title and the creation time, so the result shows which
  // entry each value came from.
  auto later = conversations.front();
  later.title = "Second";
  later.created_at = "2025-06-01T00:00:00+00:00";
  conversations.push_back(later);
  envelope->payload_sha256 = storage::backup::payload_digest(envelope->payload);
  const fs::path twice = kova.folder() / "twice.kova-backup";
  write_file(twice, storage::backup::serialize_backup_envelope(*envelope));

  auto restored = kova.call("restore_backup", path_arg("sourcePath", twice));
  ASSERT_TRUE(restored.ok) << restored.line;
  auto listed = kova.call("ai_list_conversations");
  ASSERT_TRUE(listed.ok) << listed.line;
  ASSERT_EQ(listed.result.as_array().size(), 1u) << listed.line;
  auto loaded = kova.call("ai_load_conversation", R"({"id":"conv-1"})");
  ASSERT_TRUE(loaded.ok) << loaded.line;
  // The entries merge into one: the title is the second entry's, while the creation time stays
  // that of the first.
  EXPECT_EQ(loaded.result.find("title")->as_string(), "Second");
  EXPECT_EQ(loaded.result.find("createdAt")->as_string(), "2025-01-01T00:00:00+00:00");
}

TEST(BackupEndToEnd, OversizedBackupIsInvalidAndWritesNothing) {
  // Each call below moves some 9 MiB through the store and the pipes: a few seconds on two busy
  // cores, many more where the disk is shared; nothing here is meant to run out of time.
  constexpr auto kLargeCall = std::chrono::seconds(60);
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  // Each conversation holds 150 texts of 60000 characters, 9,000,000 in all, so the two together
  // put at least 18,000,000 bytes into the backup. Saving them in two calls keeps each request at
  // half that size.
  for (int c = 0; c < 2; ++c) {
    std::string draft = R"({"draft":{"id":"big-)" + std::to_string(c) +
                        R"(","provider":"claude","model":"m","sessionId":null,"resolvedModel":null,"title":"Long",)"
                        R"("messages":[)";
    for (int m = 0; m < 150; ++m) {
      if (m > 0) draft += ',';
      draft += R"({"id":"m)" + std::to_string(m) + R"(","role":"user","text":")" + std::string(60000, 'x') +
               R"(","toolsJson":"[]","error":null,"scriptsJson":"[]"})";
    }
    draft += "]}}";
    auto saved = kova.call("ai_save_conversation", draft, "main", kLargeCall);
    ASSERT_TRUE(saved.answered);
    // The line is cut to 300 characters so that a failure does not flood the test output.
    ASSERT_TRUE(saved.ok) << saved.line.substr(0, 300);
  }
  const fs::path made = kova.folder() / "big.kova-backup";
  auto created = kova.call("create_backup", create_args(made), "main", kLargeCall);
  // Checked before the refusal, so a call that got no answer is not mistaken for one that was
  // refused.
  ASSERT_TRUE(created.answered);
  EXPECT_FALSE(created.ok);
  EXPECT_EQ(json::to_string(created.result), backup_invalid);
  // A refused backup must not leave a partial file at the chosen path.
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
}  // namespace kova::app
