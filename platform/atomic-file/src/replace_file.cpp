// Temporaries made beside their destination with O_EXCL and O_NOFOLLOW under random names, then
// renamed into place; every step works on the folder's descriptor, so the rename lands in the
// folder the temporary was made in; a folder under the held one is opened from its descriptor. A
// temporary is flock'ed while it is written: the lock, not the writer's id, tells a sweep of any
// process that a write is under way in it.
#include "kova/atomic_file/replace_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include "kova/atomic_file/private_folder.hpp"
#include "temporary.hpp"

namespace kova::atomic_file {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// A taken name is drawn again; anything else there (a link, a pipe, a folder) is left alone.
constexpr int kNameAttempts = 64;

// No write takes this long: a marked temporary this old is a leftover even if its id is taken.
constexpr auto kLeftoverAge = std::chrono::hours(1);

// The owner-marked temporaries this process is writing, by device and inode (however their folder
// is spelt); never taken for leftovers. A temporary is added under the lock it was created under,
// so that no sweep sees it unmarked.
struct UnderWay {
  std::mutex mu;
  std::set<std::pair<dev_t, ino_t>> files;
};

UnderWay& under_way() {
  static UnderWay* const held = new UnderWay;  // temporaries may go while the process ends
  return *held;
}

std::string temporary_prefix(const fs::path& destination, const ReplaceOptions& options) {
  return options.prefix.empty() ? "." + destination.filename().string() + "." : options.prefix;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What lies between `prefix` and `suffix` in a temporary's name, if it is one of theirs.
std::optional<std::string_view> temporary_middle(std::string_view name, std::string_view prefix,
                                                 std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

// What a sweep makes of a name: none of its temporaries, one of the unmarked form (no id), or
// a marked one with its writer's id.
struct Candidate {
  std::optional<long long> owner;
};

// The writer's id of a marked middle: the id, ".", digits.
std::optional<long long> marked_id(std::string_view middle) {
  const auto dot = middle.find('.');
  if (dot == std::string_view::npos || !all_digits(middle.substr(0, dot)) || !all_digits(middle.substr(dot + 1))) {
    return std::nullopt;
  }
  long long owner = 0;
  const auto id = middle.substr(0, dot);
  if (std::from_chars(id.data(), id.data() + id.size(), owner).ec != std::errc{}) return std::nullopt;
  return owner;
}

// A temporary of `prefix` and `suffix`: marked (`prefix`, the id, ".", digits, `suffix`), or of the
// unmarked form (`prefix`, digits, `suffix`), what writes made before their temporaries carried an
// id left, or an unmarked write of the same name.
std::optional<Candidate> temporary_of(std::string_view name, std::string_view prefix, std::string_view suffix) {
  const auto middle = temporary_middle(name, prefix, suffix);
  if (!middle) return std::nullopt;
  if (auto owner = marked_id(*middle)) return Candidate{owner};
  if (all_digits(*middle)) return Candidate{};
  return std::nullopt;
}

// A temporary of a family: `stem`, ".", then the marked or unmarked middle and `suffix`, for a stem
// the family takes. The stem is what stands before the last dots the middle's form allows.
std::optional<Candidate> family_temporary_of(std::string_view name, std::string_view suffix,
                                             bool (*in_family)(std::string_view)) {
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  const std::string_view rest = name.substr(0, name.size() - suffix.size());
  const auto last = rest.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  if (const auto before = rest.rfind('.', last - 1); before != std::string_view::npos && before > 0) {
    if (auto owner = marked_id(rest.substr(before + 1))) {
      if (in_family(rest.substr(0, before))) return Candidate{owner};
    }
  }
  if (all_digits(rest.substr(last + 1)) && in_family(rest.substr(0, last))) return Candidate{};
  return std::nullopt;
}

bool process_gone(long long id) {
  if (id <= 0 || id > std::numeric_limits<pid_t>::max()) return true;
  return ::kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
}

// Removes a leftover unless a writer holds its lock. The sweep's shared lock (which a writer's
// exclusive one refuses) is kept over the unlink, so that nothing takes the file between; a name
// that no longer stands for the file looked at is left alone. Where the file cannot be opened or
// locks are not to be had, `without_lock` (what the id and age tell) decides alone.
bool remove_unless_held(int dir, const char* name, const struct stat& seen, bool without_lock) {
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && (errno == ENOENT || errno == ELOOP || errno == ENXIO)) return false;
  bool unlocked = false;
  if (fd >= 0) {
    struct stat st {};
    const bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino;
    int locked = 0;
    while (same && (locked = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (!same || (locked != 0 && errno == EWOULDBLOCK)) {
      ::close(fd);
      return false;
    }
    unlocked = locked == 0;
  }
  const bool removed = (unlocked || without_lock) && ::unlinkat(dir, name, 0) == 0;
  if (fd >= 0) ::close(fd);
  return removed;
}

// Every temporary of the folder that `classify` names and that is a leftover: see
// remove_leftover_temporaries.
template <class Classify>
std::size_t sweep(const fs::path& folder, Classify classify, const std::function<bool(long long)>& gone) {
  const int dir = open_folder(folder);
  if (dir < 0) return 0;
  const int listed = ::dup(dir);
  DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (entries == nullptr) {
    if (listed >= 0) ::close(listed);
    ::close(dir);
    return 0;
  }
  const long long own = ::getpid();
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(entries)) {
    const auto candidate = classify(std::string_view(entry->d_name));
    if (!candidate) continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool old = now - std::chrono::system_clock::from_time_t(st.st_mtime) > kLeftoverAge;
    if (!candidate->owner) {
      // No id: what older writes left, which may not lock. Only its age tells that no write is
      // under way in it.
      if (old && remove_unless_held(dir, entry->d_name, st, true)) ++removed;
      continue;
    }
    if (*candidate->owner == own) {
      // Ours by its id: a leftover unless this process is writing it.
      std::lock_guard lock(under_way().mu);
      if (under_way().files.contains({st.st_dev, st.st_ino})) continue;
      if (remove_unless_held(dir, entry->d_name, st, true)) ++removed;
      continue;
    }
    // Another's id: its lock decides. A live id says nothing (a process of another pid
    // namespace may carry it, or it was given again); only where the lock cannot be tried do the
    // id and the age decide.
    if (remove_unless_held(dir, entry->d_name, st, old || gone(*candidate->owner))) ++removed;
  }
  ::closedir(entries);
  ::close(dir);
  return removed;
}

// Takes the writer's lock on a new temporary without waiting. False only when another holds a
// lock on it (a sweep that found it before it was locked); where locks are not to be had there is
// nothing to hold, and true.
bool lock_new(int fd) {
  int locked = 0;
  while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return locked == 0 || errno != EWOULDBLOCK;
}

// Whether `name` in `dir` still stands for the open file `fd`.
bool still_named(int dir, const std::string& name, int fd) {
  struct stat by_name {}, open {};
  return ::fstatat(dir, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         by_name.st_dev == open.st_dev && by_name.st_ino == open.st_ino;
}

// The unnamed road: a file made without a name in `dir`, locked, then linked under a free name, so
// that its name never stands for an unlocked file. Nullopt when the folder or the system has no
// such road (no O_TMPFILE there, no /proc): the caller makes the file by its name instead.
std::optional<std::expected<detail::CreatedFile, std::error_code>> create_unnamed(
    int dir, std::string_view prefix, std::string_view suffix, mode_t mode, const std::function<std::string()>& tokens) {
  const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return std::nullopt;
  (void)lock_new(fd);  // no one else can reach a file without a name
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = std::string(prefix) + tokens() + std::string(suffix);
    if (name.find('/') != std::string::npos) {
      ::close(fd);
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    // A link never follows what stands at its new name: a taken name answers EEXIST.
    if (::linkat(AT_FDCWD, self, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return detail::CreatedFile{fd, std::move(name)};
    if (errno == EINTR) continue;
    if (errno == EEXIST) continue;
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// Renames `from` to `to` in `dir` only where nothing stands at `to`. A file system without such a
// rename gets a link and the old name's removal instead: the same end, never onto what is there.
int rename_to_free_name(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(dir, from, dir, to, 0) != 0) return -1;
  ::unlinkat(dir, from, 0);
  return 0;
}

}  // namespace

namespace detail {

std::string random_token() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    thread_local std::mt19937_64 fallback{std::random_device{}()};
    value = fallback();
  }
  return std::to_string(value);
}

std::expected<CreatedFile, std::error_code> create_temporary(int dir, std::string_view prefix, std::string_view suffix,
                                                             mode_t mode, const std::function<std::string()>& tokens) {
  if (auto unnamed = create_unnamed(dir, prefix, suffix, mode, tokens)) return std::move(*unnamed);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = std::string(prefix) + tokens() + std::string(suffix);
    if (name.find('/') != std::string::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      // Until it is locked, a sweep may take the file for a leftover: one a sweep holds, or whose
      // name no longer stands for it, is left to that sweep and another name drawn.
      if (lock_new(fd) && still_named(dir, name, fd)) return CreatedFile{fd, std::move(name)};
      ::close(fd);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<FileReplacement, std::error_code> ReplacementAccess::begin(const fs::path& destination,
                                                                         const ReplaceOptions& options,
                                                                         const std::function<std::string()>& tokens) {
  const std::string name = destination.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  FileReplacement out;
  out.folder_ = destination.parent_path();
  out.name_ = name;
  out.sync_ = options.sync;
  out.replace_existing_ = options.replace_existing;
  out.dir_ = open_folder(out.folder_);
  if (out.dir_ < 0) return std::unexpected(last_error());
  std::string prefix = temporary_prefix(destination, options);
  std::unique_lock<std::mutex> marking;
  if (options.owner_marked) {
    prefix += std::to_string(::getpid()) + ".";
    marking = std::unique_lock(under_way().mu);
  }
  auto created = create_temporary(out.dir_, prefix, options.suffix, options.mode, tokens);
  if (!created) return std::unexpected(created.error());
  out.fd_ = created->fd;
  out.temporary_ = std::move(created->name);
  out.lock_fd_ = ::fcntl(out.fd_, F_DUPFD_CLOEXEC, 0);
  if (out.lock_fd_ < 0) {
    const auto error = last_error();
    if (marking.owns_lock()) marking.unlock();
    out.abandon();
    return std::unexpected(error);
  }
  if (options.owner_marked) {
    struct stat st {};
    if (::fstat(out.fd_, &st) != 0) {
      const auto error = last_error();
      marking.unlock();
      out.abandon();
      return std::unexpected(error);
    }
    out.marked_ = {st.st_dev, st.st_ino};
    under_way().files.insert(*out.marked_);
    marking.unlock();
  }
  if (options.exact_mode && ::fchmod(out.fd_, options.mode) != 0) {
    const auto error = last_error();
    out.abandon();
    return std::unexpected(error);
  }
  return out;
}

}  // namespace detail

std::expected<FileReplacement, std::error_code> FileReplacement::begin(const fs::path& destination,
                                                                       ReplaceOptions options) {
  return detail::ReplacementAccess::begin(destination, options, detail::random_token);
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : dir_(std::exchange(other.dir_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      temporary_(std::exchange(other.temporary_, {})),
      sync_(other.sync_),
      synced_(other.synced_),
      replace_existing_(other.replace_existing_),
      marked_(std::exchange(other.marked_, std::nullopt)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    abandon();
    dir_ = std::exchange(other.dir_, -1);
    fd_ = std::exchange(other.fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    temporary_ = std::exchange(other.temporary_, {});
    sync_ = other.sync_;
    synced_ = other.synced_;
    replace_existing_ = other.replace_existing_;
    marked_ = std::exchange(other.marked_, std::nullopt);
  }
  return *this;
}

FileReplacement::~FileReplacement() { abandon(); }

fs::path FileReplacement::temporary_path() const { return temporary_.empty() ? fs::path() : folder_ / temporary_; }

void FileReplacement::close_fd() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, std::error_code> FileReplacement::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    synced_ = false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> FileReplacement::sync() {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  synced_ = true;
  return {};
}

std::expected<void, std::error_code> FileReplacement::commit() {
  if (fd_ < 0 || temporary_.empty()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  std::error_code failed;
  if (sync_ && !synced_ && ::fsync(fd_) != 0) failed = last_error();
  if (::close(std::exchange(fd_, -1)) != 0 && !failed) failed = last_error();
  if (!failed) {
    const int renamed = replace_existing_ ? ::renameat(dir_, temporary_.c_str(), dir_, name_.c_str())
                                          : rename_to_free_name(dir_, temporary_.c_str(), name_.c_str());
    if (renamed != 0) failed = last_error();
  }
  if (failed) {
    abandon();
    return std::unexpected(failed);
  }
  forget_marked();
  temporary_.clear();
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
  // The rename itself becomes durable with the folder's entry.
  if (sync_) ::fsync(dir_);
  ::close(std::exchange(dir_, -1));
  return {};
}

void FileReplacement::forget_marked() {
  const auto marked = std::exchange(marked_, std::nullopt);
  if (!marked) return;
  std::lock_guard lock(under_way().mu);
  under_way().files.erase(*marked);
}

void FileReplacement::abandon() {
  close_fd();
  if (!temporary_.empty() && dir_ >= 0) ::unlinkat(dir_, temporary_.c_str(), 0);
  forget_marked();
  temporary_.clear();
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
  if (dir_ >= 0) ::close(std::exchange(dir_, -1));
}

std::expected<NewFile, std::error_code> create_new_file(const fs::path& folder, std::string_view prefix,
                                                        std::string_view suffix, mode_t mode) {
  const int dir = open_folder(folder);
  if (dir < 0) return std::unexpected(last_error());
  auto created = detail::create_temporary(dir, prefix, suffix, mode, detail::random_token);
  ::close(dir);
  if (!created) return std::unexpected(created.error());
  return NewFile{created->fd, folder / created->name};
}

std::size_t remove_leftover_temporaries(const fs::path& destination, const ReplaceOptions& options) {
  return detail::remove_leftover_temporaries(destination, options, process_gone);
}

std::size_t remove_leftover_temporaries_of_family(const fs::path& folder, std::string_view suffix,
                                                  bool (*in_family)(std::string_view stem)) {
  const auto classify = [&](std::string_view name) { return family_temporary_of(name, suffix, in_family); };
  return sweep(folder, classify, process_gone);
}

namespace detail {

std::size_t remove_leftover_temporaries(const fs::path& destination, const ReplaceOptions& options,
                                        const std::function<bool(long long id)>& gone) {
  const std::string prefix = temporary_prefix(destination, options);
  const auto classify = [&](std::string_view name) { return temporary_of(name, prefix, options.suffix); };
  return sweep(destination.parent_path(), classify, gone);
}

}  // namespace detail

std::expected<void, std::error_code> replace_file(const fs::path& destination, std::string_view bytes,
                                                  ReplaceOptions options) {
  auto file = FileReplacement::begin(destination, std::move(options));
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

}  // namespace kova::atomic_file
