// Replacing a file through a temporary of its own: whatever sits at a name the temporary might
// take is left alone, the result has its mode from the start, and a failure leaves nothing behind.
#include "kova/atomic_file/replace_file.hpp"
#include "kova/atomic_file/private_folder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kova/testkit/process_state.hpp"
#include "kova/testkit/stopped_child.hpp"
#include "temporary.hpp"

namespace kova::atomic_file {
namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "kova-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Tokens that name the obstacle first, then fresh ones.
std::function<std::string()> obstacle_first(std::string first) {
  return [first = std::move(first), used = false]() mutable {
    if (!used) {
      used = true;
      return first;
    }
    return detail::random_token();
  };
}

TEST(ReplaceFile, WhatSitsAtTheTemporarysNameIsNeverOpened) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& outside)> place;
    std::function<void(const fs::path& at, const fs::path& outside)> unchanged;
  };
  const std::vector<Case> cases = {
      {"a link to a file of the user",
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
       [](const fs::path& at, const fs::path& outside) {
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at)));
         EXPECT_EQ(read(outside), "the user's own\n");
         EXPECT_EQ(mode_of(outside) & 07777, 0644u);
       }},
      {"a FIFO",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       [](const fs::path& at, const fs::path&) { EXPECT_TRUE(S_ISFIFO(mode_of(at))); }},
      {"a folder",
       [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       [](const fs::path& at, const fs::path&) { EXPECT_TRUE(S_ISDIR(mode_of(at))); }},
      {"a dangling link",
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside.string() + ".missing", at); },
       [](const fs::path& at, const fs::path& outside) {
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at)));
         EXPECT_FALSE(fs::exists(fs::symlink_status(outside.string() + ".missing")));
       }},
      {"another writer's temporary",
       [](const fs::path& at, const fs::path&) { write(at, "half"); },
       [](const fs::path& at, const fs::path&) { EXPECT_EQ(read(at), "half"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder data, user;
    const fs::path outside = user.path() / "notes.txt";
    write(outside, "the user's own\n");
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    const fs::path destination = data.path() / "mcp.json";
    const fs::path taken = data.path() / ".mcp.json.1234.tmp";
    c.place(taken, outside);

    auto file = detail::ReplacementAccess::begin(destination, {}, obstacle_first("1234"));
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_NE(file->temporary_path(), taken);
    ASSERT_TRUE(file->write("{\"token\":\"secret\"}"));
    ASSERT_TRUE(file->commit());

    c.unchanged(taken, outside);
    EXPECT_EQ(read(destination), "{\"token\":\"secret\"}");
    EXPECT_TRUE(S_ISREG(mode_of(destination)));
    EXPECT_EQ(mode_of(destination) & 07777, 0600u);
    EXPECT_EQ(names_in(data.path()), (std::vector<std::string>{".mcp.json.1234.tmp", "mcp.json"}));
  }
}

TEST(ReplaceFile, ALinkAtTheDestinationIsReplacedNotWrittenThrough) {
  Folder data, user;
  const fs::path outside = user.path() / "notes.txt";
  write(outside, "the user's own\n");
  const fs::path destination = data.path() / "system-prompt.md";
  fs::create_symlink(outside, destination);
  ASSERT_TRUE(replace_file(destination, "prompt"));
  EXPECT_EQ(read(outside), "the user's own\n");
  EXPECT_TRUE(S_ISREG(mode_of(destination)));
  EXPECT_EQ(read(destination), "prompt");
}

TEST(ReplaceFile, TheResultHasItsModeFromTheStart) {
  struct Case {
    mode_t mode;
    bool exact;
    mode_t umask;
    mode_t expected;
  };
  const Case cases[] = {
      {0600, false, 022, 0600},  // a private file
      {0600, false, 0, 0600},
      {0666, false, 022, 0644},  // what a plain create gives
      {0666, false, 077, 0600},
      {0640, true, 077, 0640},   // the mode of a file it replaces
      {0666, true, 022, 0666},
  };
  Folder data;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " exact " << c.exact << " umask " << c.umask);
    const fs::path destination = data.path() / "out.csv";
    const mode_t saved = ::umask(c.umask);
    auto written = replace_file(destination, "a,b\n", {.mode = c.mode, .exact_mode = c.exact});
    ::umask(saved);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(mode_of(destination) & 07777, c.expected);
  }
}

// A writer that creates and never replaces: whatever already stands at the name (a file, a
// link, a folder) stays as it was, and the refused temporary goes.
TEST(ReplaceFile, WithoutReplacingTheFileGoesOnlyWhereTheNameIsFree) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;  // what stands at the name first
    bool published;
  };
  Folder data, user;
  const fs::path outside = user.path() / "notes.txt";
  write(outside, "the user's own\n");
  const Case cases[] = {
      {"free", [](const fs::path&) {}, true},
      {"a file", [](const fs::path& p) { write(p, "earlier"); }, false},
      {"a link", [&](const fs::path& p) { fs::create_symlink(outside, p); }, false},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(user.path() / "gone", p); }, false},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path destination = data.path() / "store.db";
    c.plant(destination);
    auto written = replace_file(destination, "new", {.prefix = "store.db.new-", .suffix = "", .replace_existing = false});
    if (c.published) {
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_EQ(read(destination), "new");
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), std::make_error_code(std::errc::file_exists));
      EXPECT_NE(read(destination), "new");
    }
    EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"store.db"});
    fs::remove(destination);
  }
  EXPECT_EQ(read(outside), "the user's own\n");
}

// A writer may sync ahead of a commit it decides later: what it writes after that still goes in,
// and a synced temporary never committed goes like any other.
TEST(ReplaceFile, ATemporarySyncedAheadOfItsCommitKeepsWhatFollows) {
  Folder data;
  const fs::path destination = data.path() / "store.db";
  {
    auto dropped = FileReplacement::begin(destination);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write("never"));
    ASSERT_TRUE(dropped->sync());
  }
  EXPECT_EQ(names_in(data.path()), std::vector<std::string>{});
  auto file = FileReplacement::begin(destination);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("synced, "));
  ASSERT_TRUE(file->sync());
  ASSERT_TRUE(file->write("then more"));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read(destination), "synced, then more");
  EXPECT_FALSE(file->sync());
  EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"store.db"});
}

TEST(ReplaceFile, AFailureLeavesNoTemporary) {
  Folder data;
  // A folder with something in it cannot be renamed over.
  const fs::path blocked = data.path() / "workspace.json";
  fs::create_directory(blocked);
  write(blocked / "inside", "x");
  auto written = replace_file(blocked, "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"workspace.json"});
  EXPECT_EQ(read(blocked / "inside"), "x");

  // One given up on, or dropped half written.
  {
    auto file = FileReplacement::begin(data.path() / "a.json");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half"));
  }
  {
    auto file = FileReplacement::begin(data.path() / "b.json");
    ASSERT_TRUE(file);
    file->abandon();
    EXPECT_FALSE(file->commit());
  }
  EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"workspace.json"});

  // Every name drawn is taken: refused, nothing written through, nothing left.
  const fs::path taken = data.path() / ".c.json.7.tmp";
  ASSERT_EQ(::mkfifo(taken.c_str(), 0600), 0);
  auto crowded = detail::ReplacementAccess::begin(data.path() / "c.json", {}, [] { return std::string("7"); });
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error(), std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(names_in(data.path()), (std::vector<std::string>{".c.json.7.tmp", "workspace.json"}));

  // A missing folder, a name with no file in it.
  EXPECT_FALSE(replace_file(data.path() / "missing" / "d.json", "{}"));
  EXPECT_FALSE(replace_file(data.path() / "..", "{}"));
}

TEST(ReplaceFile, TemporariesAreNamedAsTheirSweepsExpect) {
  Folder data;
  auto file = FileReplacement::begin(data.path() / "credentials.hold", {.prefix = "credentials.hold.tmp-", .suffix = ""});
  ASSERT_TRUE(file);
  const std::string name = file->temporary_path().filename().string();
  ASSERT_TRUE(name.starts_with("credentials.hold.tmp-")) << name;
  const std::string token = name.substr(std::string_view("credentials.hold.tmp-").size());
  EXPECT_FALSE(token.empty());
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) << name;
  EXPECT_EQ(file->temporary_path().parent_path(), data.path());

  auto other = FileReplacement::begin(data.path() / "credentials.hold", {.prefix = "credentials.hold.tmp-", .suffix = ""});
  ASSERT_TRUE(other);
  EXPECT_NE(other->temporary_path(), file->temporary_path());
}

TEST(CreateNewFile, EachCallMakesAFileOfItsOwn) {
  Folder data;
  const mode_t saved = ::umask(022);
  auto first = create_new_file(data.path(), "adding-1-", ".partial", 0666);
  auto second = create_new_file(data.path(), "adding-1-", ".partial", 0666);
  ::umask(saved);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path, second->path);
  for (const auto& made : {*first, *second}) {
    const std::string name = made.path.filename().string();
    EXPECT_TRUE(name.starts_with("adding-1-") && name.ends_with(".partial")) << name;
    EXPECT_EQ(made.path.parent_path(), data.path());
    EXPECT_EQ(mode_of(made.path) & 07777, 0644u);
    EXPECT_EQ(::write(made.fd, "x", 1), 1);
    ::close(made.fd);
  }
  EXPECT_FALSE(create_new_file(data.path() / "missing", "adding-1-", ".partial", 0666));
}

TEST(ReplaceFile, ConcurrentWritersOfOneFileEachUseTheirOwnTemporary) {
  Folder data;
  const fs::path destination = data.path() / "settings.json";
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      const std::string text(4096, static_cast<char>('a' + i));
      for (int n = 0; n < 20; ++n) {
        if (!replace_file(destination, text, {.sync = false})) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string last = read(destination);
  ASSERT_EQ(last.size(), 4096u);
  EXPECT_EQ(std::count(last.begin(), last.end(), last[0]), 4096);
  EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"settings.json"});
}

TEST(LeftoverTemporaries, WhatAnEndedWriterLeftGoesAndNothingElse) {
  Folder data;
  const fs::path destination = data.path() / "mcp.json";
  const ReplaceOptions options{.owner_marked = true};
  const std::string gone = std::to_string(testkit::ended_process_id());
  const std::string own = std::to_string(::getpid());
  const std::string alive = std::to_string(::getppid());
  struct Planted {
    std::string name;
    bool leftover;
  };
  const std::vector<Planted> planted{
      {".mcp.json." + gone + ".123.tmp", true},     // its writer has ended
      {".mcp.json." + own + ".456.tmp", true},      // this id, but no write of this process
      {".mcp.json." + alive + ".789.tmp", true},    // its id lives, but no write holds it
      {".mcp.json.1.790.tmp", true},                // a writer that was the first of its namespace
      {".mcp.json.123.tmp", false},                 // not of the marked form
      {".mcp.json." + gone + ".12x.tmp", false},
      {".mcp.json." + gone + ".tmp", false},
      {".mcp.json." + gone + ".1.tmp.keep", false},
      {".other.json." + gone + ".1.tmp", false},    // another destination's
      {"mcp.json." + gone + ".1.tmp", false},
      {"notes.txt", false},
  };
  for (const auto& p : planted) write(data.path() / p.name, "left\n");
  // A link and a folder at leftover names are never taken, nor what the link leads to.
  write(data.path() / "target.txt", "the user's\n");
  fs::create_symlink(data.path() / "target.txt", data.path() / (".mcp.json." + gone + ".5.tmp"));
  fs::create_directory(data.path() / (".mcp.json." + gone + ".6.tmp"));

  // A write of this process under way is never a leftover.
  auto writing = FileReplacement::begin(destination, options);
  ASSERT_TRUE(writing);
  const std::string under_way = writing->temporary_path().filename().string();
  EXPECT_TRUE(under_way.starts_with(".mcp.json." + own + ".")) << under_way;

  EXPECT_EQ(remove_leftover_temporaries(destination, options), 4u);
  std::vector<std::string> expected{"target.txt", under_way, ".mcp.json." + gone + ".5.tmp", ".mcp.json." + gone + ".6.tmp"};
  for (const auto& p : planted) {
    if (!p.leftover) expected.push_back(p.name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(data.path()), expected);
  EXPECT_EQ(read(data.path() / "target.txt"), "the user's\n");

  ASSERT_TRUE(writing->write("{}"));
  ASSERT_TRUE(writing->commit());
  EXPECT_EQ(read(destination), "{}");
  EXPECT_EQ(remove_leftover_temporaries(destination, options), 0u);
}

// Two hours back: past the age at which no write can still be under way.
void age(const fs::path& path) {
  const timespec times[2] = {{.tv_sec = ::time(nullptr) - 7200, .tv_nsec = 0}, {.tv_sec = ::time(nullptr) - 7200, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(LeftoverTemporaries, EachNameFormAndAgeIsTakenOrLeftAsItsWriterNeeds) {
  enum class Kind { File, Link, Folder };
  struct Case {
    std::string name;
    Kind kind;
    bool aged;
    bool removed;
  };
  const std::string gone = std::to_string(testkit::ended_process_id());
  const std::string own = std::to_string(::getpid());
  const std::string alive = std::to_string(::getppid());
  struct Writer {
    const char* what;
    std::string destination;
    ReplaceOptions options;
    std::string prefix;
    std::string suffix;
    std::vector<std::string> other_names;
  };
  const std::vector<Writer> writers{
      {"beside its destination", "mcp.json", {.owner_marked = true}, ".mcp.json.", ".tmp",
       {".mcp.json.12x.tmp", ".mcp.json.1.2.3.tmp", ".mcp.json.tmp", ".mcp.json..tmp", ".mcp.json.123.tmp.keep",
        ".mcp.json.-1.tmp", ".other.json.123.tmp", "mcp.json.123.tmp", "mcp.json", "notes.txt"}},
      {"of a prefix and no suffix", "vault-key", {.prefix = "vault-key.tmp-", .suffix = "", .owner_marked = true},
       "vault-key.tmp-", "",
       {"vault-key.tmp-", "vault-key.tmp-12a", "vault-key.tmp-1.2.3", "vault-key.tmp-1.", "vault-key", "vault-key.old"}},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.what);
    const auto named = [&](const std::string& middle) { return w.prefix + middle + w.suffix; };
    std::vector<Case> cases{
        {named(gone + ".1"), Kind::File, false, true},    // its writer has ended
        {named(own + ".2"), Kind::File, false, true},     // this id, no write of this process
        {named(alive + ".3"), Kind::File, false, true},   // its id lives, but no write holds it
        {named("1.3"), Kind::File, false, true},          // the first of a namespace, unlocked
        {named(alive + ".4"), Kind::File, true, true},    // that old, the id is another's
        {named("5"), Kind::File, false, false},           // unmarked: a write may be under way
        {named("6"), Kind::File, true, true},             // unmarked and past any write
        {named(gone + ".7"), Kind::Link, true, false},
        {named("8"), Kind::Link, true, false},
        {named(gone + ".9"), Kind::Folder, true, false},
        {named("10"), Kind::Folder, true, false},
    };
    for (const auto& other : w.other_names) cases.push_back({other, Kind::File, true, false});

    Folder data, user;
    const fs::path target = user.path() / "notes.txt";
    write(target, "the user's\n");
    for (const auto& c : cases) {
      const fs::path at = data.path() / c.name;
      switch (c.kind) {
        case Kind::File: write(at, "left\n"); break;
        case Kind::Link: fs::create_symlink(target, at); break;
        case Kind::Folder: fs::create_directory(at); break;
      }
      if (c.aged) age(at);
    }
    age(target);
    // A write of this process under way is never taken, however long it has been open.
    const fs::path destination = data.path() / w.destination;
    auto writing = FileReplacement::begin(destination, w.options);
    ASSERT_TRUE(writing);
    const std::string under_way = writing->temporary_path().filename().string();
    EXPECT_TRUE(under_way.starts_with(w.prefix + own + ".")) << under_way;
    age(writing->temporary_path());

    std::size_t expected_removed = 0;
    std::vector<std::string> expected{under_way};
    for (const auto& c : cases) {
      if (c.removed) ++expected_removed;
      else expected.push_back(c.name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(remove_leftover_temporaries(destination, w.options), expected_removed);
    EXPECT_EQ(names_in(data.path()), expected);
    EXPECT_EQ(read(target), "the user's\n");
    for (const auto& c : cases) {
      if (c.kind == Kind::Folder && !c.removed) {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(data.path() / c.name))) << c.name;
      }
    }
    ASSERT_TRUE(writing->write("{}"));
    ASSERT_TRUE(writing->commit());
    EXPECT_EQ(read(destination), "{}");
  }
}

TEST(LeftoverTemporaries, AWriterOfAnotherPrefixSweepsItsOwnNamesOnly) {
  Folder data;
  const fs::path destination = data.path() / "AGENTS.md";
  const ReplaceOptions options{.prefix = "agents-", .suffix = ".part", .owner_marked = true};
  const std::string gone = std::to_string(testkit::ended_process_id());
  for (const std::string& name : {"agents-" + gone + ".1.part", ".AGENTS.md." + gone + ".1.tmp", "agents-" + gone + ".1.tmp"}) {
    write(data.path() / name, "x");
  }
  EXPECT_EQ(remove_leftover_temporaries(destination, options), 1u);
  EXPECT_EQ(names_in(data.path()),
            (std::vector<std::string>{".AGENTS.md." + gone + ".1.tmp", "agents-" + gone + ".1.tmp"}));
  // A marked write leaves nothing of its own once it is done, and a failed one neither.
  EXPECT_TRUE(replace_file(destination, "text", options));
  EXPECT_FALSE(replace_file(data.path() / "missing" / "AGENTS.md", "text", options));
  EXPECT_EQ(names_in(data.path()),
            (std::vector<std::string>{".AGENTS.md." + gone + ".1.tmp", "AGENTS.md", "agents-" + gone + ".1.tmp"}));
  EXPECT_EQ(remove_leftover_temporaries(data.path() / "missing" / "AGENTS.md", options), 0u);
}

// A write of another process, stopped half way until it is told to finish ("half and the rest").
class WriterElsewhere : public testkit::StoppedChild {
 public:
  WriterElsewhere(const fs::path& destination, const ReplaceOptions& options)
      : WriterElsewhere(destination, options, std::make_shared<std::optional<FileReplacement>>()) {}
  const std::string& temporary() const { return told(); }

 private:
  WriterElsewhere(const fs::path& destination, const ReplaceOptions& options,
                  std::shared_ptr<std::optional<FileReplacement>> file)
      : StoppedChild(
            [=]() -> std::optional<std::string> {
              auto begun = FileReplacement::begin(destination, options);
              if (!begun || !begun->write("half ")) return std::nullopt;
              file->emplace(std::move(*begun));
              return (*file)->temporary_path().filename().string();
            },
            [=] { return (*file)->write("and the rest") && (*file)->commit(); }) {}
};

// A second process on the same folder may see the writer's id as ended (a sandbox with a pid
// namespace of its own answers ESRCH for every id outside it): the write's lock keeps its
// temporary all the same, however old, and what a killed writer left still goes.
TEST(LeftoverTemporaries, AWriteUnderWayElsewhereIsKeptWhateverIdsTheSweepSees) {
  struct Sweep {
    const char* what;
    std::function<std::size_t(const fs::path&, const ReplaceOptions&)> run;
  };
  const std::vector<Sweep> sweeps = {
      {"ids as this namespace sees them",
       [](const fs::path& d, const ReplaceOptions& o) { return remove_leftover_temporaries(d, o); }},
      {"every other id taken for ended",
       [](const fs::path& d, const ReplaceOptions& o) {
         return detail::remove_leftover_temporaries(d, o, [](long long) { return true; });
       }},
  };
  const std::vector<ReplaceOptions> writers = {
      {.owner_marked = true},
      {.mode = 0644, .prefix = "picture.", .suffix = ".partial", .sync = false, .owner_marked = true},
  };
  for (const auto& sweep : sweeps) {
    for (const auto& options : writers) {
      SCOPED_TRACE(testing::Message() << sweep.what << ", prefix " << options.prefix);
      Folder data;
      const fs::path destination = data.path() / "picture.png";
      WriterElsewhere writing(destination, options);
      ASSERT_FALSE(writing.temporary().empty());
      age(data.path() / writing.temporary());
      EXPECT_EQ(sweep.run(destination, options), 0u);
      EXPECT_EQ(names_in(data.path()), std::vector<std::string>{writing.temporary()});
      EXPECT_EQ(writing.finish(), 0);
      EXPECT_EQ(read(destination), "half and the rest");

      WriterElsewhere killed(destination, options);
      ASSERT_FALSE(killed.temporary().empty());
      killed.kill_hard();
      EXPECT_EQ(names_in(data.path()), (std::vector<std::string>{killed.temporary(), "picture.png"}));
      EXPECT_EQ(sweep.run(destination, options), 1u);
      EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"picture.png"});
    }
  }
}

// The same, with a real second process in a pid namespace of its own sweeping without pause
// while this one writes: no write of this one fails, and what an ended writer left goes.
TEST(LeftoverTemporaries, ASweeperInAPidNamespaceOfItsOwnTakesNoWriteUnderWay) {
  Folder data;
  const fs::path destination = data.path() / "session.json";
  const ReplaceOptions options{.sync = false, .owner_marked = true};
  const std::string leftover = ".session.json." + std::to_string(testkit::ended_process_id()) + ".1.tmp";
  write(data.path() / leftover, "left\n");
  const fs::path stop = data.path() / "stop";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(77);
    const pid_t sweeper = ::fork();
    if (sweeper < 0) ::_exit(3);
    if (sweeper == 0) {
      // The first in its namespace: every id of the writer's is ESRCH here.
      std::size_t removed = remove_leftover_temporaries(destination, options);
      (void)!::write(ready[1], "r", 1);
      for (int round = 0; round < 5'000'000 && !fs::exists(stop); ++round) {
        removed += remove_leftover_temporaries(destination, options);
      }
      ::_exit(removed == 1 ? 0 : 10 + static_cast<int>(std::min<std::size_t>(removed, 100)));
    }
    int status = 0;
    while (::waitpid(sweeper, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
  }
  ::close(ready[1]);
  pollfd waiting{ready[0], POLLIN, 0};
  const bool sweeping = ::poll(&waiting, 1, 20'000) == 1 && (waiting.revents & POLLIN) != 0;
  ::close(ready[0]);
  int failures = 0;
  std::string first_failure;
  for (int n = 0; sweeping && n < 1000; ++n) {
    auto written = replace_file(destination, std::string(2048, static_cast<char>('a' + n % 26)), options);
    if (!written && failures++ == 0) first_failure = written.error().message();
  }
  write(stop, "");
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no pid namespace of its own can be made here";
  ASSERT_TRUE(sweeping);
  EXPECT_EQ(failures, 0) << first_failure;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the sweeper took what it should not, or left the ended writer's";
  fs::remove(stop);
  EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"session.json"});
}

bool copy_stem(std::string_view stem) { return stem.starts_with("copy-") && stem.size() > 5; }

// Writers that name each destination anew: one sweep of the folder takes what every ended write
// of the family left, under whatever destination's name, and nothing else.
TEST(LeftoverTemporaries, AFamilySweepTakesWhatEveryEndedWriteOfItLeft) {
  const std::string gone = std::to_string(testkit::ended_process_id());
  const std::string own = std::to_string(::getpid());
  const std::string alive = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool aged;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"copy-a." + gone + ".1.partial", false, true},  // each destination's ended writes
      {"copy-b." + gone + ".2.partial", false, true},
      {"copy-a.b." + gone + ".3.partial", false, true},
      {"copy-c." + own + ".4.partial", false, true},   // this id, no write of this process
      {"copy-d." + alive + ".5.partial", false, true},  // its id lives, but no write holds it
      {"copy-d.1.5.partial", false, true},              // the first of a namespace, unlocked
      {"copy-d." + alive + ".6.partial", true, true},
      {"copy-e.7.partial", false, false},  // unmarked: a write may be under way
      {"copy-e.8.partial", true, true},
      {"copy-a.png", true, false},  // the copies themselves
      {"copy-.9.partial", true, false},  // no stem the family takes
      {"." + gone + ".9.partial", true, false},
      {"other." + gone + ".9.partial", true, false},
      {"copy-a." + gone + ".9.tmp", true, false},
      {"copy-a." + gone + ".x9.partial", true, false},
      {"copy-a." + gone + "..partial", true, false},
      {"copy-a.partial", true, false},
  };
  Folder data;
  for (const auto& c : cases) {
    write(data.path() / c.name, "left\n");
    if (c.aged) age(data.path() / c.name);
  }
  fs::create_symlink(data.path() / "copy-a.png", data.path() / ("copy-f." + gone + ".1.partial"));
  fs::create_directory(data.path() / ("copy-g." + gone + ".1.partial"));
  const ReplaceOptions options{.prefix = "copy-h.", .suffix = ".partial", .owner_marked = true};
  WriterElsewhere elsewhere(data.path() / "copy-h.png", options);
  auto here = FileReplacement::begin(data.path() / "copy-i.png", {.prefix = "copy-i.", .suffix = ".partial", .owner_marked = true});
  ASSERT_TRUE(here);

  std::vector<std::string> expected{elsewhere.temporary(), here->temporary_path().filename().string(),
                                    "copy-f." + gone + ".1.partial", "copy-g." + gone + ".1.partial"};
  std::size_t removed = 0;
  for (const auto& c : cases) {
    if (c.removed) ++removed;
    else expected.push_back(c.name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(remove_leftover_temporaries_of_family(data.path(), ".partial", copy_stem), removed);
  EXPECT_EQ(names_in(data.path()), expected);
  EXPECT_EQ(elsewhere.finish(), 0);
  ASSERT_TRUE(here->commit());
  EXPECT_EQ(read(data.path() / "copy-h.png"), "half and the rest");
  EXPECT_EQ(remove_leftover_temporaries_of_family(data.path() / "missing", ".partial", copy_stem), 0u);
}


// Each folder made is 0700 whatever the umask; a folder already there keeps its mode; a file in
// the way fails the call.
TEST(PrivateFolders, EachFolderMadeIsTheUsersAloneWhateverTheUmask) {
  Folder folder;
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const fs::path top = folder.path() / ("mask-" + std::to_string(mask));
    fs::create_directories(top);
    fs::permissions(top, fs::perms(0755));
    const mode_t before = ::umask(mask);
    const auto made = create_private_folders(top / "a" / "b" / "c");
    ::umask(before);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(mode_of(top) & 0777, 0755u);
    for (const fs::path& p : {top / "a", top / "a" / "b", top / "a" / "b" / "c"}) EXPECT_EQ(mode_of(p) & 0777, 0700u) << p;
    EXPECT_TRUE(create_private_folders(top / "a" / "b"));  // already there
  }
  write(folder.path() / "file", "x");
  const auto blocked = create_private_folders(folder.path() / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), std::errc::not_a_directory);
}

// Held, a folder takes every write under its name, by its descriptor: moved aside and replaced by
// another, it still takes them (the new one none); removed, it takes none and they fail; let go,
// the name decides again. A folder whose name merely begins like the held one's is its own.
TEST(HeldFolder, WritesUnderItsNameGoIntoTheFolderHeldOrNowhere) {
  Folder folder;
  const fs::path held = folder.path() / "root";
  fs::create_directories(held);
  fs::create_directories(folder.path() / "root-2");
  const int fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  hold_folder(held, fd);
  ::close(fd);  // the hold keeps a copy

  fs::rename(held, folder.path() / "root.old");
  fs::create_directories(held);
  ASSERT_TRUE(replace_file(held / "key", "one"));
  ASSERT_TRUE(create_private_folders(held / "media" / "photos"));
  ASSERT_TRUE(replace_file(held / "media" / "photos" / "p.jpg", "jpg"));
  auto fresh = create_new_file(held / "media", "part-", ".partial", 0600);
  ASSERT_TRUE(fresh);
  ::close(fresh->fd);
  EXPECT_EQ(read(folder.path() / "root.old" / "key"), "one");
  EXPECT_EQ(read(folder.path() / "root.old" / "media" / "photos" / "p.jpg"), "jpg");
  EXPECT_EQ(names_in(held), std::vector<std::string>{});
  ASSERT_TRUE(replace_file(folder.path() / "root-2" / "x", "mine"));
  EXPECT_EQ(read(folder.path() / "root-2" / "x"), "mine");

  fs::remove_all(folder.path() / "root.old");
  EXPECT_FALSE(replace_file(held / "key", "two"));
  EXPECT_FALSE(create_private_folders(held / "again"));
  EXPECT_EQ(names_in(held), std::vector<std::string>{});

  let_folder_go(held);
  ASSERT_TRUE(replace_file(held / "key", "three"));
  EXPECT_EQ(read(held / "key"), "three");
}

}  // namespace
}  // namespace kova::atomic_file
