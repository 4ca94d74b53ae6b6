// The held folder by its descriptor, and folders made 0700 one part at a time from a descriptor,
// so that no part is looked up again by a name that may have changed meanwhile.
#include "kova/atomic_file/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kova::atomic_file {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

struct HeldFolder {
  fs::path path;
  int fd = -1;
};

struct Held {
  std::mutex mu;
  std::vector<HeldFolder> folders;
};

Held& held() {
  static Held* const folders = new Held;  // writes may still come while the process ends
  return *folders;
}

// What of `folder` lies below `root`, part by part; nothing when it does not lie under it.
std::optional<fs::path> below(const fs::path& folder, const fs::path& root) {
  auto f = folder.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    if (f == folder.end() || *f != *r) return std::nullopt;
  }
  fs::path rest;
  for (; f != folder.end(); ++f) {
    if (!f->empty()) rest /= *f;
  }
  return rest;
}

// A copy of the descriptor of the held folder `folder` lies under, with what of it lies below;
// -1 when it lies under none.
std::pair<int, fs::path> held_base(const fs::path& folder) {
  if (!folder.is_absolute()) return {-1, {}};
  const fs::path normal = folder.lexically_normal();
  std::lock_guard lock(held().mu);
  const HeldFolder* best = nullptr;
  std::optional<fs::path> rest;
  for (const auto& h : held().folders) {
    auto r = below(normal, h.path);
    if (r && (best == nullptr || h.path.native().size() > best->path.native().size())) {
      best = &h;
      rest = std::move(r);
    }
  }
  if (best == nullptr) return {-1, {}};
  const int fd = ::fcntl(best->fd, F_DUPFD_CLOEXEC, 0);
  return {fd, fd >= 0 ? std::move(*rest) : fs::path()};
}

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

void hold_folder(const fs::path& path, int dir_fd) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  std::lock_guard lock(held().mu);
  const fs::path normal = path.lexically_normal();
  for (auto& h : held().folders) {
    if (h.path == normal) {
      ::close(std::exchange(h.fd, copy));
      return;
    }
  }
  held().folders.push_back({normal, copy});
}

void let_folder_go(const fs::path& path) {
  std::lock_guard lock(held().mu);
  const fs::path normal = path.lexically_normal();
  std::erase_if(held().folders, [&](HeldFolder& h) {
    if (h.path != normal) return false;
    ::close(h.fd);
    return true;
  });
}

int open_folder(const fs::path& folder) {
  auto [base, rest] = held_base(folder);
  if (base < 0) return ::open(folder.empty() ? "." : folder.c_str(), kFolderFlags);
  const int fd = ::openat(base, rest.empty() ? "." : rest.c_str(), kFolderFlags);
  const int error = errno;
  ::close(base);
  errno = error;
  return fd;
}

std::expected<void, std::error_code> create_private_folders(const fs::path& folder) {
  auto [base, rest] = held_base(folder);
  fs::path parts = rest;
  if (base < 0) {
    // From the file system's root, or from the working folder for a relative name.
    base = ::open(folder.is_absolute() ? "/" : ".", kFolderFlags);
    if (base < 0) return std::unexpected(last_error());
    parts = folder.relative_path();
  }
  for (const auto& part : parts) {
    if (part.empty() || part == ".") continue;
    bool made = false;
    if (::mkdirat(base, part.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      const auto error = last_error();
      ::close(base);
      return std::unexpected(error);
    }
    const int next = ::openat(base, part.c_str(), kFolderFlags);
    const auto error = last_error();
    ::close(base);
    if (next < 0) return std::unexpected(error);
    base = next;
    // The umask may have taken more than the others' bits away.
    if (made) ::fchmod(base, 0700);
  }
  ::close(base);
  return {};
}

}  // namespace kova::atomic_file
