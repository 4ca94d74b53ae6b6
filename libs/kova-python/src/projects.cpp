// The project store: names, the path gate, listings and the file operations.
#include "kova/python/projects.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "files.hpp"
#include "kova/atomic_file/private_folder.hpp"

namespace kova::python::apps {

namespace {

// The folders of the user's projects are the user's alone, whatever the umask.
std::error_code make_folders(const fs::path& folder) {
  // A default error_code means success, which lets callers write a plain `if (ec)` as they do
  // after the std::filesystem calls.
  auto made = kova::atomic_file::create_private_folders(folder);
  return made ? std::error_code() : made.error();
}

// Bounds the walk in project_stats by folders visited, not by files. A larger tree yields partial
// totals instead of an error.
constexpr std::size_t max_stat_folders = 10'000;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Runs of separators collapse and those at the ends vanish: "/a//b\c/" gives a, b, c, while "" and
// "/" give no parts. A leading slash therefore never makes a path absolute. The parts are views
// into the argument, whose text must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    std::size_t j = i;
    while (j < path.size() && !is_separator(path[j])) ++j;
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j;
  }
  return parts;
}

// Times before 1970 are reported as 0, the same floor that unix_seconds uses.
std::int64_t seconds_of(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec; }

struct ListedEntry {
  std::string name;
  unsigned char type;  // DT_* as the listing reports it (DT_UNKNOWN: ask lstat)
};

// The entries of a folder, "." and ".." left out; ec set when it cannot be opened or read.
std::vector<ListedEntry> list_dir(const fs::path& dir, std::error_code& ec) {
  std::vector<ListedEntry> out;
  ec.clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    ec = std::error_code(errno, std::generic_category());
    return out;
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be cleared before each call. After a failure the entries read so far are still
    // returned, which is why callers test ec first.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) ec = std::error_code(errno, std::generic_category());
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir may overwrite the buffer it lives in.
    out.push_back({std::string(name), e->d_type});
  }
  ::closedir(d);
  return out;
}

// Refuses the Windows device names, compared without regard to ASCII case and only up to the first
// dot. "con.tar.py" has the stem "con" and is reserved; "console.py", "com0" and "COM10" are not,
// since the numbered ports need exactly four characters ending in 1 to 9.
bool is_reserved_stem(std::string_view name) {
  const std::string_view stem = name.substr(0, name.find('.'));
  std::string up;
  for (char c : stem) up.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  if (up.size() == 3) return up == "CON" || up == "PRN" || up == "AUX" || up == "NUL";
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT"))) return up[3] >= '1' && up[3] <= '9';
  return false;
}

// Walks the whole project tree, so its cost grows with the project. The time is the newest file
// time found by project_stats, not the time of the folder itself.
ProjectSummary summary_of(std::string name, const fs::path& folder) {
  const auto stats = project_stats(folder);
  return ProjectSummary{std::move(name), stats.newest, stats.files};
}

// Strips only '/', at both ends: "/a/b/" becomes "a/b" and "///" becomes empty.
std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// lstat looks at the entry itself, so a dangling link counts as existing and its name as taken.
// Any lstat failure, not just a missing entry, gives false.
bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// The enumerator's value indexes the table, so the names must stay in the order of the enum.
// list_projects compares a shelf's last component with "received", so that name has to change in
// both places.
fs::path shelf_dir(const fs::path& data_root, ProjectShelf shelf) {
  static constexpr std::array<const char*, 3> names{"projects", "received", "examples"};
  return data_root / "quant" / names[static_cast<std::size_t>(shelf)];
}

fs::path projects_dir(const fs::path& data_root) { return shelf_dir(data_root, ProjectShelf::Projects); }

// The gate for one path component; resolve_project_path applies it to the project and to each part
// of a path. It looks only at the text, never at the disk, and returns the name unchanged.
Result<std::string> check_name(std::string_view name) {
  auto refuse = [&] { return std::unexpected(ProjectError::invalid_name(std::string(name))); };
  // The empty case must be refused first, because front() and back() below are undefined on an
  // empty view. The limit of 120 counts bytes, so non-ASCII names reach it with fewer characters.
  if (name.empty() || name.size() > 120) return refuse();
  if (name == "." || name == "..") return refuse();
  if (name.front() == ' ' || name.back() == ' ' || name.back() == '.') return refuse();
  if (files::has_forbidden_name_char(name)) return refuse();
  if (is_reserved_stem(name)) return refuse();
  return std::string(name);
}

Result<fs::path> join_checked_name(const fs::path& folder, std::string_view name) {
  auto checked = check_name(name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return folder / *checked;
}

// Turns a project name and a relative path into a path on disk, or refuses it. The text is checked
// first, so ".." is gone before the disk is touched; then the entries are walked one by one. The
// result need not exist, and an empty path yields the project folder itself, so callers test for
// the kind of entry they need.
Result<fs::path> resolve_project_path(const fs::path& shelf, std::string_view project, std::string_view path) {
  auto checked = check_name(project);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const fs::path project_dir = shelf / *checked;
  const auto parts = split_path(path);
  for (auto part : parts) {
    if (auto ok = check_name(part); !ok) return std::unexpected(std::move(ok.error()));
  }
  // A project is a real folder: a link in its place is no project (the listing agrees).
  std::error_code ec;
  if (files::entry_at(project_dir, ec) != files::Entry::Directory)
    return std::unexpected(ProjectError::no_such_project(std::string(project)));
  // Link targets are compared in canonical form, so the project must be canonical too. If the
  // shelf itself lay behind a link, comparing with project_dir would refuse links that do stay
  // inside.
  const fs::path canonical_project = fs::canonical(project_dir, ec);
  if (ec) return std::unexpected(ProjectError::no_such_project(std::string(project)));
  // Entries are looked up without following links; a link met on the way must resolve, and
  // stay inside (a dangling link could be written through to anywhere).
  fs::path candidate = project_dir;
  bool missing = false;
  for (auto part : parts) {
    candidate /= std::string(part);
    // Nothing can exist below a missing entry, so the remaining parts, whose names were already
    // checked, are only appended. With just "src" on disk, "src/new/a.py" stops its lookups at
    // "new" and still returns the full path.
    if (missing) continue;
    const auto kind = files::entry_at(candidate, ec);
    if (ec) return std::unexpected(ProjectError::io(ec));
    if (kind == files::Entry::Missing) {
      missing = true;
      continue;
    }
    if (kind == files::Entry::Link) {
      // canonical fails on a dangling link, so ec covers that case. A link to another folder of
      // the same project passes; one that leads to a neighbouring project does not.
      const fs::path target = fs::canonical(candidate, ec);
      if (ec || !files::lies_within(target, canonical_project))
        return std::unexpected(ProjectError::outside(std::string(path)));
    }
  }
  // Links are left in the path as spelled, not replaced by their targets. Later operations that
  // act on the entry itself therefore act on the link.
  return candidate;
}

// The file clock may have a different epoch from the system clock, so the time is converted before
// it is counted in seconds.
std::int64_t unix_seconds(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Counts files and finds the newest file time with an explicit stack instead of recursion. Links
// are neither counted nor followed, and folders that cannot be opened are passed over, so the
// result is a best effort without an error.
ProjectStats project_stats(const fs::path& folder) {
  ProjectStats out;
  std::vector<fs::path> stack{folder};
  std::size_t taken = 0;
  while (!stack.empty()) {
    if (taken == max_stat_folders) break;
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    ++taken;
    // O_NOFOLLOW makes the open fail if the last component is a link, including a folder replaced
    // by a link after it was listed.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dfd < 0) continue;
    // On success the stream owns dfd and closedir closes it. On failure the descriptor still
    // belongs to this function and must be closed by hand.
    DIR* d = ::fdopendir(dfd);
    if (d == nullptr) {
      ::close(dfd);
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      struct stat st {};
      bool have_stat = false;
      // Only DT_DIR is taken from the listing. Everything else is looked up, both for its time and
      // to settle DT_UNKNOWN; whatever is neither link nor folder then counts as a file, FIFOs
      // included.
      if (type != DT_DIR) {
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        if (S_ISLNK(st.st_mode)) type = DT_LNK;
        else if (S_ISDIR(st.st_mode)) type = DT_DIR;
        else type = DT_REG;
      }
      if (type == DT_LNK) continue;
      if (type == DT_DIR) {
        stack.push_back(dir / std::string(name));
        continue;
      }
      ++out.files;
      if (have_stat && st.st_mtim.tv_sec > out.newest) out.newest = st.st_mtim.tv_sec;
    }
    ::closedir(d);
  }
  return out;
}

// Lists the projects newest first, with equal times ordered by lower-case key. A shelf that does
// not exist yet is an empty list, not an error.
Result<std::vector<ProjectSummary>> list_projects(const fs::path& shelf) {
  std::vector<ProjectSummary> out;
  std::error_code ec;
  if (!fs::is_directory(shelf, ec)) return out;
  auto entries = list_dir(shelf, ec);
  if (ec) return std::unexpected(ProjectError::io(ec));
  // The shelf is recognised by its last component, so it must be passed without a trailing slash,
  // as shelf_dir builds it.
  const bool received = shelf.filename() == "received";
  for (auto& e : entries) {
    const fs::path p = shelf / e.name;
    if (files::entry_at(p, ec) != files::Entry::Directory) continue;
    // Names the path gate would refuse are left out, because no other operation here could open
    // them.
    if (!files::valid_utf8(e.name) || !check_name(e.name)) continue;
    // An unfinished receive is never a project.
    if (received && e.name == staging_folder_name) continue;
    out.push_back(summary_of(e.name, p));
  }
  // Keys are made before sorting because lower_key can fail and a comparator has no way to report
  // that. One failure fails the whole listing.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto key = files::lower_key(out[i].name);
    if (!key) return std::unexpected(ProjectError::io(std::move(key.error())));
    keys.emplace_back(std::move(*key), i);
  }
  // Sorting indices keeps out and keys aligned. With times 50, 90, 90 and keys "b", "c", "a", the
  // order 0, 1, 2 becomes 2, 1, 0. Summaries are moved only afterwards, since the comparator still
  // reads them.
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (out[a].modified_at != out[b].modified_at) return out[a].modified_at > out[b].modified_at;
    return keys[a].first < keys[b].first;
  });
  std::vector<ProjectSummary> sorted;
  sorted.reserve(out.size());
  for (auto i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

// Lists one level of a project, folders first and then by lower-case key. An empty folder argument
// means the top of the project.
Result<std::vector<ProjectFileEntry>> project_entries(const fs::path& shelf, std::string_view project,
                                                      std::string_view folder) {
  auto dir = resolve_project_path(shelf, project, folder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) return std::unexpected(ProjectError::no_such_project(std::string(folder)));
  auto entries = list_dir(*dir, ec);
  if (ec) return std::unexpected(ProjectError::io(ec));
  struct Keyed {
    ProjectFileEntry entry;
    std::string key;
  };
  std::vector<Keyed> listed;
  for (auto& e : entries) {
    const fs::path p = *dir / e.name;
    struct stat st {};
    // An entry that vanished since the listing is skipped like a link, so a concurrent delete does
    // not fail the call.
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (!files::valid_utf8(e.name) || !check_name(e.name)) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    // The path is relative to the project, so it can be handed back to the other functions here as
    // their path argument.
    ProjectFileEntry entry{e.name, entry_path(folder, e.name), is_dir, seconds_of(st),
                           is_dir ? 0 : static_cast<std::uint64_t>(st.st_size)};
    auto key = files::lower_key(e.name);
    if (!key) return std::unexpected(ProjectError::io(std::move(key.error())));
    listed.push_back({std::move(entry), std::move(*key)});
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.is_directory != b.entry.is_directory) return a.entry.is_directory;
    return a.key < b.key;
  });
  std::vector<ProjectFileEntry> out;
  out.reserve(listed.size());
  for (auto& k : listed) out.push_back(std::move(k.entry));
  return out;
}

Result<ProjectSummary> create_project(const fs::path& shelf, std::string_view name) {
  auto checked = check_name(name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const fs::path p = shelf / *checked;
  if (exists_nofollow(p)) return std::unexpected(ProjectError::already_exists(*checked));
  std::error_code ec;
  // Creates the shelf and its missing parents. The project folder is left to mkdir, which fails on
  // an existing entry.
  ec = make_folders(shelf);
  if (ec) return std::unexpected(ProjectError::io(ec));
  // mkdir itself refuses a folder that appeared meanwhile.
  if (::mkdir(p.c_str(), 0700) != 0) {
    if (errno == EEXIST) return std::unexpected(ProjectError::already_exists(*checked));
    return std::unexpected(ProjectError::io(std::error_code(errno, std::generic_category())));
  }
  // The time comes from the clock, not from the new folder. A later listing derives its time from
  // the files inside.
  return ProjectSummary{*checked, files::now_unix_seconds(), 0};
}

// Copies a project under the first free name. For "X", another shelf tries "X" first; the same
// shelf starts at "X copy", then "X copy 2" up to "X copy 999".
Result<ProjectSummary> duplicate_project(const fs::path& source_shelf, std::string_view name,
                                         const fs::path& target_shelf) {
  auto checked = check_name(name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const fs::path source = source_shelf / *checked;
  std::error_code ec;
  if (files::entry_at(source, ec) != files::Entry::Directory)
    return std::unexpected(ProjectError::no_such_project(*checked));
  ec = make_folders(target_shelf);
  if (ec) return std::unexpected(ProjectError::io(ec));
  std::vector<std::string> candidates;
  // The shelves are compared as normalised text without asking the disk: "a/./b" equals "a/b", but
  // two spellings joined by a link count as different.
  if (source_shelf.lexically_normal() != target_shelf.lexically_normal()) candidates.push_back(*checked);
  candidates.push_back(*checked + " copy");
  for (int n = 2; n <= 999; ++n) candidates.push_back(*checked + " copy " + std::to_string(n));
  for (const auto& c : candidates) {
    // The suffix can push a name past the limit. A name of 115 bytes still allows " copy" at 120,
    // but " copy 2" makes 122 and is skipped. If no candidate is left, the caller gets
    // already_exists.
    if (!check_name(c)) continue;
    const fs::path target = target_shelf / c;
    if (exists_nofollow(target)) continue;
    if (auto copied = copy_tree(source, target); !copied) return std::unexpected(ProjectError::io(copied.error()));
    return summary_of(c, target);
  }
  return std::unexpected(ProjectError::already_exists(*checked));
}

Result<void> delete_project(const fs::path& shelf, std::string_view name) {
  auto checked = check_name(name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const fs::path p = shelf / *checked;
  std::error_code ec;
  if (files::entry_at(p, ec) != files::Entry::Directory) return std::unexpected(ProjectError::no_such_project(*checked));
  // remove_all deletes links inside the tree as links and does not touch their targets.
  fs::remove_all(p, ec);
  if (ec) return std::unexpected(ProjectError::io(ec));
  return {};
}

// Copies recursively into target, which may already exist: files are then overwritten and other
// content stays. It stops at the first error and leaves what was copied so far, so cleaning up is
// the caller's part.
std::expected<void, std::error_code> copy_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  ec = make_folders(target);
  if (ec) return std::unexpected(ec);
  // list_dir closes its handle before returning, so a deep tree does not keep one folder open per
  // level.
  auto entries = list_dir(source, ec);
  if (ec) return std::unexpected(ec);
  for (const auto& e : entries) {
    const fs::path from = source / e.name;
    const auto kind = files::entry_at(from, ec);
    if (ec) return std::unexpected(ec);
    if (kind == files::Entry::Directory) {
      if (auto r = copy_tree(from, target / e.name); !r) return r;
    } else if (kind == files::Entry::File) {
      fs::copy_file(from, target / e.name, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(ec);
      // The copy keeps the owner's bits of the source, never the others'.
      fs::permissions(target / e.name, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
      if (ec) return std::unexpected(ec);
    }
    // Links are never followed out of a tree; FIFOs and devices are no project content.
  }
  return {};
}

// Installs the examples that are not on the shelf yet. One that is present is left alone, so the
// user's edits survive, while a deleted one comes back at the next call. Trouble with one example
// is recorded in problems and the rest go on.
ExampleSeeding seed_examples(const fs::path& data_root, const fs::path& resource_examples) {
  ExampleSeeding out;
  const fs::path shelf = shelf_dir(data_root, ProjectShelf::Examples);
  std::error_code ec;
  ec = make_folders(shelf);
  if (ec || !fs::is_directory(shelf)) {
    // Here the folders were reported as made but the shelf is no directory, so ec is filled in to
    // give the message below a text.
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    out.problems.push_back("the examples shelf could not be created: " + ec.message());
    return out;
  }
  auto entries = list_dir(resource_examples, ec);
  if (ec) return out;
  // Listing order is arbitrary; sorting by bytes makes the order of installed and problems
  // repeatable.
  std::sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    const fs::path from = resource_examples / e.name;
    // is_directory follows links, so a linked example folder at this level is seeded with its
    // contents. Links deeper down are skipped by copy_tree.
    if (!fs::is_directory(from, ec) || !files::valid_utf8(e.name)) continue;
    if (!check_name(e.name)) {
      out.problems.push_back(e.name + " is not a name this build can use");
      continue;
    }
    const fs::path to = shelf / e.name;
    if (exists_nofollow(to)) continue;
    if (auto copied = copy_tree(from, to); !copied) {
      std::error_code ignored;
      // A half-copied folder must go: the next call would find it, take the example as present and
      // never complete it. Failure to remove it is ignored so that the copy error is the one
      // reported.
      fs::remove_all(to, ignored);
      out.problems.push_back(e.name + " could not be copied: " + copied.error().message());
      continue;
    }
    out.installed.push_back(e.name);
  }
  return out;
}

Result<std::string> read_project_file(const fs::path& shelf, std::string_view project, std::string_view path) {
  auto p = resolve_project_path(shelf, project, path);
  if (!p) return std::unexpected(std::move(p.error()));
  std::error_code ec;
  // Follows a link, which the resolver has already confined to the project. A missing file and a
  // folder both end here.
  if (!fs::is_regular_file(*p, ec)) return std::unexpected(ProjectError::no_such_project(std::string(path)));
  auto text = files::read_whole(*p);
  if (!text) return std::unexpected(ProjectError::io(text.error()));
  if (!files::valid_utf8(*text)) return std::unexpected(ProjectError::io(not_utf8_text));
  return std::move(*text);
}

// Judges the last component only, so "a/B.PY" and "a.py/" pass while "x.pyw" does not.
bool is_script_path(std::string_view path) {
  const auto parts = split_path(path);
  if (parts.empty()) return false;
  const std::string_view last = parts.back();
  const auto dot = last.rfind('.');
  // A dot in first place starts a hidden name, not an extension, so ".py" alone is no script.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = last.substr(dot + 1);
  return ext.size() == 2 && (ext[0] == 'p' || ext[0] == 'P') && (ext[1] == 'y' || ext[1] == 'Y');
}

// Joins with '/' and adds none for the top of the project: "/src/" with "a.py" gives "src/a.py",
// and "" gives "a.py".
std::string entry_path(std::string_view folder, std::string_view name) {
  std::string base = trim_slashes(folder);
  if (base.empty()) return std::string(name);
  return base + "/" + std::string(name);
}

Result<void> save_project_file(const fs::path& shelf, std::string_view project, std::string_view path,
                               std::string_view text) {
  // Besides the extension, this guarantees at least one component, so the parent folder below is
  // the project or lies inside it, never the shelf.
  if (!is_script_path(path)) return std::unexpected(ProjectError::make(ProjectError::Kind::NotAScript, std::string(path)));
  auto p = resolve_project_path(shelf, project, path);
  if (!p) return std::unexpected(std::move(p.error()));
  std::error_code ec;
  ec = make_folders(p->parent_path());
  if (ec) return std::unexpected(ProjectError::io(ec));
  if (auto w = files::write_replacing(*p, text); !w) return std::unexpected(ProjectError::io(w.error()));
  return {};
}

// Missing folders in between are created too. An empty path resolves to the project itself and is
// refused as already existing.
Result<void> create_project_folder(const fs::path& shelf, std::string_view project, std::string_view path) {
  auto p = resolve_project_path(shelf, project, path);
  if (!p) return std::unexpected(std::move(p.error()));
  if (exists_nofollow(*p)) return std::unexpected(ProjectError::already_exists(std::string(path)));
  std::error_code ec;
  ec = make_folders(*p);
  if (ec) return std::unexpected(ProjectError::io(ec));
  return {};
}

Result<void> delete_project_file(const fs::path& shelf, std::string_view project, std::string_view path) {
  auto p = resolve_project_path(shelf, project, path);
  if (!p) return std::unexpected(std::move(p.error()));
  std::error_code ec;
  if (!fs::is_regular_file(*p, ec)) return std::unexpected(ProjectError::no_such_project(std::string(path)));
  // unlink removes the entry itself: for a link to a regular file, the link goes and its target
  // stays.
  if (::unlink(p->c_str()) != 0)
    return std::unexpected(ProjectError::io(std::error_code(errno, std::generic_category())));
  return {};
}

// Renames within the same folder, since new_name has to pass as a single component. Returns the
// new path relative to the project.
Result<std::string> rename_project_file(const fs::path& shelf, std::string_view project, std::string_view path,
                                        std::string_view new_name) {
  auto name = check_name(new_name);
  if (!name) return std::unexpected(std::move(name.error()));
  auto old_path = resolve_project_path(shelf, project, path);
  if (!old_path) return std::unexpected(std::move(old_path.error()));
  std::error_code ec;
  if (!fs::is_regular_file(*old_path, ec)) return std::unexpected(ProjectError::no_such_project(std::string(path)));
  // Trailing separators must go first, or "src/old.py/" would put the new name below the file
  // instead of beside it.
  std::string_view trimmed = path;
  while (!trimmed.empty() && is_separator(trimmed.back())) trimmed.remove_suffix(1);
  const auto sep = trimmed.find_last_of("/\\");
  // For "src/old.py" and "new.py" the separator is at 3, giving "src/new.py"; without a separator
  // the new name is the whole path.
  std::string new_rel = sep == std::string_view::npos ? *name : std::string(trimmed.substr(0, sep)) + "/" + *name;
  auto new_path = resolve_project_path(shelf, project, new_rel);
  if (!new_path) return std::unexpected(std::move(new_path.error()));
  // Keeping the old name also ends here, because the file itself already occupies it.
  if (exists_nofollow(*new_path)) return std::unexpected(ProjectError::already_exists(new_rel));
  // Never replaces an entry that appeared since the check.
  if (::renameat2(AT_FDCWD, old_path->c_str(), AT_FDCWD, new_path->c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return std::unexpected(ProjectError::already_exists(new_rel));
    return std::unexpected(ProjectError::io(std::error_code(errno, std::generic_category())));
  }
  return new_rel;
}

// Finds a free name without reserving it, so the caller's write must still refuse an existing
// target. A taken "data.csv" becomes "data (2).csv", "a.tar.gz" becomes "a.tar (2).gz" and ".env"
// becomes ".env (2)". Gives nullopt when everything up to 999 is taken.
std::optional<std::string> free_file_name(const fs::path& folder, std::string_view name) {
  if (!exists_nofollow(folder / std::string(name))) return std::string(name);
  const auto dot = name.rfind('.');
  std::string_view stem = name, ext;
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
    if (!exists_nofollow(folder / candidate)) return candidate;
  }
  return std::nullopt;
}

// Copies one file from anywhere on disk into a project folder that must already exist, picking a
// numbered name if its own is taken.
Result<ProjectFileEntry> import_project_file(const fs::path& shelf, std::string_view project,
                                             std::string_view folder, std::string_view source) {
  const fs::path src(source);
  const std::string file_name = src.filename().string();
  // A source ending in a slash has an empty file name and is refused here.
  if (file_name.empty() || !files::valid_utf8(file_name))
    return std::unexpected(ProjectError::invalid_name(src.string()));
  auto checked = check_name(file_name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  struct stat st {};
  // stat follows links, so a link to a regular file is imported as the content it points to.
  if (::stat(src.c_str(), &st) != 0)
    return std::unexpected(ProjectError::io(std::error_code(errno, std::generic_category())));
  // Only regular files: a FIFO or device would never end a copy.
  if (!S_ISREG(st.st_mode)) return std::unexpected(ProjectError::no_such_project(file_name));
  // Measured before the copy; the same figure is checked against the limit and reported in the
  // returned entry. A file of exactly the limit is accepted.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > import_limit_bytes) return std::unexpected(ProjectError::too_large(file_name));
  auto dest = resolve_project_path(shelf, project, folder);
  if (!dest) return std::unexpected(std::move(dest.error()));
  std::error_code ec;
  if (!fs::is_directory(*dest, ec)) return std::unexpected(ProjectError::no_such_project(std::string(folder)));
  auto chosen = free_file_name(*dest, file_name);
  if (!chosen) return std::unexpected(ProjectError::already_exists(entry_path(folder, file_name)));
  const fs::path target = *dest / *chosen;
  // copy_options::none refuses an existing target: nothing is ever replaced.
  fs::copy_file(src, target, fs::copy_options::none, ec);
  if (ec) return std::unexpected(ProjectError::io(ec));
  struct stat copied {};
  std::int64_t modified = 0;
  // The file is already in place, so a failed lookup only leaves the time at 0 and does not fail
  // the import.
  if (::stat(target.c_str(), &copied) == 0) modified = seconds_of(copied);
  return ProjectFileEntry{*chosen, entry_path(folder, *chosen), false, modified, size};
}

}  // namespace kova::python::apps
