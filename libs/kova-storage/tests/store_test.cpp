// Opening, migrating, checking, locking and closing real database files.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fresh_file.hpp"
#include "fresh_image.hpp"
#include "test_support.hpp"

namespace kova::storage {
namespace {

using testing::RawDb;
using testing::StoreTest;
using testing::TempDir;

// Checks how the store makes, migrates, refuses, locks and closes database files, and how its
// connection runs statements. The helpers turn a file into text that can be compared: its objects,
// its full state, and the state of a file the store has just made, which is the measure for files
// that came about in other ways. RawDb works on the same file beside the store, to bring it to an
// older version before the open and to read it afterwards. With KOVA_UPDATE_FIXTURES set, two of
// the tests write what they derive, the schema fixture and the current schema source, before they
// compare.
std::string schema_dump(RawDb& db) {
  std::string out;
  for (const auto& row : db.rows("SELECT type || ' ' || name || ' ON ' || tbl_name || char(10) || COALESCE(sql, '') "
                                 "FROM sqlite_master ORDER BY type, name")) {
    out += row + "\n\n";
  }
  return out;
}

// Read in binary, so line ends stay as they are. A file that cannot be opened gives an empty
// string, which shows up as a failed comparison.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::filesystem::path schema_fixture = std::filesystem::path(KOVA_TEST_DIR) / "fixtures" / "schema_v27.txt";

// Gives "1,2,3" for a current version of 3: the same form as SQLite's group_concat with its
// default comma.
std::string all_versions() {
  std::string out;
  for (int v = 1; v <= current_schema_version; ++v) {
    if (v > 1) out += ',';
    out += std::to_string(v);
  }
  return out;
}

TEST(StoreOpen, FreshFileGetsEveryScriptAndTheSnapshotSchema) {
  TempDir dir;
  kova::log::Capture capture;
  auto store = open(dir.db());
  ASSERT_TRUE(store.has_value()) << store.error().diagnostic();
  EXPECT_TRUE(std::filesystem::exists(dir.db()));
  RawDb raw(dir.db());
  // The inner SELECT puts the versions in order before they are joined; the joined text is
  // compared as a whole.
  EXPECT_EQ(raw.value("SELECT group_concat(version) FROM (SELECT version FROM schema_migrations ORDER BY version)"),
            all_versions());
  // The old name of the order log must not be in a new file; the migrations move that table to
  // broker_orders.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sqlite_master WHERE name='paper_orders'"), "0");
  // WAL mode is recorded in the file itself, so this second connection sees what the store chose.
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
  const std::string dump = schema_dump(raw);
  if (std::getenv("KOVA_UPDATE_FIXTURES") != nullptr) {
    // The unnamed stream closes at the end of this statement, so the comparison below already
    // reads the new text.
    std::ofstream(schema_fixture, std::ios::binary) << dump;
  }
  EXPECT_EQ(dump, read_file(schema_fixture));
  EXPECT_TRUE(testing::storage_failures(capture).empty());
  EXPECT_TRUE(close(*store).has_value());
}

// The objects a schema script must make, in the order the scripts made them: what SQLite makes
// itself (the id sequences, the full-text index's own tables, the keys' indexes) is left out.
const std::string made_objects =
    "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name NOT IN "
    "(SELECT name FROM pragma_table_list WHERE type = 'shadow') ORDER BY rowid";

// The quoted columns of a table, joined for a SELECT.
std::string quoted_columns(RawDb& db, const std::string& table, const std::string& join) {
  // Builds one quote("name") for each column, in table order. SQLite's quote() turns a value into
  // an SQL literal, so NULL, numbers, blobs and text with quotes in it can all be printed, and
  // told apart. Columns a and b with the join ", " give quote("a"), quote("b").
  std::string out;
  for (const auto& column : db.rows("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) {
    if (!out.empty()) out += join;
    out += "quote(\"" + column + "\")";
  }
  return out;
}

// The current schema script as the migrations make it: the objects of a file brought through
// every script, the rows the scripts put in (other than their versions) and every version.
std::string schema_script_of(RawDb& db) {
  // One transaction around everything: a script that stops before its COMMIT leaves no half-made
  // schema behind.
  std::string out = "BEGIN IMMEDIATE;\n";
  // The order of creation puts a table ahead of the indexes and triggers that name it.
  for (const auto& sql : db.rows(made_objects)) out += sql + ";\n";
  // The id sequences too: a table rebuilt with AUTOINCREMENT leaves its row even when empty.
  for (const auto& table : db.rows("SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table' AND "
                                   "(name NOT LIKE 'sqlite\\_%' ESCAPE '\\' OR name = 'sqlite_sequence') AND "
                                   "name != 'schema_migrations' ORDER BY name")) {
    // A query that writes statements: each row of the table comes back as the INSERT that would
    // make it again. For a table t with columns a and b it selects 'INSERT INTO "t" VALUES (' ||
    // quote("a") || ', ' || quote("b") || ');'. The full-text index's own tables are of type
    // 'shadow' and so are not among these.
    for (const auto& row : db.rows("SELECT 'INSERT INTO \"" + table + "\" VALUES (' || " +
                                   quoted_columns(db, table, " || ', ' || ") + " || ');' FROM \"" + table + "\"")) {
      out += row + "\n";
    }
  }
  // The versions are written apart from the other rows, because their time must be the moment the
  // script runs and not the moment it was derived.
  out += "INSERT INTO schema_migrations(version, applied_at) VALUES";
  const auto versions = db.rows("SELECT version FROM schema_migrations ORDER BY version");
  for (std::size_t i = 0; i < versions.size(); ++i) {
    out += std::string(i == 0 ? "\n" : ",\n") + "  (" + versions[i] + ", CURRENT_TIMESTAMP)";
  }
  return out + ";\nCOMMIT;";
}

// Everything of a file that its schema decides: the objects, every table's rows (the full-text
// index's own and the id sequences included; of the versions, only which), the header's settings.
std::string database_state(RawDb& db) {
  std::string out = schema_dump(db);
  // These settings are not visible in the list of objects, so two files with the same tables could
  // still differ in them.
  for (const char* setting : {"user_version", "application_id", "page_size", "auto_vacuum", "encoding", "journal_mode"}) {
    out += std::string(setting) + " " + db.value(std::string("PRAGMA ") + setting) + "\n";
  }
  // Shadow tables are taken in here, since the full-text index keeps its content there.
  // sqlite_schema is left out: it also holds root page numbers, which depend on how the file grew,
  // and its texts are already in the dump above.
  for (const auto& table : db.rows("SELECT name FROM pragma_table_list WHERE schema = 'main' AND type IN ('table', "
                                   "'shadow') AND name != 'sqlite_schema' ORDER BY name")) {
    // The times the scripts ran differ from file to file, so of this table only the version
    // numbers are compared.
    const std::string columns = table == "schema_migrations" ? "version" : quoted_columns(db, table, ", ");
    out += "rows of " + table + "\n";
    // Sorted by the first column rather than left in storage order.
    for (const auto& row : db.rows("SELECT " + columns + " FROM \"" + table + "\" ORDER BY 1")) out += row + "\n";
  }
  return out;
}

// The state of a file the store made new.
std::string fresh_state() {
  TempDir fresh;
  // The opened store is a temporary and is gone after this statement, so the raw connection reads
  // a file that no store holds open.
  EXPECT_TRUE(open(fresh.db()).has_value());
  RawDb made(fresh.db());
  return database_state(made);
}

const std::filesystem::path schema_source = std::filesystem::path(KOVA_TEST_DIR) / ".." / "src" / "current_schema.cpp";

// The script a file without a schema gets is generated from the migrations, never written by
// hand: KOVA_UPDATE_FIXTURES=1 writes it anew.
TEST(StoreOpen, TheCurrentSchemaScriptIsWhatTheMigrationsMake) {
  TempDir dir;
  { RawDb raw(dir.db()); raw.apply_scripts(current_schema_version); }
  // A second connection, opened after the one that ran the scripts has closed.
  RawDb raw(dir.db());
  const std::string derived = schema_script_of(raw);
  if (std::getenv("KOVA_UPDATE_FIXTURES") != nullptr) {
    // The script goes into a raw string with the delimiter sql, so its quotes and line ends need
    // no escaping. The SQL itself must not contain that closing mark.
    std::ofstream(schema_source, std::ios::binary)
        << "// Written by the store tests from the scripts of migration_scripts.cpp: never edit it by hand.\n"
           "#include <string_view>\n\n#include \"kova/storage/migrations.hpp\"\n\nnamespace kova::storage {\n\n"
           "namespace {\n\nconstexpr std::string_view script = R\"sql("
        << derived
        << ")sql\";\n\n}  // namespace\n\nstd::string_view current_schema_script() { return script; }\n\n"
           "}  // namespace kova::storage\n";
  }
  // The script on the left is the one compiled into this program. After a run that wrote a changed
  // source, this still fails until the program is built again.
  EXPECT_EQ(std::string(current_schema_script()), derived);
}

// A new file (made whole beside its name, or given its schema in place when a file without one
// is already there) holds what a file brought from each earlier version holds.
TEST(StoreOpen, FreshFileEqualsOneMigratedFromEveryEarlierVersion) {
  const std::string expected = fresh_state();
  // Makes sure the state really includes the full-text index's own rows; without them the
  // comparisons below would say nothing about the index.
  EXPECT_NE(expected.find("rows of research_search_config\n'version'|4\n"), std::string::npos) << expected;
  // Version 0 is an empty file already there; the current version, every script applied.
  for (std::int64_t version = 0; version <= current_schema_version; ++version) {
    SCOPED_TRACE(version);
    TempDir dir;
    { RawDb raw(dir.db()); raw.apply_scripts(version); }
    auto store = open(dir.db());
    ASSERT_TRUE(store.has_value()) << store.error().diagnostic();
    RawDb raw(dir.db());
    EXPECT_EQ(database_state(raw), expected);
  }
}

// Sorted, because a directory gives its entries in no fixed order. Files SQLite puts beside the
// database are listed too, so a comparison with one name also says that no log or half-made file
// is left.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What a start killed at any moment of making a new file leaves, and what a database deleted by
// hand leaves beside its name: the next open has the whole current file, and nothing else stays.
TEST(StoreOpen, WhateverAKilledFreshStartLeftTheNextOpenCompletes) {
  const std::string expected = fresh_state();
  const std::string name(database_file_name);
  struct Case {
    const char* moment;
    // Brings the empty folder to the state it would have at that moment.
    std::function<void(const TempDir&)> leave;
  };
  const Case cases[] = {
      {"before anything was written", [](const TempDir&) {}},
      {"while the new file was written beside its name",
       [&](const TempDir& dir) { std::ofstream(dir.path() / (name + ".fresh-12345.678")) << std::string(8192, '\0'); }},
      {"after SQLite created the file in place, before its first write (earlier versions)",
       [](const TempDir& dir) { std::ofstream(dir.db()).flush(); }},
      {"after the new file took its name", [](const TempDir& dir) {
         // Made and closed in another folder first, so that all its content is in the main file
         // and copying that one file is enough.
         TempDir other;
         { auto store = open(other.db()); ASSERT_TRUE(store.has_value()); ASSERT_TRUE(close(*store).has_value()); }
         std::filesystem::copy_file(other.db(), dir.db());
       }},
      {"a log whose database was deleted", [&](const TempDir& dir) {
         TempDir other;
         // This connection stays open until the copy is made: closing the last connection would
         // move the log into the database and remove it. Automatic checkpoints are off for the
         // same reason.
         RawDb stale(other.db());
         stale.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
         stale.exec("CREATE TABLE stale (x); INSERT INTO stale VALUES (1);");
         // Only the log is copied, without its database, so the store finds it beside a name that
         // is free.
         std::filesystem::copy_file(other.path() / (name + "-wal"), dir.path() / (name + "-wal"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    TempDir dir;
    c.leave(dir);
    auto store = open(dir.db());
    ASSERT_TRUE(store.has_value()) << store.error().diagnostic();
    ASSERT_TRUE(close(*store).has_value());
    // The file made beside the name and the old log are gone, and after the close no log of the
    // new database remains either.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
    RawDb raw(dir.db());
    // The table named stale would show up here if the old log had been played into the new file.
    EXPECT_EQ(database_state(raw), expected);
    EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
  }
}

// The image compiled into the store is what the current schema script makes now, byte for byte
// but for the times, which each new file gets when it is made.
TEST(StoreOpen, TheBuiltImageIsWhatTheScriptMakesNow) {
  const auto made = make_fresh_image();
  ASSERT_TRUE(made.has_value());
  const BuiltImage built = built_fresh_image();
  // The image records the SQLite version that wrote it. Another version may lay a file out
  // differently, so a byte comparison makes sense only when the two are the same.
  EXPECT_EQ(image_library_version(built.bytes), sqlite3_libversion_number());
  EXPECT_EQ(std::vector<std::size_t>(built.stamps.begin(), built.stamps.end()), made->stamps);
  // One time for each recorded version, as each row of schema_migrations has its own.
  EXPECT_EQ(made->stamps.size(), static_cast<std::size_t>(current_schema_version));
  std::string expected(built.bytes);
  // At each place the built image holds a fixed stamp. Putting the new image's time there leaves
  // no allowed difference, so the rest must be equal.
  for (const std::size_t at : built.stamps) {
    // Checked first, since an offset beyond the end would make substr throw instead of failing the
    // test.
    ASSERT_LE(at + stamp_size, expected.size());
    EXPECT_EQ(expected.substr(at, stamp_size), built_stamp);
    expected.replace(at, stamp_size, made->stamp);
  }
  // The sizes must be known to be equal here: mismatch is given no end for the second range and
  // reads as far as the first one goes.
  ASSERT_EQ(expected.size(), made->bytes.size());
  const auto differ = std::mismatch(expected.begin(), expected.end(), made->bytes.begin());
  EXPECT_TRUE(differ.first == expected.end()) << "first difference at byte " << (differ.first - expected.begin());
}

// Whichever way a new file is made (the build's image where the running SQLite made it, the
// script run now where another one did), it holds the current schema and the time it was made.
TEST(StoreOpen, ANewFileHoldsTheTimeItWasMade) {
  const std::string expected = fresh_state();
  const BuiltImage built = built_fresh_image();
  const int library = image_library_version(built.bytes);
  // The second value claims a SQLite version other than the one in the image, which sends the same
  // call down the way that runs the script.
  for (const int running : {library, library + 1}) {
    SCOPED_TRACE(running);
    TempDir dir;
    // The times before and after the making enclose it; the stamps in the file must lie between
    // them.
    const auto before = current_stamp();
    auto file = write_fresh_file(dir.db(), built, running);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->commit().has_value());
    const auto after = current_stamp();
    ASSERT_TRUE(before && after);
    auto store = open(dir.db());
    ASSERT_TRUE(store.has_value()) << store.error().diagnostic();
    RawDb raw(dir.db());
    EXPECT_EQ(database_state(raw), expected);
    EXPECT_EQ(raw.value("SELECT count(*) FROM schema_migrations"), std::to_string(current_schema_version));
    // The times are compared as text, and with the largest unit written first the order of the
    // text is the order of time. The smallest and the largest stamp together bound all the rows.
    EXPECT_GE(raw.value("SELECT min(applied_at) FROM schema_migrations"), *before);
    EXPECT_LE(raw.value("SELECT max(applied_at) FROM schema_migrations"), *after);
  }
}

// A new file written ahead of the open takes its name only when published, and only where the
// name is free; dropped unpublished, it leaves nothing.
TEST(StoreOpen, ANewFileWrittenAheadTakesItsNameOnlyWhenPublished) {
  const std::string name(database_file_name);
  {
    TempDir dir;
    { auto dropped = NewDatabaseFile::prepare(dir.db()); }
    // The prepared file went away with its object at the end of the inner block.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
  }
  {
    TempDir dir;
    auto first = NewDatabaseFile::prepare(dir.db());
    // Both are prepared while the name is free, so it is the publishing, not the preparing, that
    // decides which one gets it.
    auto second = NewDatabaseFile::prepare(dir.db());
    EXPECT_FALSE(std::filesystem::exists(dir.db()));
    EXPECT_TRUE(first.publish());
    const auto published = read_file(dir.db());
    EXPECT_FALSE(second.publish());
    // An object can publish once; a second call gives false and, as checked below, changes
    // nothing.
    EXPECT_FALSE(first.publish());
    // The second object is still alive here, so its refused publish has already removed its own
    // file.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
    EXPECT_EQ(read_file(dir.db()), published);
    // Preparing when the name is already taken does no harm either: the publish is refused and the
    // file there opens as before.
    auto again = NewDatabaseFile::prepare(dir.db());
    EXPECT_FALSE(again.publish());
    auto store = open(dir.db());
    ASSERT_TRUE(store.has_value()) << store.error().diagnostic();
    RawDb raw(dir.db());
    EXPECT_EQ(database_state(raw), fresh_state());
  }
}

// A file size limit below the new file's size, as a disk that cannot hold it: writes past it fail
// (EFBIG, the signal ignored as the application ignores it). Set for the test's life.
class FileSizeLimit {
 public:
  // Ignores the signal before the limit is set; in its default handling a write past the limit
  // would end the whole process. The limit applies to every file this process writes, not only to
  // the database, so the object should live as briefly as possible.
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Only the soft limit is changed. The hard one stays as it was, which is what allows the
    // destructor to raise the soft limit again.
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  // Undoes the steps in reverse: the limit is lifted first, so there is no moment with the low
  // limit and the default signal handling together.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }
  // False when the system refused the limit. The test must check it, since without a limit the
  // writes would succeed.
  bool set() const { return set_; }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = SIG_DFL;
  bool set_ = false;
};

// Where the new file does not fit, the open fails and says that there is no room, with the figures;
// nothing stands at the name (SQLite is not let make a file without the schema there), nor beside
// it. With room again, the next open makes the whole file.
TEST(StoreOpen, ANewFileThatDoesNotFitLeavesNothingAtTheName) {
  const std::size_t image = built_fresh_image().bytes.size();
  // Keeps the three limits below apart from each other and under the size of the file.
  ASSERT_GT(image, 8192u);
  // No byte at all, a first part of the file, and all but the last byte: a failure at the start,
  // on the way and at the very end.
  for (const std::size_t limit : {std::size_t{0}, std::size_t{4096}, image - 1}) {
    SCOPED_TRACE(limit);
    TempDir dir;
    // The message names the folder, the limit in force and the size needed, so each limit has its
    // own text.
    const std::string expected = "there is no room for a new database in " + dir.path().string() +
                                 ": this process may write files of at most " + std::to_string(limit) +
                                 " bytes (it needs " + std::to_string(image) + " bytes)";
    kova::log::Capture capture;
    {
      // In a block of its own: the open further down needs the old limit back.
      FileSizeLimit small(limit);
      ASSERT_TRUE(small.set());
      auto ahead = NewDatabaseFile::prepare(dir.db());
      EXPECT_FALSE(ahead.publish());
      ASSERT_TRUE(ahead.failure().has_value());
      EXPECT_TRUE(out_of_room(*ahead.failure()));
      // Fails for the same reason as the file prepared ahead, and does not fall back to letting
      // SQLite make one.
      auto store = open(dir.db());
      ASSERT_FALSE(store.has_value());
      EXPECT_TRUE(out_of_room(store.error()));
      ASSERT_TRUE(store.error().cause().has_value());
      EXPECT_EQ(store.error().cause()->text, expected);
    }
    // Two attempts, the one ahead and the open, with one line each.
    EXPECT_EQ(testing::storage_failures(capture),
              std::vector<std::string>(2, "event=storage_failed database operation failed: " + expected));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    auto store = open(dir.db());
    ASSERT_TRUE(store.has_value()) << store.error().diagnostic();
    RawDb raw(dir.db());
    EXPECT_EQ(database_state(raw), fresh_state());
  }
}

TEST(StoreOpen, CurrentFileRunsNoScript) {
  TempDir dir;
  { auto store = open(dir.db()); ASSERT_TRUE(store.has_value()); }
  RawDb raw(dir.db());
  // Marks the rows with a word no script would write, so a script that ran again or recorded
  // itself anew would be seen.
  raw.exec("UPDATE schema_migrations SET applied_at = 'then'");
  auto again = open(dir.db());
  ASSERT_TRUE(again.has_value());
  // Count, smallest and largest in one value: there are 27 rows and all still hold the mark. The
  // number has to follow the current version.
  EXPECT_EQ(raw.value("SELECT COUNT(*) || ' ' || MIN(applied_at) || ' ' || MAX(applied_at) FROM schema_migrations"),
            "27 then then");
}

TEST(StoreOpen, EveryEarlierVersionMigratesToTheCurrentSchema) {
  const std::string expected = read_file(schema_fixture);
  // Stops before the current version, for which no script would be left to run.
  for (std::int64_t version = 1; version < current_schema_version; ++version) {
    SCOPED_TRACE(version);
    TempDir dir;
    { RawDb raw(dir.db()); raw.apply_scripts(version); }
    auto store = open(dir.db());
    ASSERT_TRUE(store.has_value()) << store.error().diagnostic();
    RawDb raw(dir.db());
    EXPECT_EQ(raw.value("SELECT group_concat(version) FROM (SELECT version FROM schema_migrations ORDER BY version)"),
              all_versions());
    // Compared with the fixture file and not with a fresh database, so a change that affects both
    // ways of making a file is noticed as well.
    EXPECT_EQ(schema_dump(raw), expected);
  }
}

TEST(StoreOpen, OnlyTheHighestRecordedVersionCounts) {
  TempDir dir;
  {
    RawDb raw(dir.db());
    raw.apply_scripts(5);
    // The tables of scripts 3 and 4 are there, only their records are missing. Since 5 is the
    // highest record, the open runs 6 to 27. Running 3 and 4 again is not tried, and their numbers
    // stay absent from the list.
    raw.exec("DELETE FROM schema_migrations WHERE version IN (3, 4)");
  }
  ASSERT_TRUE(open(dir.db()).has_value());
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT group_concat(version) FROM (SELECT version FROM schema_migrations ORDER BY version)"),
            "1,2,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27");
}

TEST(StoreOpen, SelectionStoredAtVersion13IsDropped) {
  TempDir dir;
  {
    RawDb raw(dir.db());
    raw.apply_scripts(13);
    // A row as it could stand at version 13; the scripts after it are expected to remove it.
    raw.exec("INSERT INTO broker_selection VALUES (1, 'ibkr', 'live', '2025-01-01T00:00:00+00:00')");
  }
  ASSERT_TRUE(open(dir.db()).has_value());
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM broker_selection"), "0");
  // The table now takes a row with nulls in its second and third columns.
  raw.exec("INSERT INTO broker_selection VALUES (1, NULL, NULL, 'now')");
}

TEST(StoreOpen, OrderLogInPaperOrdersMovesWithItsIds) {
  TempDir dir;
  {
    RawDb raw(dir.db());
    raw.apply_scripts(21);
    // The old table is made by hand on top of script 21, with rows for the later scripts to move.
    // The ids 7 and 9 leave a gap, so rows numbered anew would not pass.
    raw.exec(
        "CREATE TABLE paper_orders (id INTEGER PRIMARY KEY AUTOINCREMENT, client_order_id TEXT NOT NULL, "
        "broker_order_id TEXT, event TEXT NOT NULL, symbol TEXT NOT NULL, quantity TEXT NOT NULL, order_type TEXT NOT "
        "NULL, time_in_force TEXT NOT NULL, limit_price TEXT, fill_quantity TEXT, fill_price TEXT, detail TEXT NOT "
        "NULL, recorded_at TEXT NOT NULL) STRICT;"
        "INSERT INTO paper_orders VALUES (7, 'c1', 'b1', 'intent', 'AAPL', '1', 'market', 'day', NULL, NULL, NULL, "
        "'', 't1');"
        "INSERT INTO paper_orders VALUES (9, 'c1', 'b1', 'filled', 'AAPL', '1', 'market', 'day', NULL, '1', '10.5', "
        "'', 't2');");
  }
  ASSERT_TRUE(open(dir.db()).has_value());
  RawDb raw(dir.db());
  EXPECT_EQ(raw.rows("SELECT id, event, fill_price FROM broker_orders ORDER BY id"),
            (std::vector<std::string>{"7|intent|NULL", "9|filled|10.5"}));
  // The pattern also finds leftovers whose names merely begin with the old one, such as its
  // indexes.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'paper_orders%'"), "0");
  // The sequence continues above the moved ids.
  raw.exec("INSERT INTO broker_orders(client_order_id, event, symbol, quantity, order_type, time_in_force, detail, "
           "recorded_at) VALUES ('c2', 'intent', 'MSFT', '1', 'market', 'day', '', 't3')");
  // One above the moved 9. A sequence that started afresh would not give this id.
  EXPECT_EQ(raw.value("SELECT MAX(id) FROM broker_orders"), "10");
}

TEST(StoreOpen, OlderPaperFillsLearnTheirBook) {
  TempDir dir;
  {
    RawDb raw(dir.db());
    raw.apply_scripts(25);
    // A template with two places marked {}: the first for the id, the second for the origin.
    const std::string fill =
        "INSERT INTO paper_fills(id, instrument_id, symbol, display_name, asset_class, currency, contract_multiplier, "
        "provider_symbol, quantity, price, fees, filled_at, origin, note) VALUES ({}, 'equity:AAPL', 'AAPL', 'Apple', "
        "'equity', 'USD', '1', 'AAPL', '1', '10', '0', 't', '{}', '');";
    // Each find meets the first mark still left, so the order of the two replacements matters: id,
    // then origin.
    auto f = [&](int id, const char* origin) {
      std::string sql = fill;
      sql.replace(sql.find("{}"), 2, std::to_string(id));
      sql.replace(sql.find("{}"), 2, origin);
      return sql;
    };
    // Three fills that came from orders, each with another trace to its broker, and one entered by
    // hand with none.
    raw.exec(f(1, "order") + f(2, "order") + f(3, "order") + f(4, "manual"));
    // Fill 1 has progress rows 5 and 4, written in that order; row 4 leads through ref-a to ibkr,
    // live, U123. Fill 2 has no submission, but its broker order id has the form of a UUID, which
    // gives alpaca and paper with no account. Fill 3 differs from it in having a plain number as
    // order id, which settles nothing, so its book stays null. Fill 4 has no progress row at all.
    raw.exec(
        // Fill 1: two progress rows with submissions; the lower progress id decides.
        "INSERT INTO order_submissions(client_ref, broker_id, mode, account_id, state, symbol, signed_quantity, "
        "order_type, submitted_at) VALUES ('ref-a', 'ibkr', 'live', 'U123', 'placed', 'AAPL', '1', 'market', 't'),"
        "('ref-b', 'alpaca', 'live', 'A9', 'placed', 'AAPL', '1', 'market', 't');"
        "INSERT INTO paper_order_fills(id, broker_order_id, client_order_id, cumulative_quantity, "
        "cumulative_average_price, paper_fill_id, recorded_at) VALUES "
        "(5, 'x', 'ref-b', '2', '10', 1, 't'), (4, 'x', 'ref-a', '1', '10', 1, 't'),"
        "(6, '0f6c1b7e-1a2b-4c3d-8e9f-0123456789ab', 'ref-c', '1', '10', 2, 't'),"
        "(7, '1234567', 'ref-d', '1', '10', 3, 't');"
        "INSERT INTO broker_orders(client_order_id, broker_order_id, event, symbol, quantity, order_type, "
        "time_in_force, detail, recorded_at) VALUES "
        "('ref-c', '0f6c1b7e-1a2b-4c3d-8e9f-0123456789ab', 'filled', 'AAPL', '1', 'market', 'day', '', 't'),"
        "('ref-d', '1234567', 'filled', 'AAPL', '1', 'market', 'day', '', 't');");
  }
  ASSERT_TRUE(open(dir.db()).has_value());
  RawDb raw(dir.db());
  EXPECT_EQ(raw.rows("SELECT id, broker, broker_mode, broker_account FROM paper_fills ORDER BY id"),
            (std::vector<std::string>{"1|ibkr|live|U123", "2|alpaca|paper|NULL", "3|NULL|NULL|NULL",
                                      "4|NULL|NULL|NULL"}));
}

TEST(StoreOpen, BlotterRowsKeepTheirIdsWhenTheOpenOutcomeArrives) {
  TempDir dir;
  // Names the id column, so the rows below can have gaps between their ids.
  const std::string insert =
      "INSERT INTO broker_orders(id, client_order_id, broker_order_id, event, symbol, quantity, order_type, "
      "time_in_force, limit_price, fill_quantity, fill_price, detail, recorded_at) VALUES ";
  {
    RawDb raw(dir.db());
    raw.apply_scripts(26);
    // Row 4 speaks of an unknown outcome in its detail but has the event 'refused'. Such old rows
    // must come through as they are, not be turned into the new word.
    raw.exec(insert +
             "(3, 'kova-a', NULL, 'intent', 'AAPL', '1', 'market', 'day', NULL, NULL, NULL, 'Prepared AAPL.', 't1'),"
             "(4, 'kova-a', NULL, 'refused', 'AAPL', '1', 'market', 'day', NULL, NULL, NULL, 'Outcome unknown. x', 't2'),"
             "(8, 'kova-b', 'b8', 'partiallyFilled', 'MSFT', '-2', 'limit', 'gtc', '10.5', '1', '10.25', '', 't3');"
             // The newest rows were removed by hand: the sequence stands above every id left.
             "UPDATE sqlite_sequence SET seq = 12 WHERE name = 'broker_orders';");
    // Version 26 has no word for an open outcome.
    EXPECT_NE(sqlite3_exec(raw.get(), (insert + "(20, 'kova-c', NULL, 'unknown', 'AAPL', '1', 'market', 'day', NULL, "
                                                "NULL, NULL, '', 't4')").c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ASSERT_TRUE(open(dir.db()).has_value());
  RawDb raw(dir.db());
  // Reads every column the insert above fills, so a column lost or swapped while the table was
  // rebuilt would show.
  EXPECT_EQ(raw.rows("SELECT id, client_order_id, broker_order_id, event, symbol, quantity, order_type, time_in_force, "
                     "limit_price, fill_quantity, fill_price, detail, recorded_at FROM broker_orders ORDER BY id"),
            (std::vector<std::string>{
                "3|kova-a|NULL|intent|AAPL|1|market|day|NULL|NULL|NULL|Prepared AAPL.|t1",
                "4|kova-a|NULL|refused|AAPL|1|market|day|NULL|NULL|NULL|Outcome unknown. x|t2",
                "8|kova-b|b8|partiallyFilled|MSFT|-2|limit|gtc|10.5|1|10.25||t3",
            }));
  // The name a rebuild would give the old table: nothing may be left under it.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'broker_orders_before%'"), "0");
  // An index goes away with the table it belongs to, so both must have been made again on the new
  // table.
  EXPECT_EQ(raw.value("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
                      "tbl_name = 'broker_orders' ORDER BY name)"),
            "broker_orders_client_order_id_idx,broker_orders_recorded_at_idx");
  // Gives no id, so the sequence must supply it: 13, one above the 12 it stood at, and not 9, one
  // above the highest row left.
  raw.exec("INSERT INTO broker_orders(client_order_id, event, symbol, quantity, order_type, time_in_force, detail, "
           "recorded_at) VALUES ('kova-c', 'unknown', 'AAPL', '1', 'market', 'day', '', 't4')");
  // No id is handed out twice: the new row comes after the highest id the old table gave.
  EXPECT_EQ(raw.value("SELECT id || ' ' || event FROM broker_orders WHERE client_order_id = 'kova-c'"), "13 unknown");
  // The check still holds for every other word.
  EXPECT_NE(sqlite3_exec(raw.get(), (insert + "(30, 'kova-d', NULL, 'open', 'AAPL', '1', 'market', 'day', NULL, NULL, "
                                              "NULL, '', 't5')").c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
}

TEST(StoreOpen, NewerSchemaIsRefusedUntouchedAndUnlogged) {
  TempDir dir;
  {
    RawDb raw(dir.db());
    raw.apply_scripts(3);
    // One above the current version of 27. The number must stay higher than the current version
    // for this test to keep its meaning.
    raw.exec("INSERT INTO schema_migrations VALUES (28, 'later')");
  }
  kova::log::Capture capture;
  auto store = open(dir.db());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind(), StorageErrorKind::UnsupportedSchema);
  EXPECT_EQ(store.error().text(), "database schema is newer than this application");
  // A newer schema is reported to the caller only; it is no storage failure for the log.
  EXPECT_TRUE(testing::storage_failures(capture).empty());
  RawDb raw(dir.db());
  // Only the tables up to script 3 and the version table are there, so the refusal came before any
  // later script ran.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), "6");
}

// The new file cannot be made, so SQLite is never asked to make one in its place.
TEST(StoreOpen, MissingFolderFailsAndSaysWhy) {
  TempDir dir;
  kova::log::Capture capture;
  auto store = open(dir.path() / "no such folder" / "kova-zirurur.sqlite3");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind(), StorageErrorKind::Database);
  // A folder that is missing and a disk that is full must be told apart, as both stop a new file
  // from being made.
  EXPECT_FALSE(out_of_room(store.error()));
  EXPECT_EQ(testing::storage_failures(capture),
            std::vector<std::string>{"event=storage_failed database operation failed: a new database cannot be made in " +
                                     (dir.path() / "no such folder").string() + ": No such file or directory"});
}

TEST(StoreOpen, TextFileFailsWithSqlitesMessage) {
  TempDir dir;
  // The text does not begin as an SQLite file does, so SQLite itself refuses it, and its own words
  // are passed on.
  std::ofstream(dir.db()) << "these are a user's notes, not a database\n" << std::string(4096, 'x');
  kova::log::Capture capture;
  auto store = open(dir.db());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind(), StorageErrorKind::Database);
  EXPECT_EQ(testing::storage_failures(capture),
            std::vector<std::string>{"event=storage_failed database operation failed: file is not a database"});
}

TEST(StoreOpen, DamagedFileFailsTheIntegrityCheckBeforeAnyMigration) {
  TempDir dir;
  {
    RawDb raw(dir.db());
    raw.apply_scripts(4);
    // With a rollback journal the committed rows are written to the database file itself. In WAL
    // mode they could still be in the log, and the damage below would miss them.
    raw.exec("PRAGMA journal_mode=DELETE");
    raw.exec("BEGIN");
    // 400 rows of 200 letters make at least 80,000 bytes in that one column, so the middle of the
    // file lies among the pages of this table.
    for (int i = 0; i < 400; ++i) {
      raw.exec("INSERT INTO saved_news VALUES ('id" + std::to_string(i) + "', '" + std::string(200, 'h') +
               "', 's', 'u', '', '[]', 'c', 'p', 't" + std::to_string(i) + "')");
    }
    raw.exec("COMMIT");
  }
  {
    // Scribble over the middle of the file: b-tree pages of the stories, not the header page.
    std::fstream file(dir.db(), std::ios::in | std::ios::out | std::ios::binary);
    const auto size = std::filesystem::file_size(dir.db());
    file.seekp(static_cast<std::streamoff>(size / 2));
    const std::string junk(8192, '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  kova::log::Capture capture;
  auto store = open(dir.db());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind(), StorageErrorKind::Database);
  ASSERT_TRUE(store.error().cause().has_value());
  // Only the beginning is fixed. What follows is SQLite's own account of the damage, which depends
  // on where the junk fell.
  EXPECT_TRUE(store.error().cause()->text.starts_with("the database failed its integrity check: "))
      << store.error().cause()->text;
  const auto lines = testing::storage_failures(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "event=storage_failed database operation failed: the database failed its integrity check: "));
  RawDb raw(dir.db());
  // The version is still 4: the check stopped the open before the first script, so a damaged file
  // is not changed further.
  EXPECT_EQ(raw.value("SELECT MAX(version) FROM schema_migrations"), "4");
}

TEST_F(StoreTest, ClosedStoreAnswersClosedWithoutLogging) {
  ASSERT_TRUE(close(s()).has_value());
  // Started after the first close, so it covers the refused lock and the second close and shows
  // that neither logs.
  kova::log::Capture capture;
  auto guard = s().lock_connection();
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error().kind(), StorageErrorKind::Closed);
  EXPECT_EQ(guard.error().text(), "storage is closed");
  // Closing again is no failure.
  EXPECT_TRUE(close(s()).has_value());
  EXPECT_TRUE(capture.records().empty());
  // The log was checkpointed into the file and truncated.
  const auto wal = dir.path() / "kova-zirurur.sqlite3-wal";
  // Either outcome is fine: the log removed with the last connection, or left with nothing in it.
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0u);
}

// A file deleted or replaced under the running store: writes would land in a file nobody opens
// again, so every operation is refused with a cause that says what happened.
TEST(StoreFile, DeletedOrReplacedUnderTheStoreIsNoticedAndRefused) {
  // Can run more than once on the same file, since the table is made only if it is not there. The
  // refusal must therefore come from the store and not from the SQL.
  const auto write = [](Store& store) {
    return store.with_connection([](Connection& c) {
      return c.batch("CREATE TABLE IF NOT EXISTS notes (n INTEGER); INSERT INTO notes VALUES (1);");
    });
  };
  struct Case {
    const char* name;
    bool replace;
    const char* says;
  } cases[] = {{"deleted", false, "was deleted while the application ran"},
               {"replaced", true, "was replaced while the application ran"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto opened = open(dir.db());
    ASSERT_TRUE(opened) << opened.error().diagnostic();
    Store store = std::move(*opened);
    ASSERT_TRUE(write(store));
    EXPECT_EQ(store.file_problem(), std::nullopt);

    // On a POSIX system this removes only the name. The store's open file lives on without one, so
    // SQLite could go on writing without any error.
    std::filesystem::remove(dir.db());
    if (c.replace) {
      // Puts another database at the same name, so a check that only asks whether the file exists
      // would see nothing wrong.
      RawDb other(dir.db());
      other.exec("CREATE TABLE other (n INTEGER)");
    }
    kova::log::Capture capture;
    auto refused = write(store);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StorageErrorKind::Database);
    EXPECT_NE(refused.error().cause()->text.find(c.says), std::string::npos) << refused.error().diagnostic();
    ASSERT_TRUE(store.file_problem());
    EXPECT_NE(store.file_problem()->find(c.says), std::string::npos);
    // The capture also spans the two calls of file_problem, so only the refused write makes a
    // line.
    EXPECT_EQ(testing::storage_failures(capture).size(), 1u);
  }
}

TEST_F(StoreTest, ExceptionWhileHoldingTheLockMarksItFailedForGood) {
  // The exception still reaches the caller, but on its way out it marks the lock. The connection
  // may have been left in the middle of an operation, so nobody gets it again.
  EXPECT_THROW(s().with_connection([](Connection&) -> std::expected<void, StorageError> {
    throw std::runtime_error("unexpected");
  }),
               std::runtime_error);
  kova::log::Capture capture;
  const std::string line =
      "event=storage_failed database operation failed: the storage lock was poisoned by an earlier panic";
  auto guard = s().lock_connection();
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error().kind(), StorageErrorKind::Database);
  EXPECT_EQ(guard.error().cause()->text, "the storage lock was poisoned by an earlier panic");
  // Even the close needs the lock, so it fails in the same way.
  auto closed = close(s());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), StorageErrorKind::Database);
  // One line from the refused lock and one from the refused close.
  EXPECT_EQ(testing::storage_failures(capture), (std::vector<std::string>{line, line}));
}

TEST_F(StoreTest, FailingStatementRollsTheWholeTransactionBackAndLogsOnce) {
  // Temporary objects belong to the one connection that made them and are not written to the
  // database file. The trigger refuses the value 3, which makes the failure come in the middle of
  // the work below.
  auto setup = s().with_connection([](Connection& c) {
    return c.batch(
        "CREATE TEMP TABLE ledger (n INTEGER NOT NULL) STRICT;"
        "CREATE TEMP TRIGGER refuse_third BEFORE INSERT ON ledger WHEN NEW.n = 3 "
        "BEGIN SELECT RAISE(ABORT, 'third entry refused'); END;");
  });
  ASSERT_TRUE(setup.has_value());
  kova::log::Capture capture;
  auto result = s().with_connection([](Connection& c) {
    return c.transaction([&]() -> std::expected<void, StorageError> {
      for (int n = 1; n <= 4; ++n) {
        // Returning the error is what makes the transaction roll back. The values 1 and 2 go in, 3
        // is refused and 4 is not tried.
        if (auto done = c.execute("INSERT INTO ledger(n) VALUES (?1)", {n}); !done) return std::unexpected(done.error());
      }
      return {};
    });
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().diagnostic(), "Database(third entry refused)");
  // The error passes through the statement, the transaction and the outer call, but is logged only
  // once.
  EXPECT_EQ(testing::storage_failures(capture),
            std::vector<std::string>{"event=storage_failed database operation failed: third entry refused"});
  auto count = s().with_connection([](Connection& c) {
    // The rollback has ended the transaction, so the connection is ready for the next operation.
    EXPECT_FALSE(c.in_transaction());
    return c.query_one("SELECT COUNT(*) FROM ledger", {}, [](Row& row) { return row.integer(0); });
  });
  ASSERT_TRUE(count.has_value());
  // Zero and not 2: the two inserts that had succeeded were undone as well.
  EXPECT_EQ(*count, 0);
}

TEST_F(StoreTest, OperationsFromManyThreadsSerialiseOnTheLock) {
  ASSERT_TRUE(s().with_connection([](Connection& c) {
    return c.batch("CREATE TEMP TABLE hits (n INTEGER NOT NULL) STRICT");
  }).has_value());
  std::vector<std::thread> threads;
  // Atomic because the four threads add to it outside the storage lock.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The thread's number is copied, since the loop goes on changing t; the rest may be shared by
    // reference because all threads are joined before this test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto done = s().with_connection([&](Connection& c) {
          // Two inserts in one transaction on the one shared connection. If another thread came in
          // between, its BEGIN would fail, as SQLite does not nest transactions, and be counted as
          // a failure.
          return c.transaction([&]() -> std::expected<void, StorageError> {
            if (auto a = c.execute("INSERT INTO hits(n) VALUES (?1)", {t}); !a) return std::unexpected(a.error());
            if (auto b = c.execute("INSERT INTO hits(n) VALUES (?1)", {t}); !b) return std::unexpected(b.error());
            return {};
          });
        });
        if (!done) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto count = s().with_connection([](Connection& c) {
    return c.query_one("SELECT COUNT(*) FROM hits", {}, [](Row& r) { return r.integer(0); });
  });
  // 4 threads, 50 rounds and 2 inserts each make 400.
  EXPECT_EQ(count.value(), 400);
}

TEST(StoreBusy, SecondConnectionHoldingTheWriteLockMeetsTheTimeout) {
  TempDir dir;
  // A short wait of 20 milliseconds, so the test meets the timeout quickly.
  auto store = open(dir.db(), OpenOptions{.busy_timeout = std::chrono::milliseconds(20)});
  ASSERT_TRUE(store.has_value());
  RawDb other(dir.db());
  // Takes the write lock at once and keeps it. In WAL mode there is one writer at a time, so the
  // store's insert has to wait.
  other.exec("BEGIN IMMEDIATE; INSERT INTO chart_drawings VALUES ('k', '[]', 't');");
  kova::log::Capture capture;
  auto written = store->with_connection([](Connection& c) {
    return c.execute("INSERT INTO chart_drawings VALUES ('j', '[]', 't')");
  });
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().cause()->sqlite_code, SQLITE_BUSY);
  EXPECT_EQ(testing::storage_failures(capture),
            std::vector<std::string>{"event=storage_failed database operation failed: database is locked"});
  other.exec("ROLLBACK");
  // The same insert now succeeds: a timeout does not leave the store marked as failed.
  EXPECT_TRUE(store->with_connection([](Connection& c) {
    return c.execute("INSERT INTO chart_drawings VALUES ('j', '[]', 't')");
  }).has_value());
}

TEST_F(StoreTest, StatementOperationsRefuseMisuseBeforeRunning) {
  struct Case {
    std::string sql;
    std::vector<Param> params;
    std::string cause;
  };
  // The first two are refused by the wrapper from the text and the parameter count; the last two
  // causes are SQLite's own words. The SELECT fails because execute is for statements that give no
  // rows back.
  const std::vector<Case> cases{
      {"INSERT INTO research_sync VALUES ('a', 'b'); INSERT INTO research_sync VALUES ('c', 'd')", {},
       "the statement text holds more than one statement"},
      {"INSERT INTO research_sync VALUES (?1, ?2)", {Param("a")}, "the statement takes 2 parameters but 1 were given"},
      {"SELECT key FROM research_sync", {}, "the statement returned rows"},
      {"INSERT INTO research_sync VALUES (?1, ?2)", {Param("a"), Param(nullptr)},
       "NOT NULL constraint failed: research_sync.value"},
      {"INSERT INTO nowhere VALUES (1)", {}, "no such table: nowhere"},
  };
  {
    auto guard = s().lock_connection();
    ASSERT_TRUE(guard.has_value());
    Connection& c = **guard;
    // The SELECT in the cases needs a row to return, and the count at the end starts from this
    // one.
    c.execute("INSERT INTO research_sync VALUES ('k', 'v')").value();
    for (const auto& test : cases) {
      SCOPED_TRACE(test.sql);
      kova::log::Capture capture;
      auto done = c.execute(test.sql, test.params);
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().cause()->text, test.cause);
      EXPECT_EQ(testing::storage_failures(capture).size(), 1u);
    }
    // Still the one row. Of the text with two statements not even the first one ran.
    EXPECT_EQ(c.query_one("SELECT COUNT(*) FROM research_sync", {}, [](Row& r) { return r.integer(0); }).value(), 1);
  }
}

TEST_F(StoreTest, QueriesMapRowsAndFailWholeOnABadRow) {
  {
    auto guard = s().lock_connection();
    ASSERT_TRUE(guard.has_value());
    Connection& c = **guard;
    // The result is the number of rows changed, two for the one statement.
    EXPECT_EQ(c.execute("INSERT INTO research_sync VALUES (?1, ?2), (?3, ?4)", {"a", "1", "b", "2"}).value(), 2);
    auto all = c.query_all("SELECT key, value FROM research_sync ORDER BY key", {},
                           [](Row& r) { return r.text(0) + "=" + r.text(1); });
    EXPECT_EQ(all.value(), (std::vector<std::string>{"a=1", "b=2"}));

    kova::log::Capture capture;
    // Here a missing row is a failure, with its own cause and a line in the log.
    auto none = c.query_one("SELECT value FROM research_sync WHERE key = ?1", {"zz"}, [](Row& r) { return r.text(0); });
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().cause()->text, "query returned no rows");
    // Here it is an ordinary answer: the call succeeds with an empty optional.
    auto absent = c.query_optional("SELECT value FROM research_sync WHERE key = ?1", {"zz"},
                                   [](Row& r) { return r.text(0); });
    EXPECT_FALSE(absent.value().has_value());
    // Row a maps well and row b gives a null where text is wanted. The whole query then fails; the
    // part already read is not handed out.
    auto wrong = c.query_all("SELECT key, CASE key WHEN 'b' THEN NULL ELSE value END FROM research_sync ORDER BY key",
                             {}, [](Row& r) { return r.text(1); });
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().cause()->text,
              "column 1 (CASE key WHEN 'b' THEN NULL ELSE value END) as text: invalid type: null, expected text");
    // One for the missing row and one for the bad column; the empty optional made none.
    EXPECT_EQ(testing::storage_failures(capture).size(), 2u);
    auto flags = c.query_all("SELECT value FROM (SELECT 0 AS value UNION ALL SELECT 1 UNION ALL SELECT 2) ORDER BY value",
                             {}, [](Row& r) { return r.flag(0); });
    // 2 counts as true as well: anything but zero does.
    EXPECT_EQ(flags.value(), (std::vector<bool>{false, true, true}));
  }
}

// Statements are kept between operations: a repeated text runs again with its new parameters,
// and a text run inside a row visit of the same text still runs on its own statement.
TEST_F(StoreTest, KeptStatementsRunAgainAndInsideThemselves) {
  const std::string select = "SELECT value FROM research_sync WHERE key >= ?1 ORDER BY key";
  // The second round finds the statements of the first one already prepared and must run them with
  // new values.
  for (int round = 0; round < 2; ++round) {
    auto guard = s().lock_connection();
    ASSERT_TRUE(guard.has_value());
    Connection& c = **guard;
    const std::string key = "k" + std::to_string(round);
    EXPECT_EQ(c.execute("INSERT INTO research_sync VALUES (?1, ?2)", {key, "v" + std::to_string(round)}).value(), 1);
    std::vector<std::string> seen;
    auto outer = c.for_each_row(select, std::vector<Param>{Param("k")}, [&](Row& row) {
      seen.push_back(row.text(0));
      // Runs while the outer query stands on a row. On a shared statement this call would bind a
      // new key and start again, and the outer visit would lose its place.
      auto inner = c.query_all(select, {"k1"}, [](Row& r) { return r.text(0); });
      seen.push_back(inner ? std::to_string(inner->size()) : "failed");
      // True asks for the next row.
      return true;
    });
    ASSERT_TRUE(outer.has_value());
    // In round 0 only k0 is stored: the outer query sees v0 and the inner one, from k1 on, finds
    // nothing. In round 1 both keys are there: v0 and v1 are seen, and each inner query finds the
    // one row k1.
    const std::vector<std::string> expected =
        round == 0 ? std::vector<std::string>{"v0", "0"} : std::vector<std::string>{"v0", "1", "v1", "1"};
    EXPECT_EQ(seen, expected);
    // A missing parameter still fails rather than reusing the last call's binding.
    EXPECT_FALSE(c.query_all(select, {}, [](Row& r) { return r.text(0); }).has_value());
  }
  // The kept statements do not stop the close.
  EXPECT_TRUE(close(s()).has_value());
}

}  // namespace
}  // namespace kova::storage

namespace kova::storage {
namespace {

using testing::StoreTest;

// Tries the table's own check on the kind, written past the journal code, with each word it must
// accept.
TEST_F(StoreTest, JournalRulesAcceptEverySavedKind) {
  auto guard = s().lock_connection();
  ASSERT_TRUE(guard.has_value());
  for (const char* kind : {"startByTime", "maxLossPerTrade", "maxLossPerDay", "maxTradesPerDay", "everyTradeTagged",
                           "everyTradeHasStop", "everyTradeInAPlaybook"}) {
    SCOPED_TRACE(kind);
    // ?1 stands twice, so the one parameter fills the first two columns, and each kind gets a
    // first column of its own.
    EXPECT_TRUE((*guard)->execute("INSERT INTO journal_rules VALUES (?1, ?1, 'label', NULL, 1, 't')", {kind}).has_value());
  }
  kova::log::Capture capture;
  // An accepted word but for its capitals: the check compares the exact case.
  EXPECT_FALSE((*guard)->execute("INSERT INTO journal_rules VALUES ('x', 'everytradetagged', 'l', NULL, 1, 't')")
                   .has_value());
}

}  // namespace
}  // namespace kova::storage
