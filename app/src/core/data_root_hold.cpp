// Holding the data root: a lock on its folder, taken before anything is written in it.
#include "core/data_root_hold.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace kova::app {

namespace fs = std::filesystem;

DataRootHold::DataRootHold(DataRootHold&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      root_(std::move(other.root_)),
      unlocked_because_(std::move(other.unlocked_because_)) {}

DataRootHold& DataRootHold::operator=(DataRootHold&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    root_ = std::move(other.root_);
    unlocked_because_ = std::move(other.unlocked_because_);
  }
  return *this;
}

DataRootHold::~DataRootHold() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<DataRootHold, DataRootRefusal> hold_data_root(const fs::path& root) {
  const auto failed = [](std::string text) {
    return std::unexpected(DataRootRefusal{DataRootRefusal::Kind::Failed, std::move(text)});
  };
  // Making the folder is all a start does before it knows whether the root is free: a second
  // start finds it made (by the first, or by whichever of two came first).
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return failed("the data folder " + root.string() + " cannot be made: " + ec.message());

  // The lock is the folder's own (flock on its descriptor): it needs no file of its own, so a
  // start that is refused writes nothing at all, on any file system, read-only ones included.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(root.c_str(), nullptr), &std::free);
  if (!resolved) return failed("the data folder " + root.string() + " cannot be found: " + std::strerror(errno));
  DataRootHold hold;
  hold.root_ = resolved.get();
  hold.fd_ = ::open(resolved.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (hold.fd_ < 0) return failed("the data folder " + hold.root_.string() + " cannot be opened: " + std::strerror(errno));

  int rc = 0;
  do {
    rc = ::flock(hold.fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(DataRootRefusal{
          DataRootRefusal::Kind::InUse, "Kova Zirurur is already running with the data folder " +
                                            hold.root_.string() + "; this start ends and changes nothing there"});
    }
    // A file system without locks: refusing every start there would keep kova from running at
    // all, so this start goes on unguarded, and its log says so.
    hold.unlocked_because_ = std::string("the file system keeps no locks: ") + std::strerror(errno);
  }
  return hold;
}

}  // namespace kova::app
