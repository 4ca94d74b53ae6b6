// The backup file: a full state through a file and back, the digest, the checks and the
// atomic write.
#include "kova/storage/backup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "kova/json/parse.hpp"
#include "kova/json/value.hpp"
#include "kova/storage/settings.hpp"
#include "kova/storage/encodings.hpp"
#include "test_support.hpp"

namespace kova::storage::backup {
namespace {

using testing::RawDb;
using testing::StoreTest;
using testing::TempDir;

// Two dashboards with one widget between them give the counts that the summary must report.
// Several later tests search the exported file for pieces of this document, such as "Other", a
// width of 400 and nextZIndex 3, so a change here has to be carried over to them.
workspace::WorkspaceDocument sample_workspace() {
  workspace::WidgetDocument w;
  w.id = "w1";
  w.widget_type = "chart";
  w.title = "Chart \"AAPL\"";
  // A quote, a tab and a two-byte character make the writer escape or encode something, so the
  // round trip covers more than plain text. The negative popout position below does the same for
  // numbers.
  w.config = {{"symbol", "AAPL"}, {"note", "tab\there \xC3\xA9"}};
  w.bounds = {0, 0, 400, 300};
  w.z_index = 2;
  w.popout = workspace::WidgetPopoutDocument{-8, 0, 640, 480, std::nullopt, std::nullopt, std::nullopt, false};
  workspace::WorkspaceDocument doc;
  doc.dashboards = {{"main", "Main", {w}}, {"other", "Other", {}}};
  doc.active_dashboard_id = "main";
  doc.active_widget_id = "w1";
  doc.next_z_index = 3;
  return doc;
}

kova::domain::ApplicationSettings sample_settings() {
  kova::domain::ApplicationSettings s;
  s.default_ticker = "QQQ";
  // The palette has to be there because the colour theme set next refers to it by its id, "mine".
  // It is also the one custom palette that the summary counts.
  s.custom_color_themes.push_back({"mine", "Mine", {}, "#112233", "#445566", "#778899"});
  s.color_theme = "custom:mine";
  return s;
}

// Binary mode keeps the bytes as they are, so the size can be compared with the summary's byte
// length.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Cuts an existing file to nothing first. The stream is closed on return, so a restore that
// follows reads the full text.
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Changes the first match only. A missing match fails the test, since a case that changed nothing
// would prove nothing. The assertion leaves this helper but not its caller, which goes on with the
// text unchanged.
void replace_once(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// Every test starts with two drawing sets and one conversation in the store. Workspace and
// settings are not stored here: export_backup takes them as arguments, so a store has a workspace
// only after a restore.
class BackupTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The keys are out of byte order and the price ends in a zero, to show after the restore what
    // is rewritten (the order) and what is kept (the digits).
    ASSERT_TRUE(drawings::save_drawing_set(s(), "equity:AAPL", R"([{"price":1.50,"kind":"hline"}])"));
    ASSERT_TRUE(drawings::save_drawing_set(s(), "crypto:BTC-USD", "[[1,2],null]"));
    ai::AiConversationDraft d;
    d.id = "conv-1";
    d.model = "sonnet";
    d.session_id = "sess";
    d.title = "Question";
    // The second message fills the tools, error and scripts fields that the first leaves empty, so
    // both forms go through the file.
    d.messages = {{"m1", ai::AiMessageRole::User, "hi", "[]", std::nullopt, "[]"},
                  {"m2", ai::AiMessageRole::Assistant, "yes", R"([{"tool":"x"}])", "boom", R"(["a.py"])"}};
    ASSERT_TRUE(ai::save_draft(s(), d));
    // Only the name is made here; no file exists at it until a test exports or writes one.
    path = (dir.path() / "state.kova-backup").string();
  }

  std::expected<RestoredBackup, StorageError> import() { return import_backup(s(), path); }

  std::string path;
};

TEST_F(BackupTest, FullStateRoundTripsThroughAFreshDataFolder) {
  auto summary = export_backup(s(), path, "0.4.82", sample_workspace(), sample_settings());
  ASSERT_TRUE(summary) << summary.error().diagnostic();
  const std::string file = read_file(path);
  // The reported length is that of the whole file, envelope included, not just of the payload.
  EXPECT_EQ(summary->byte_length, file.size());
  EXPECT_EQ(summary->dashboard_count, 2u);
  EXPECT_EQ(summary->widget_count, 1u);
  EXPECT_EQ(summary->custom_palette_count, 1u);
  EXPECT_EQ(summary->application_version, "0.4.82");
  // The order of the first members and the indent of two blanks are part of the written form, and
  // the text ends without a line break.
  EXPECT_TRUE(file.starts_with("{\n  \"format\": \"kova-desktop-backup\",\n  \"formatVersion\": 1,\n"));
  EXPECT_NE(file.back(), '\n');

  // A file this program writes carries the digest of its records written again.
  auto envelope = read_backup_envelope(file);
  ASSERT_TRUE(envelope) << envelope.error().text();
  EXPECT_EQ(envelope->payload_sha256, payload_digest(envelope->payload));

  // Read from the first store, to be compared with what the second store holds after the restore.
  auto sets = drawings::all_drawing_sets(s());
  auto conversations = ai::all_conversations(s());
  ASSERT_TRUE(sets && conversations);

  TempDir fresh;
  auto other = open(fresh.db());
  ASSERT_TRUE(other);
  auto restored = import_backup(*other, path);
  ASSERT_TRUE(restored) << restored.error().diagnostic();
  EXPECT_EQ(restored->summary, *summary);
  EXPECT_EQ(restored->workspace, sample_workspace());
  EXPECT_EQ(restored->settings, sample_settings());
  // The workspace needs two dereferences, one for the result and one for a store that may have
  // none; settings come back without that second layer.
  EXPECT_EQ(**workspace::load_workspace(*other), sample_workspace());
  EXPECT_EQ(*settings::load_settings(*other), sample_settings());
  EXPECT_EQ(*drawings::all_drawing_sets(*other), *sets);
  // The keys are sorted but 1.50 keeps its final zero, so the number passed through as text and
  // was not turned into a floating-point value and back.
  EXPECT_EQ((*drawings::load_drawing_set(*other, "equity:AAPL"))->drawings_json, R"([{"kind":"hline","price":1.50}])");
  EXPECT_EQ(*ai::all_conversations(*other), *conversations);
  RawDb raw(fresh.db());
  // The restored workspace row is stamped with the moment of the restore, the same one the caller
  // is given, and not with the time the backup was made.
  EXPECT_EQ(raw.value("SELECT updated_at FROM workspace_state"), time_text(restored->restored_at));
}

TEST_F(BackupTest, LayoutAndKeyOrderDoNotMatterButValuesDo) {
  ASSERT_TRUE(export_backup(s(), path, "0.4.82", sample_workspace(), sample_settings()));
  const std::string file = read_file(path);

  // Re-indented with tabs and carriage returns.
  std::string tabs;
  std::istringstream lines(file);
  for (std::string line; std::getline(lines, line);) {
    // Counts the leading blanks and turns each two into one tab, so four blanks become two tabs. A
    // blank line would have no such position, but the written file has none, and line breaks
    // inside JSON strings are escaped, so no value is split.
    const auto n = line.find_first_not_of(' ');
    tabs += std::string(n / 2, '\t') + line.substr(n) + "\r\n";
  }
  write_file(path, tabs);
  EXPECT_TRUE(import()) << "re-indented";

  // Every object's keys in byte order (the payload's members move too).
  auto value = kova::json::parse(file);
  ASSERT_TRUE(value);
  // The file's text is now different throughout, yet the digest holds, because it is taken over
  // the records written again in their own order and not over the bytes of the file.
  write_file(path, kova::json::to_string(*value, kova::json::Layout::indented));
  auto reordered = import();
  EXPECT_TRUE(reordered) << "reordered";

  // Upper-case digest.
  std::string upper = file;
  // The searched text, from its first quote to the one that opens the value, is 18 characters
  // long, so this is the first of the 64 hex digits of the SHA-256.
  const auto at = upper.find("\"payloadSha256\": \"") + 18;
  for (std::size_t i = at; i < at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  write_file(path, upper);
  EXPECT_TRUE(import()) << "upper-case digest";

  struct Case {
    const char* name;
    std::string from, to;
    StorageErrorKind kind;
  };
  // Each row makes one replacement in a good file. The workspace and settings rows break the
  // digest as well, yet they expect the error kind of their own document, so those checks have to
  // answer before the digest is compared. The changed dashboard name leaves a valid workspace, so
  // there only the digest can catch it.
  const Case cases[] = {
      {"a value changed", "\"name\": \"Other\"", "\"name\": \"Others\"", StorageErrorKind::InvalidBackup},
      {"a number's text changed", "\"nextZIndex\": 3", "\"nextZIndex\": 4", StorageErrorKind::InvalidBackup},
      {"digest changed", "\"payloadSha256\": \"", "\"payloadSha256\": \"0", StorageErrorKind::InvalidBackup},
      {"format in other case", "\"kova-desktop-backup\"", "\"Kova-desktop-backup\"", StorageErrorKind::InvalidBackup},
      {"format version 2", "\"formatVersion\": 1", "\"formatVersion\": 2", StorageErrorKind::UnsupportedBackup},
      {"undeclared envelope key", "\"formatVersion\": 1,", "\"formatVersion\": 1, \"extra\": 1,",
       StorageErrorKind::InvalidBackup},
      {"repeated envelope key", "\"formatVersion\": 1,", "\"formatVersion\": 1, \"formatVersion\": 1,",
       StorageErrorKind::InvalidBackup},
      {"trailing text", "\"payloadSha256\"", "\"payloadSha256\"", StorageErrorKind::InvalidBackup},
      {"blank version", "\"0.4.82\"", "\" 0.4.82\"", StorageErrorKind::InvalidBackup},
      {"invalid workspace", "\"width\": 400", "\"width\": 100", StorageErrorKind::InvalidWorkspace},
      {"invalid settings", "\"defaultTicker\": \"QQQ\"", "\"defaultTicker\": \"qqq\"",
       StorageErrorKind::InvalidApplicationSettings},
      {"empty drawings", "\"drawingsJson\": \"[[1,2],null]\"", "\"drawingsJson\": \"[]\"",
       StorageErrorKind::InvalidBackup},
      {"conversation fails its check", "\"title\": \"Question\"", "\"title\": \" \"", StorageErrorKind::InvalidBackup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = file;
    replace_once(changed, c.from, c.to);
    // The row's replacement puts back the same text, as it only has to find a match; the real
    // change is added here, after the closing brace.
    if (std::string_view(c.name) == "trailing text") changed += " x";
    write_file(path, changed);
    auto r = import();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
  }
  // Nothing of the refused files reached the store.
  EXPECT_EQ((*workspace::load_workspace(s()))->dashboards[1].name, "Other");
}

// The second record of one id goes through the conversation upsert: its contents, the first
// record's creation time.
TEST_F(BackupTest, RepeatedConversationIdRestoresOnceWithTheEarlierCreationTime) {
  ASSERT_TRUE(export_backup(s(), path, "0.4.82", sample_workspace(), sample_settings()));
  auto envelope = read_backup_envelope(read_file(path));
  ASSERT_TRUE(envelope);
  auto& conversations = envelope->payload.ai_conversations;
  ASSERT_EQ(conversations.size(), 1u);
  // Two different creation times, neither of them the present, show which record the kept time
  // comes from.
  conversations.front().created_at = "2025-01-01T00:00:00+00:00";
  auto later = conversations.front();
  later.title = "Question again";
  later.created_at = "2025-06-01T00:00:00+00:00";
  // One message fewer than the first record has, so a restore that added messages instead of
  // replacing them would be seen in the count.
  later.messages.resize(1);
  conversations.push_back(later);
  // The payload was changed, so its digest has to be made again, or the import would stop at the
  // digest and not reach the repeated id.
  envelope->payload_sha256 = payload_digest(envelope->payload);
  write_file(path, serialize_backup_envelope(*envelope));
  auto r = import();
  ASSERT_TRUE(r) << r.error().diagnostic();
  auto listed = ai::list_conversations(s());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  auto back = ai::load_conversation(s(), "conv-1");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->title, "Question again");
  EXPECT_EQ((*back)->created_at, "2025-01-01T00:00:00+00:00");
  EXPECT_EQ((*back)->messages.size(), 1u);
}

// Two sets of one symbol key pass the verification; the restore's second insert fails and the
// whole transaction is rolled back.
TEST_F(BackupTest, RepeatedSymbolKeyFailsTheRestoreAndChangesNothing) {
  ASSERT_TRUE(export_backup(s(), path, "0.4.82", sample_workspace(), sample_settings()));
  auto envelope = read_backup_envelope(read_file(path));
  ASSERT_TRUE(envelope);
  envelope->payload.chart_drawings.push_back(envelope->payload.chart_drawings.front());
  envelope->payload_sha256 = payload_digest(envelope->payload);
  write_file(path, serialize_backup_envelope(*envelope));
  // Saved after the export, so this set and the conversation below are in the store but not in the
  // file. They are still there at the end only if the deletes of the failed restore were undone
  // too.
  ASSERT_TRUE(drawings::save_drawing_set(s(), "equity:MSFT", "[1]"));
  ai::AiConversationDraft kept;
  kept.id = "kept";
  kept.title = "Kept";
  ASSERT_TRUE(ai::save_draft(s(), kept));
  auto r = import();
  ASSERT_FALSE(r);
  // The kind shows that the failure came from the database, after the file itself had passed; a
  // fault found in the file would be InvalidBackup.
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Database);
  auto msft = drawings::load_drawing_set(s(), "equity:MSFT");
  ASSERT_TRUE(msft);
  EXPECT_TRUE(*msft);
  auto conversation = ai::load_conversation(s(), "kept");
  ASSERT_TRUE(conversation);
  EXPECT_TRUE(*conversation);
  // No workspace was stored before the import, so finding one now would mean that a part of the
  // restore had stayed.
  EXPECT_FALSE(*workspace::load_workspace(s()));
}

TEST_F(BackupTest, OlderFileWithoutScriptsVerifiesOnlyByItsFilledInForm) {
  ASSERT_TRUE(export_backup(s(), path, "0.4.82", sample_workspace(), sample_settings()));
  auto envelope = read_backup_envelope(read_file(path));
  ASSERT_TRUE(envelope);
  // What an earlier version wrote: no scriptsJson in its messages, its digest over that text.
  std::string payload = serialize_backup_payload(envelope->payload);
  // Each call removes the scripts of one message. The second pattern has escaped quotes because
  // the scripts are JSON text held inside a JSON string.
  replace_once(payload, R"(,"scriptsJson":"[]")", "");
  replace_once(payload, R"(,"scriptsJson":"[\"a.py\"]")", "");
  // Put together by hand in compact form, with a creation time that has an offset instead of a
  // "Z", which must be readable too.
  const std::string older = R"({"format":"kova-desktop-backup","formatVersion":1,"createdAt":"2025-06-01T10:00:00+02:00",)"
                            R"("applicationVersion":"0.3.9","payload":)" +
                            payload + R"(,"payloadSha256":")" + sha256_hex(payload) + "\"}";
  write_file(path, older);
  // A digest over the file's own, shorter text is refused: only the records written again count.
  auto as_read = import();
  ASSERT_FALSE(as_read);
  EXPECT_EQ(as_read.error().kind(), StorageErrorKind::InvalidBackup);

  // The same file with its digest over the filled-in form restores, the scripts as "[]".
  auto read = read_backup_envelope(older);
  ASSERT_TRUE(read) << read.error().text();
  std::string filled = older;
  // Reading fills in the missing scripts, so payload_digest covers a longer text than the one
  // hashed above. Only the digest in the file changes; its payload still has no scriptsJson.
  replace_once(filled, sha256_hex(payload), payload_digest(read->payload));
  write_file(path, filled);
  auto r = import();
  ASSERT_TRUE(r) << r.error().diagnostic();
  EXPECT_EQ(r->summary.application_version, "0.3.9");
  auto back = ai::load_conversation(s(), "conv-1");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->messages[0].scripts_json, "[]");
  // The store held "a.py" for this message before. The file no longer has it, so the restore sets
  // it to an empty list and does not keep the stored value.
  EXPECT_EQ((*back)->messages[1].scripts_json, "[]");

  // The same file with a value changed no longer verifies.
  std::string tampered = filled;
  replace_once(tampered, "\"text\":\"hi\"", "\"text\":\"ho\"");
  write_file(path, tampered);
  EXPECT_EQ(import().error().kind(), StorageErrorKind::InvalidBackup);
}

TEST_F(BackupTest, ArrayFormEnvelopeRestores) {
  ASSERT_TRUE(export_backup(s(), path, "0.4.82", sample_workspace(), sample_settings()));
  auto envelope = read_backup_envelope(read_file(path));
  ASSERT_TRUE(envelope);
  const std::string payload = serialize_backup_payload(envelope->payload);
  // The envelope's members by position: format, format version, creation time, application
  // version, payload, digest. The creation time is not the one of the export and the digest still
  // fits, as it covers the payload alone.
  const std::string array = R"(["kova-desktop-backup", 1, "2026-01-02T03:04:05Z", "0.4.82", )" + payload + R"(, ")" +
                            envelope->payload_sha256 + "\"]";
  write_file(path, array);
  auto r = import();
  ASSERT_TRUE(r) << r.error().diagnostic();
}

TEST_F(BackupTest, RestoreReplacesOnlyItsTables) {
  ASSERT_TRUE(export_backup(s(), path, "0.4.82", sample_workspace(), sample_settings()));
  // This set, the conversation "later" and the row inserted directly below all come after the
  // export, so the restore has to remove them.
  ASSERT_TRUE(drawings::save_drawing_set(s(), "equity:MSFT", "[1]"));
  ai::AiConversationDraft later;
  later.id = "later";
  later.title = "Later";
  ASSERT_TRUE(ai::save_draft(s(), later));
  RawDb raw(dir.db());
  raw.exec("INSERT INTO chart_drawings VALUES ('equity:ZZZ', '[1]', '2026-01-01T00:00:00+00:00')");
  // The table names are read before and after: a restore exchanges rows and must leave the set of
  // tables as it was.
  const auto other_tables = raw.rows("SELECT name FROM sqlite_master WHERE type='table'");
  ASSERT_TRUE(import());
  EXPECT_FALSE(*drawings::load_drawing_set(s(), "equity:MSFT"));
  EXPECT_FALSE(*ai::load_conversation(s(), "later"));
  // Two are left, the sets saved in SetUp; MSFT and ZZZ are gone.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM chart_drawings"), "2");
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type='table'"), other_tables);
}

TEST_F(BackupTest, PathsAndFiles) {
  struct Case {
    std::string path;
    bool valid;
  };
  const std::string d = dir.path().string();
  // A path has to be absolute, lie in an existing folder, hold no control character and end in the
  // extension, in any letter case, with a name before it. That is why ".kova-backup" alone is
  // refused. Nothing needs to exist at the path itself: the first two rows name files that are not
  // there.
  const Case cases[] = {
      {d + "/a.kova-backup", true},
      {d + "/a.KOVA-Backup", true},
      {d + "/a.json", false},
      {d + "/.kova-backup", false},
      {d + "/a.kova-backupx", false},
      {"a.kova-backup", false},
      {d + "/missing/a.kova-backup", false},
      {d + "/a\x01.kova-backup", false},
      {"", false},
      {d + "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(validate_backup_path(c.path).has_value(), c.valid);
  }
  // Version texts may not be empty or have a blank or line break at either end, and may have at
  // most 64 characters; the two lines below stand on both sides of that limit.
  for (std::string_view v : {"", " 1", "1 ", "1\n"}) EXPECT_FALSE(validate_backup_version_text(v)) << v;
  EXPECT_TRUE(validate_backup_version_text(std::string(64, '1')));
  EXPECT_FALSE(validate_backup_version_text(std::string(65, '1')));

  // A bad destination writes nothing.
  EXPECT_EQ(export_backup(s(), d + "/a.json", "0.4.82", sample_workspace(), sample_settings()).error().kind(),
            StorageErrorKind::InvalidBackup);
  // The path is good this time, so the refusal comes from the workspace, which needs a dashboard,
  // and it must come before any file is made.
  auto bad_ws = sample_workspace();
  bad_ws.dashboards.clear();
  EXPECT_EQ(export_backup(s(), path, "0.4.82", bad_ws, sample_settings()).error().kind(),
            StorageErrorKind::InvalidWorkspace);
  EXPECT_FALSE(std::filesystem::exists(path));

  // An existing file is replaced; a folder at the destination fails and leaves no temporary file.
  write_file(path, "old");
  ASSERT_TRUE(export_backup(s(), path, "0.4.82", sample_workspace(), sample_settings()));
  EXPECT_NE(read_file(path), "old");
  // The folder has a valid backup name, so it passes the path check and the export fails later,
  // when the finished file cannot take the folder's place.
  const std::string folder = d + "/folder.kova-backup";
  std::filesystem::create_directory(folder);
  auto on_folder = export_backup(s(), folder, "0.4.82", sample_workspace(), sample_settings());
  ASSERT_FALSE(on_folder);
  EXPECT_EQ(on_folder.error().kind(), StorageErrorKind::BackupIo);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }

  // Restores: empty file, missing file, a folder.
  write_file(path, "");
  EXPECT_EQ(import().error().kind(), StorageErrorKind::InvalidBackup);
  // A file that cannot be opened is an I/O error, while something that is there but is no backup,
  // such as a folder or other text, is an invalid backup.
  EXPECT_EQ(import_backup(s(), d + "/missing.kova-backup").error().kind(), StorageErrorKind::BackupIo);
  EXPECT_EQ(import_backup(s(), folder).error().kind(), StorageErrorKind::InvalidBackup);
  write_file(path, "not json");
  EXPECT_EQ(import().error().kind(), StorageErrorKind::InvalidBackup);
}

// The path is swapped between a valid backup, a FIFO and /dev/zero while restores run: every
// restore answers (the old way opened the path again after the check and read it to its end).
TEST_F(BackupTest, PathSwappedDuringRestoreNeverFeedsTheRead) {
  const auto d = dir.path();
  const auto valid = d / "valid.kova-backup";
  ASSERT_TRUE(export_backup(s(), valid.string(), "0.4.82", sample_workspace(), sample_settings()));
  const auto fifo = d / "fifo";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here; /dev/zero
  // can be opened but has no end. Either would hang a restore that just opens and reads.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto swapped = d / "swapped.kova-backup";
  std::filesystem::create_symlink(valid, swapped);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::filesystem::path targets[] = {valid, fifo, "/dev/zero"};
    const auto next = d / "next-link";
    for (std::size_t i = 0; !stop; ++i) {
      std::error_code ec;
      std::filesystem::remove(next, ec);
      // The new link is made under another name and then renamed over the old one. A rename
      // replaces it in one step, so the restorer finds some target each time. The error_code forms
      // matter as well: an exception leaving this thread would end the whole program.
      std::filesystem::create_symlink(targets[i % 3], next, ec);
      std::filesystem::rename(next, swapped, ec);
    }
  });
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  std::vector<StorageErrorKind> failures;
  int restored = 0;
  // The restores run on a thread of their own so that the main thread can give up waiting if one
  // of them hangs.
  std::thread restorer([&] {
    for (int i = 0; i < 200; ++i) {
      auto r = import_backup(s(), swapped.string());
      // Taken after the import has returned, so a stuck restore does not hold the lock that the
      // waiting thread needs.
      std::lock_guard lock(mutex);
      if (r) ++restored;
      else failures.push_back(r.error().kind());
    }
    std::lock_guard lock(mutex);
    finished = true;
    cv.notify_all();
  });
  bool answered = false;
  {
    std::unique_lock lock(mutex);
    // Returns the value of finished, so it is false only when two minutes pass without the last
    // restore having ended. An early or spurious wake-up just checks again.
    answered = cv.wait_for(lock, std::chrono::minutes(2), [&] { return finished; });
  }
  // The swapper is stopped before the result is looked at, so that its thread is joined on either
  // way out.
  stop = true;
  swapper.join();
  if (!answered) {
    ADD_FAILURE() << "a restore never answered";
    std::_Exit(1);  // the restorer is stuck in a read it cannot leave
  }
  restorer.join();
  // Which target a restore meets is a matter of timing, so no number of successes is expected; a
  // failure just has to be one of these two kinds. The counters are read without the lock because
  // the join has ended the only thread that writes them.
  for (auto kind : failures) {
    EXPECT_TRUE(kind == StorageErrorKind::InvalidBackup || kind == StorageErrorKind::BackupIo) << kind_name(kind);
  }
  EXPECT_EQ(restored + static_cast<int>(failures.size()), 200);

  // Not swapped: a FIFO and a device are refused without being read.
  std::filesystem::remove(swapped);
  std::filesystem::create_symlink(fifo, swapped);
  EXPECT_EQ(import_backup(s(), swapped.string()).error().kind(), StorageErrorKind::InvalidBackup);
  std::filesystem::remove(swapped);
  std::filesystem::create_symlink("/dev/zero", swapped);
  EXPECT_EQ(import_backup(s(), swapped.string()).error().kind(), StorageErrorKind::InvalidBackup);
}

TEST_F(BackupTest, WrittenForTheUserOnlyAndLeftoversOfItsPatternRemoved) {
  const auto d = dir.path();
  // The process id is part of a temporary file's name, and the second row needs this process's
  // own.
  const std::string own = std::to_string(::getpid());
  struct Leftover {
    std::string name;
    bool old;
    bool removed;
  };
  // The names are a point, the destination's file name, a process id, a number and ".tmp". Process
  // 1 runs for as long as the system does, so it stands for a writer that is still alive: its
  // fresh file stays and its old one goes. The last row lacks the leading point and so does not
  // belong to the pattern.
  const Leftover leftovers[] = {
      {".state.kova-backup.99999999.17.tmp", false, true},  // its writer is gone
      {".state.kova-backup." + own + ".17.tmp", false, true},  // this process, not a write in flight
      {".state.kova-backup.1.17.tmp", false, false},  // a live process may still rename it
      {".state.kova-backup.1.18.tmp", true, true},    // ... but no write takes that long
      {".other.kova-backup.99999999.17.tmp", false, false},  // another destination's
      {".state.kova-backup.x.17.tmp", false, false},          // not the pattern
      {"state.kova-backup.99999999.17.tmp", false, false},
  };
  for (const auto& l : leftovers) {
    write_file(d / l.name, "{\"secret\": \"workspace\"}");
    if (l.old) {
      // Sets the file's time two hours back, so the row looks abandoned without the test having to
      // wait.
      std::filesystem::last_write_time(d / l.name, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    }
  }
  // An existing file that others could read is replaced by one they cannot.
  write_file(path, "old");
  // Readable by group and others, to show that the new file does not take over the mode of the one
  // it replaces.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  ASSERT_TRUE(export_backup(s(), path, "0.4.82", sample_workspace(), sample_settings()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves the permission bits, as st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& l : leftovers) {
    EXPECT_EQ(std::filesystem::exists(d / l.name), !l.removed) << l.name;
  }
  // The same mode has to come out where no file was there before.
  const auto fresh = (d / "fresh.kova-backup").string();
  ASSERT_TRUE(export_backup(s(), fresh, "0.4.82", sample_workspace(), sample_settings()));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Valid documents that make a file over the limit: an invalid backup (carrying the size for the
// log), and nothing written.
TEST_F(BackupTest, PayloadOverTheLimitIsInvalidAndWritesNothing) {
  // Two conversations of 150 messages with 60000 characters each make 18,000,000 bytes of text.
  // Both stay within the check's own limits (200 messages, 65536 characters), so saving works and
  // only the size of the whole file is too large.
  for (int c = 0; c < 2; ++c) {
    ai::AiConversationDraft big;
    big.id = "big-" + std::to_string(c);
    big.title = "Long";
    for (int m = 0; m < 150; ++m) {
      big.messages.push_back({"m" + std::to_string(m), ai::AiMessageRole::User, std::string(60000, 'x'), "[]",
                              std::nullopt, "[]"});
    }
    ASSERT_TRUE(ai::save_draft(s(), big));
  }
  auto r = export_backup(s(), path, "0.4.82", sample_workspace(), sample_settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageErrorKind::InvalidBackup);
  ASSERT_TRUE(r.error().oversized_bytes());
  // The lower bound shows that the limit was passed, the upper one that the reported number is
  // close to the real size of this data.
  EXPECT_GT(*r.error().oversized_bytes(), max_file_bytes);
  EXPECT_LT(*r.error().oversized_bytes(), max_file_bytes + 2'000'000);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(BackupTest, ClosedStoreIsClosedNotAFileError) {
  // A good file is at the path, so the errors below cannot come from a missing or broken one: the
  // closed store has to be what is reported, for the import and the export.
  ASSERT_TRUE(export_backup(s(), path, "0.4.82", sample_workspace(), sample_settings()));
  ASSERT_TRUE(close(s()));
  EXPECT_EQ(import().error().kind(), StorageErrorKind::Closed);
  EXPECT_EQ(export_backup(s(), path, "0.4.82", sample_workspace(), sample_settings()).error().kind(),
            StorageErrorKind::Closed);
}

TEST(BackupSummaryJson, Form) {
  // The fraction is 123456700 nanoseconds, and the JSON keeps all nine digits, the two zeros at
  // the end included. The numbers after the version are dashboards, widgets, custom palettes and
  // bytes, in that order; being different, they would show two members that had been swapped.
  BackupSummary s{Instant(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(123456700), "0.4.82", 2, 5, 1,
                  4096};
  EXPECT_EQ(serialize_backup_summary(s),
            R"({"createdAt":"2023-11-14T22:13:20.123456700Z","applicationVersion":"0.4.82","dashboardCount":2,)"
            R"("widgetCount":5,"customPaletteCount":1,"byteLength":4096})");
}

}  // namespace
}  // namespace kova::storage::backup
