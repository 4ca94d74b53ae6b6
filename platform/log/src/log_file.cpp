// The log file with its rotation, on descriptors of our own: a path never leads the log elsewhere,
// an open never waits, and a refusal of the system drops records rather than the process.
#include "log_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "kova/atomic_file/private_folder.hpp"

namespace kova::log::detail {
namespace {

namespace fs = std::filesystem;

std::string error_text(int error) { return std::strerror(error); }

// A regular file with no other name: writing it reaches nothing but the log.
bool is_own_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

std::string kind_of(const struct stat& st) {
  switch (st.st_mode & S_IFMT) {
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a named pipe";
    case S_IFDIR: return "a folder";
    case S_IFSOCK: return "a socket";
    case S_IFCHR:
    case S_IFBLK: return "a device";
    case S_IFREG: return "a file with other links to it";
    default: return "not a file";
  }
}

// Moves whatever is at `name` to a free "<name>.set-aside-<seconds>[-n]" in the same folder; a
// link is moved itself, never followed.
std::expected<std::string, std::string> set_aside(int dir, const std::string& name) {
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  for (int n = 0; n < 100; ++n) {
    std::string candidate = fmt::format("{}.set-aside-{}", name, seconds);
    if (n > 0) candidate += fmt::format("-{}", n);
    if (::renameat2(dir, name.c_str(), dir, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
    int error = errno;
    if (error == EINVAL) {  // a file system without RENAME_NOREPLACE
      struct stat st {};
      if (::fstatat(dir, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (::renameat(dir, name.c_str(), dir, candidate.c_str()) == 0) return candidate;
      error = errno;
    }
    if (error != EEXIST) return std::unexpected(error_text(error));
  }
  return std::unexpected(std::string("every name for it is taken"));
}

// A descriptor of the regular file at `name`, opened for appending without following a link and
// without waiting for a pipe's reader; what else stands there is set aside once.
std::expected<int, std::string> open_own(int dir, const std::string& name, const fs::path& path, const Say& say) {
  for (int attempt = 0;; ++attempt) {
    struct stat st {};
    const int fd =
        ::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const bool checked = ::fstat(fd, &st) == 0;
      const int error = errno;
      if (checked && is_own_file(st)) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
      }
      ::close(fd);
      if (!checked) return std::unexpected(error_text(error));
    } else {
      const int error = errno;
      // Only something other than a file of our own is set aside; a file we may not write stays.
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || is_own_file(st))
        return std::unexpected(error_text(error));
    }
    const std::string what = kind_of(st);
    if (attempt > 0) return std::unexpected("it is " + what + " again after one was set aside");
    auto aside = set_aside(dir, name);
    if (!aside) return std::unexpected("it is " + what + " and could not be set aside: " + aside.error());
    if (say) {
      say(fmt::format("log file {} was {}, not a file of kova's own: it is set aside as {}", path.string(), what,
                      (path.parent_path() / *aside).string()));
    }
  }
}

std::uint64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

std::expected<std::unique_ptr<LogFile>, std::string> LogFile::open(Options options) {
  const fs::path folder = options.path.has_parent_path() ? options.path.parent_path() : fs::path(".");
  // The log tells what the user did: its folder and its files are the user's alone.
  (void)atomic_file::create_private_folders(folder);
  const int dir = atomic_file::open_folder(folder);
  if (dir < 0) return std::unexpected("its folder could not be opened: " + error_text(errno));
  auto fd = open_own(dir, options.path.filename().string(), options.path, options.say);
  if (!fd) {
    ::close(dir);
    return std::unexpected(std::move(fd.error()));
  }
  const std::uint64_t size = size_of(*fd);
  return std::unique_ptr<LogFile>(new LogFile(std::move(options), dir, *fd, size));
}

LogFile::LogFile(Options options, int dir, int fd, std::uint64_t size)
    : options_(std::move(options)),
      name_(options_.path.filename().string()),
      kept_(name_ + ".1"),
      dir_(dir),
      fd_(fd),
      size_(size) {}

LogFile::~LogFile() {
  ::close(fd_);
  ::close(dir_);
}

void LogFile::write(std::string_view record) {
  const std::uint64_t max = options_.max_bytes;
  const std::uint64_t n = record.size();
  // After a failed rotation the next try waits for another quarter of a file, so that a folder
  // in the kept file's place costs a rename now and then, not one a record.
  if (size_ > 0 && size_ + n > max && (!rotation_failed_ || since_failed_rotation_ >= max / 4)) rotate();
  if (rotation_failed_) {
    since_failed_rotation_ += n;
    // The current file then holds what the two would: past that, records go nowhere.
    if (size_ + n > 2 * max) {
      if (!said_full_ && options_.say) {
        options_.say(fmt::format("log file {} holds {} bytes and could not be rotated: records are dropped until it is",
                                 options_.path.string(), size_));
      }
      said_full_ = true;
      return;
    }
  }
  write_out(record);
  if (head_open_) {
    // Whole records only: the first that does not fit ends the head, which leaves each file
    // three quarters of its room at least.
    if (head_.size() + n <= std::min(options_.head_bytes, max / 4)) {
      head_.append(record);
    } else {
      end_head();
    }
  }
}

void LogFile::end_head() {
  head_open_ = false;
  head_.shrink_to_fit();
}

void LogFile::rotate() {
  auto failed = [this](const std::string& reason) {
    if (!rotation_failed_ && options_.say) {
      options_.say(fmt::format("log file {} could not be rotated ({}): it is kept and written on",
                               options_.path.string(), reason));
    }
    rotation_failed_ = true;
    since_failed_rotation_ = 0;
  };
  // Our file is renamed only while it is still the one at the path; moved or replaced, a new one
  // simply begins there.
  struct stat mine {}, there {};
  const bool in_place = ::fstat(fd_, &mine) == 0 &&
                        ::fstatat(dir_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                        mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
  if (in_place && ::renameat(dir_, name_.c_str(), dir_, kept_.c_str()) != 0) {
    failed(error_text(errno));
    return;
  }
  if (options_.between_rename_and_open) options_.between_rename_and_open();
  auto next = open_own(dir_, name_, options_.path, options_.say);
  if (!next) {
    // The full file, wherever it now is, takes the records on.
    failed(next.error());
    return;
  }
  ::close(fd_);
  fd_ = *next;
  size_ = size_of(fd_);
  rotation_failed_ = false;
  since_failed_rotation_ = 0;
  said_full_ = false;
  // What says how the process started stays in the log whatever fills it later: each new file
  // begins with it.
  if (!head_.empty()) write_out(head_);
}

void LogFile::write_out(std::string_view record) {
  std::size_t done = 0;
  int error = 0;
  while (done < record.size()) {
    const ssize_t wrote = ::write(fd_, record.data() + done, record.size() - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
    } else if (wrote < 0 && errno == EINTR) {
      continue;
    } else {
      error = wrote < 0 ? errno : EIO;
      break;
    }
  }
  if (error == 0) {
    size_ += done;
    write_failed_ = false;
    return;
  }
  // The file keeps whole records: the part written before the system stopped the write is taken back.
  if (done > 0) {
    const std::uint64_t on_disk = size_of(fd_);
    if (on_disk < done || ::ftruncate(fd_, static_cast<off_t>(on_disk - done)) != 0) size_ += done;
  }
  if (!write_failed_ && options_.say) {
    options_.say(fmt::format("log file {} refused a write ({}): records are dropped until one is written",
                             options_.path.string(), error_text(error)));
  }
  write_failed_ = true;
}

}  // namespace kova::log::detail
