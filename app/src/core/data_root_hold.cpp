// Holding the data root: a lock on a file of the user's inside it, taken before anything is
// written in it.
#include "core/data_root_hold.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "kova/atomic_file/private_folder.hpp"

namespace kova::app {

namespace fs = std::filesystem;

namespace {

std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The process that holds the flock on the file `st` describes, as /proc/locks names it; nothing
// where it names none (the holder is in a process namespace this one cannot see, say).
std::optional<pid_t> flock_holder(const struct stat& st) {
  std::ifstream in("/proc/locks");
  const std::string wanted = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev),
                                         static_cast<unsigned long long>(st.st_ino));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    // "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a waiter's line has "->".
    if (f.size() < 6 || f[1] != "FLOCK" || f[5] != wanted) continue;
    pid_t pid = 0;
    if (std::from_chars(f[4].data(), f[4].data() + f[4].size(), pid).ec != std::errc{} || pid <= 0) continue;
    return pid;
  }
  return std::nullopt;
}

// The effective user of a process, from its status.
std::optional<uid_t> user_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (ids >> real >> effective) return static_cast<uid_t>(effective);
  }
  return std::nullopt;
}

// The name of a process's program file (what stands after the last "/"), a replaced file's too.
std::string program_name(const std::string& proc) {
  std::error_code ec;
  std::string target = fs::read_symlink(proc + "/exe", ec).string();
  if (ec) return {};
  if (constexpr std::string_view gone = " (deleted)"; target.ends_with(gone)) target.resize(target.size() - gone.size());
  return fs::path(target).filename().string();
}

// Who holds the root's lock: nothing when it is a kova of this user (or when no holder can be
// seen, which only a kova in another process namespace is likely to be), else the words that
// name it ("process 812 (flock)", with its user when that is another).
std::optional<std::string> other_holder(const struct stat& lock) {
  const auto pid = flock_holder(lock);
  if (!pid || *pid == ::getpid()) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(*pid);
  const auto user = user_of(*pid);
  if (!user) return std::nullopt;  // ended meanwhile
  const std::string name = first_line(proc + "/comm");
  std::string who = "process " + std::to_string(*pid) + (name.empty() ? "" : " (" + name + ")");
  if (*user != ::geteuid()) return who + " of user " + std::to_string(*user);
  const std::string program = program_name(proc);
  if (!program.empty() && program == program_name("/proc/self")) return std::nullopt;
  return who;
}

// Opens the lock file of the root `dir` (made 0600 where it is missing): a regular file of this
// user's. Anything else in its place (only a root others could write in can hold one) is removed
// and the file made again, once. -1, errno set, when it cannot be had.
int open_lock_file(int dir) {
  const std::string name(data_root_lock_file);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) return fd;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (fd < 0 && error != ELOOP && error != ENXIO && error != EWOULDBLOCK) {
      errno = error;
      return -1;
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

DataRootHold::DataRootHold(DataRootHold&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      root_(std::move(other.root_)),
      unlocked_because_(std::move(other.unlocked_because_)),
      narrowed_from_(other.narrowed_from_) {}

DataRootHold& DataRootHold::operator=(DataRootHold&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    root_ = std::move(other.root_);
    unlocked_because_ = std::move(other.unlocked_because_);
    narrowed_from_ = other.narrowed_from_;
  }
  return *this;
}

DataRootHold::~DataRootHold() { release(); }

void DataRootHold::release() {
  if (fd_ >= 0) {
    atomic_file::let_folder_go(root_);
    ::close(std::exchange(fd_, -1));
  }
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

std::expected<DataRootHold, DataRootRefusal> hold_data_root(const fs::path& root) {
  const auto failed = [](std::string text) {
    return std::unexpected(DataRootRefusal{DataRootRefusal::Kind::Failed, std::move(text)});
  };
  // Making the folder is all a start does before it knows whether the root is free: a second
  // start finds it made (by the first, or by whichever of two came first).
  if (auto made = atomic_file::create_private_folders(root); !made)
    return failed("the data folder " + root.string() + " cannot be made: " + made.error().message());

  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(root.c_str(), nullptr), &std::free);
  if (!resolved) return failed("the data folder " + root.string() + " cannot be found: " + std::strerror(errno));
  DataRootHold hold;
  hold.root_ = resolved.get();
  hold.fd_ = ::open(resolved.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (hold.fd_ < 0) return failed("the data folder " + hold.root_.string() + " cannot be opened: " + std::strerror(errno));
  struct stat folder {};
  if (::fstat(hold.fd_, &folder) != 0)
    return failed("the data folder " + hold.root_.string() + " cannot be opened: " + std::strerror(errno));
  // Its owner could read all of it: kova keeps nothing of the user's in a folder of another's.
  if (folder.st_uid != ::geteuid()) {
    return std::unexpected(DataRootRefusal{
        DataRootRefusal::Kind::Foreign, "the data folder " + hold.root_.string() + " belongs to another user (" +
                                            std::to_string(folder.st_uid) +
                                            "), so Kova Zirurur does not keep the user's data there"});
  }

  // The lock is a file's inside the root, made 0600: only the user can open it, so only the
  // user's processes can hold the root, whoever can see the folder. It stays from the first start
  // on, so that a start that is refused writes nothing. Where no file can be made there (a
  // read-only file system) the folder's own descriptor is locked instead.
  struct stat lock {};
  int lock_on = open_lock_file(hold.fd_);
  if (lock_on >= 0) {
    hold.lock_fd_ = lock_on;
    (void)::fstat(lock_on, &lock);
  } else {
    lock_on = hold.fd_;
    lock = folder;
  }
  int rc = 0;
  do {
    rc = ::flock(lock_on, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      if (auto who = other_holder(lock)) {
        return std::unexpected(DataRootRefusal{DataRootRefusal::Kind::InUse,
                                               "The data folder " + hold.root_.string() + " is held by " + *who +
                                                   ", not by Kova Zirurur; this start ends and changes nothing there"});
      }
      return std::unexpected(DataRootRefusal{
          DataRootRefusal::Kind::InUse, "Kova Zirurur is already running with the data folder " +
                                            hold.root_.string() + "; this start ends and changes nothing there"});
    }
    // A file system without locks: refusing every start there would keep kova from running at
    // all, so this start goes on unguarded, and its log says so.
    hold.unlocked_because_ = std::string("the file system keeps no locks: ") + std::strerror(errno);
  }
  // A root others may enter (made by an earlier kova under the usual umask, or by hand) is the
  // user's alone from now on; the log says what it was.
  if ((folder.st_mode & 077) != 0 && ::fchmod(hold.fd_, 0700) == 0) hold.narrowed_from_ = folder.st_mode & 07777;
  atomic_file::hold_folder(hold.root_, hold.fd_);
  return hold;
}

}  // namespace kova::app
