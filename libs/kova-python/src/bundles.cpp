// Packing and unpacking project bundles with libarchive. Unpacking writes every entry with our
// own code below the staging folder (never archive_write_disk, which resolves against the
// working folder and would follow what earlier entries made).
#include "kova/python/bundles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "files.hpp"
#include "kova/atomic_file/replace_file.hpp"
#include "kova/libarchive/library.hpp"
#include "kova/log/log.hpp"

namespace kova::python::apps {

namespace {

// The opened libarchive (behind a successful libarchive::load()).
const libarchive::Library& ar() { return libarchive::lib(); }


// The block size libarchive uses to read the bundle, and below it the most write_file reads from a
// project file at a time.
constexpr std::size_t read_block = 32 * 1024;
constexpr std::size_t copy_block = 256 * 1024;

// The three deleters let unique_ptr give libarchive's objects back on every return path. They call
// through the loaded library, so it must be loaded before such a pointer is made.
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { ar().write_free(a); }
};
struct ArchiveReadDeleter {
  void operator()(archive* a) const { ar().read_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { ar().entry_free(e); }
};

// Copies the message, because libarchive's own text belongs to the archive and goes when that is
// freed. The fallback covers an archive that has no message set.
std::string archive_text(archive* a, const char* fallback) {
  const char* s = ar().error_string(a);
  return s != nullptr ? std::string(s) : std::string(fallback);
}

// Must be called straight after the failing call: a close in between may overwrite errno. That is
// why the error paths below store it before they close.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Writes one project tree into an open archive, each folder's header ahead of its contents. The
// archive is borrowed: the caller opens, closes and frees it. One object serves one run, since the
// set of visited folders is not cleared.
class Packer {
 public:
  Packer(archive* out, fs::path root) : out_(out), root_(std::move(root)) {}

  Result<void> run(const std::string& name) {
    std::error_code ec;
    // Link targets are compared in canonical form, so the root needs the same form; otherwise a
    // project reached through a linked parent folder would seem to lie elsewhere than its own
    // files.
    canonical_root_ = fs::canonical(root_, ec);
    if (ec) return std::unexpected(ProjectError::io(ec));
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) return std::unexpected(ProjectError::io(last_error()));
    // The root counts as visited from the start, so a link inside the project that leads back to
    // it is skipped.
    visited_.insert({st.st_dev, st.st_ino});
    if (auto r = write_header(name, st, true); !r) return r;
    return walk(root_, name);
  }

 private:
  // The size given here is a promise: for a file, exactly that many bytes of data must follow. A
  // warning from libarchive counts as a failure too, since anything but ARCHIVE_OK is refused.
  Result<void> write_header(const std::string& path, const struct stat& st, bool directory) {
    std::unique_ptr<archive_entry, EntryDeleter> e(ar().entry_new());
    // A folder's name ends in a slash, "demo/data" becoming "demo/data/". The joined string is a
    // temporary, but it lives until the call returns, and the entry takes a copy.
    ar().entry_copy_pathname(e.get(), directory ? (path + "/").c_str() : path.c_str());
    ar().entry_set_filetype(e.get(), directory ? AE_IFDIR : AE_IFREG);
    ar().entry_set_perm(e.get(), st.st_mode & 0777);
    ar().entry_set_size(e.get(), directory ? 0 : st.st_size);
    ar().entry_set_mtime(e.get(), st.st_mtim.tv_sec, 0);
    ar().entry_set_uid(e.get(), st.st_uid);
    ar().entry_set_gid(e.get(), st.st_gid);
    if (ar().write_header(out_, e.get()) != ARCHIVE_OK)
      return std::unexpected(ProjectError::io(archive_text(out_, "the bundle could not be written")));
    return {};
  }

  // The size comes from fstat on the open descriptor, so the header describes the very file that
  // is then read, even if the path is replaced meanwhile.
  Result<void> write_file(const fs::path& file, const std::string& path) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ProjectError::io(last_error()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ProjectError::io(ec));
    }
    if (auto r = write_header(path, st, false); !r) {
      ::close(fd);
      return r;
    }
    std::vector<char> buf(copy_block);
    std::int64_t left = st.st_size;
    while (left > 0) {
      // Never asks for more than the header promised, so a file that grows during the copy is cut
      // at its first size. With 600 KiB the full reads are 256, 256 and 88 KiB; shorter reads just
      // add rounds.
      const ssize_t n = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, copy_block)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A read of 0 means the file shrank after fstat. errno says nothing then, so an I/O error
        // is supplied.
        auto ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
        ::close(fd);
        // The entry's header promised its size: the archive cannot be finished honestly.
        return std::unexpected(ProjectError::io(ec));
      }
      if (ar().write_data(out_, buf.data(), static_cast<std::size_t>(n)) < 0) {
        ::close(fd);
        return std::unexpected(ProjectError::io(archive_text(out_, "the bundle could not be written")));
      }
      left -= n;
    }
    ::close(fd);
    return {};
  }

  // Collects the names first, so the folder's handle is closed before the walk goes deeper and
  // deep trees do not hold one descriptor per level. The names are packed in the order the system
  // lists them.
  Result<void> walk(const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) return std::unexpected(ProjectError::io(ec));
    for (const auto& n : names) {
      const fs::path p = dir / n;
      const std::string path = prefix + "/" + n;
      struct stat lst {};
      if (::lstat(p.c_str(), &lst) != 0) return std::unexpected(ProjectError::io(last_error()));
      // For a plain entry this is already the right answer; for a link the stat below replaces it
      // with the target's data, so a kept link is packed as a folder or file under the link's own
      // path.
      struct stat st = lst;
      if (S_ISLNK(lst.st_mode)) {
        // A link travels as what it leads to only when that stays inside the project.
        const fs::path target = fs::canonical(p, ec);
        // A link that leads nowhere fails in canonical and is skipped like one that leads outside;
        // neither stops the packing.
        if (ec || !files::lies_within(target, canonical_root_) || ::stat(p.c_str(), &st) != 0) {
          log::info("kova.python", "bundle_link_skipped", {{"path", path}});
          ec.clear();
          continue;
        }
      }
      if (S_ISDIR(st.st_mode)) {
        // Each folder once: a link back to an ancestor would never end.
        if (!visited_.insert({st.st_dev, st.st_ino}).second) {
          log::info("kova.python", "bundle_link_skipped", {{"path", path}});
          continue;
        }
        if (auto r = write_header(path, st, true); !r) return r;
        if (auto r = walk(p, path); !r) return r;
      } else if (S_ISREG(st.st_mode)) {
        if (auto r = write_file(p, path); !r) return r;
      }
      // FIFOs, sockets and devices are no project content.
    }
    return {};
  }

  archive* out_;
  fs::path root_;
  fs::path canonical_root_;
  // Device and inode together identify a folder whatever path led to it, which a comparison of
  // path names could not do.
  std::set<std::pair<dev_t, ino_t>> visited_;
};

// Errors are dropped so that the caller's own result stands. remove_all deletes links without
// following them.
void remove_staging(const fs::path& staging) {
  std::error_code ignored;
  fs::remove_all(staging, ignored);
}

// Matches "C:" and "c:" but not "C:x" or "1:", as the part must be exactly a letter and a colon.
bool is_drive_prefix(std::string_view part) {
  return part.size() == 2 && part[1] == ':' && ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// The display form of a path that is not UTF-8: each bad byte as U+FFFD.
std::string lossy(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    // Tries 1 to 4 bytes, the lengths a UTF-8 character can have, and keeps the shortest that is
    // valid. In "a", 0xFF, "b" the middle byte fits no length, so it becomes U+FFFD and the scan
    // moves on by one byte.
    for (std::size_t l = 1; l <= 4 && i + l <= s.size(); ++l) {
      if (files::valid_utf8(s.substr(i, l))) {
        len = l;
        break;
      }
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Writes the entry's data to a new file below the staging folder.
Result<void> extract_file(archive* in, const fs::path& target, mode_t perm, std::int64_t mtime) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a link. The umask still applies
  // to perm.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
  if (fd < 0) return std::unexpected(ProjectError::io(last_error()));
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = ar().read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // Warnings pass, as the block is still usable; codes below ARCHIVE_WARN mean that the data
    // cannot be had.
    if (r < ARCHIVE_WARN) {
      ::close(fd);
      return std::unexpected(ProjectError::io(archive_text(in, "the bundle could not be read")));
    }
    // Blocks carry their own offset because a sparse entry leaves gaps. Seeking past a gap makes
    // it read as zeros, where plain appending would shift the later data.
    if (::lseek(fd, offset, SEEK_SET) < 0) {
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ProjectError::io(ec));
    }
    const char* p = static_cast<const char*>(block);
    // write may take fewer bytes than offered, so the pointer and the rest move on by what was
    // really written.
    while (size > 0) {
      const ssize_t w = ::write(fd, p, size);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        auto ec = last_error();
        ::close(fd);
        return std::unexpected(ProjectError::io(ec));
      }
      p += w;
      size -= static_cast<std::size_t>(w);
    }
  }
  // Set after the last write, which would otherwise move the modification time to now. The access
  // time is left alone.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
  ::futimens(fd, times);
  // Some file systems report a failed write only at close, so its result counts here.
  if (::close(fd) != 0) return std::unexpected(ProjectError::io(last_error()));
  return {};
}

}  // namespace

std::string bundle_file_name(std::string_view project) { return std::string(project) + ".vuv"; }

std::optional<std::string> component_text(std::string_view component) {
  if (component.empty() || component == "." || component == ".." || !files::valid_utf8(component)) return std::nullopt;
  return std::string(component);
}

// If "Demo" is taken it tries "Demo (2)" up to "Demo (999)". When none is free it returns the name
// itself, and the rename in receive_project then fails rather than replace anything. The answer
// reserves nothing.
std::string free_received_name(const fs::path& received_shelf, std::string_view name) {
  std::error_code ec;
  auto taken = [&](const std::string& n) {
    struct stat st {};
    // lstat also sees a link that leads nowhere, so such a name counts as taken.
    return ::lstat((received_shelf / n).c_str(), &st) == 0;
  };
  const std::string base(name);
  if (!taken(base)) return base;
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")";
    // The suffix lengthens the name, so each candidate must pass the name rules again.
    if (check_name(candidate) && !taken(candidate)) return candidate;
  }
  return base;
}

Result<std::uint64_t> send_project(const fs::path& shelf, std::string_view name, const fs::path& destination) {
  // Loading comes first because every ar() call below depends on it.
  if (const auto& loaded = libarchive::load(); !loaded) return std::unexpected(ProjectError::io(loaded.error()));
  auto checked = check_name(name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const fs::path project = shelf / *checked;
  std::error_code ec;
  // A project is a real folder: a link in its place could pack anything it leads to.
  if (files::entry_at(project, ec) != files::Entry::Directory)
    return std::unexpected(ProjectError::no_such_project(*checked));
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(ProjectError::io(ec));
  }
  // Written beside the destination and renamed over it, as every export is: a failed send leaves
  // no part of a bundle, and a file it replaces keeps its mode; a new one is rw-r--r-- as ever.
  kova::atomic_file::ReplaceOptions options{.mode = 0644, .sync = false, .owner_marked = true};
  if (struct stat existing {}; ::stat(destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    // A replaced file keeps all its mode bits, and exact_mode goes with them; a new file stays
    // with the 0644 set above.
    options.mode = existing.st_mode & 07777;
    options.exact_mode = true;
  }
  (void)kova::atomic_file::remove_leftover_temporaries(destination, options);
  auto file = kova::atomic_file::FileReplacement::begin(destination, std::move(options));
  if (!file) return std::unexpected(ProjectError::io(file.error()));
  const int fd = file->fd();
  // Declared after the replacement file, so on an early return the archive is freed while its
  // descriptor is still open.
  std::unique_ptr<archive, ArchiveWriteDeleter> out(ar().write_new());
  ar().write_set_format_gnutar(out.get());
  ar().write_add_filter_gzip(out.get());
  ar().write_set_filter_option(out.get(), "gzip", "compression-level", "6");
  // Whole 512-byte blocks, no padding of the last block to 10 KiB.
  ar().write_set_bytes_per_block(out.get(), 512);
  ar().write_set_bytes_in_last_block(out.get(), 1);
  if (ar().write_open_fd(out.get(), fd) != ARCHIVE_OK) {
    return std::unexpected(ProjectError::io(archive_text(out.get(), "the bundle could not be written")));
  }
  Packer packer(out.get(), project);
  auto packed = packer.run(*checked);
  // Closing writes out what the archive and gzip still hold, so a full disk may show up only here.
  // It runs even when packing failed, and its message is copied before reset frees the archive.
  const int closed = ar().write_close(out.get());
  std::string close_text = closed != ARCHIVE_OK ? archive_text(out.get(), "the bundle could not be written") : "";
  out.reset();
  // The packing error goes first because a failed close is often just its consequence. Nothing
  // reaches the destination until both tests have passed.
  if (!packed) return std::unexpected(std::move(packed.error()));
  if (closed != ARCHIVE_OK) return std::unexpected(ProjectError::io(close_text));
  if (auto placed = file->commit(); !placed) return std::unexpected(ProjectError::io(placed.error()));
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0) return std::unexpected(ProjectError::io(last_error()));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<ProjectSummary> receive_project(const fs::path& received_shelf, const fs::path& bundle) {
  if (const auto& loaded = libarchive::load(); !loaded) return std::unexpected(ProjectError::io(loaded.error()));
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer; fstat then refuses it.
  const int fd = ::open(bundle.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ProjectError::io(last_error()));
  // Declared before the reader, so it is destroyed after it: libarchive lets go of the descriptor
  // before it is closed.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(ProjectError::io(last_error()));
    if (!S_ISREG(info.st_mode)) return std::unexpected(ProjectError::io("the bundle is not a regular file"));
  }
  // Staging lies inside the received shelf so that the last step can be a rename, which works only
  // within one file system. Whatever an earlier receive left there is cleared first, or its files
  // would mix with this bundle's.
  const fs::path staging = received_shelf / std::string(staging_folder_name);
  remove_staging(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(ProjectError::io(ec));

  std::string bundle_name = bundle.filename().string();
  if (bundle_name.empty() || !files::valid_utf8(bundle_name)) bundle_name = "that bundle";
  // For a bundle turned down by its content: the staging folder goes before the error is returned.
  auto refuse = [&](ProjectError e) -> std::unexpected<ProjectError> {
    remove_staging(staging);
    return std::unexpected(std::move(e));
  };

  // Only gzip: the reader would take a plain tar as well.
  unsigned char magic[2] = {0, 0};
  // pread leaves the file position at the start, where libarchive must begin to read.
  if (::pread(fd, magic, 2, 0) != 2 || magic[0] != 0x1F || magic[1] != 0x8B)
    return std::unexpected(ProjectError::io("the bundle is not a gzip stream"));
  std::unique_ptr<archive, ArchiveReadDeleter> in(ar().read_new());
  ar().read_support_filter_gzip(in.get());
  ar().read_support_format_tar(in.get());
  if (ar().read_open_fd(in.get(), fd, read_block) != ARCHIVE_OK)
    return std::unexpected(ProjectError::io(archive_text(in.get(), "the bundle could not be read")));

  std::uint64_t total = 0, entries = 0;
  std::optional<std::string> top;
  for (;;) {
    archive_entry* e = nullptr;
    const int r = ar().read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(ProjectError::io(archive_text(in.get(), "the bundle could not be read")));
    const char* raw = ar().entry_pathname(e);
    // Copied because libarchive owns the name and may reuse it for the next header. The parts
    // below are views into this copy and must not outlive this round of the loop.
    const std::string path = raw != nullptr ? raw : "";
    // Plain names only: no root, drive, "." or "..".
    std::vector<std::string_view> parts;
    {
      std::string_view rest = path;
      if (rest.empty() || rest.front() == '/') return refuse(ProjectError::outside(lossy(path)));
      bool first = true;
      while (true) {
        // "demo/data/" splits into "demo", "data" and an empty part that is dropped. A drive such
        // as "C:" is refused in first place only, while "." and ".." are refused anywhere.
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part == ".." || part == "." || (first && is_drive_prefix(part)))
          return refuse(ProjectError::outside(lossy(path)));
        // The empty part after a folder's trailing "/" (GNU tar writes folders so).
        if (!part.empty()) parts.push_back(part);
        first = false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
    }
    if (parts.empty()) return refuse(ProjectError::outside(lossy(path)));
    for (auto part : parts) {
      if (!files::valid_utf8(part)) return refuse(ProjectError::invalid_name(lossy(path)));
      if (auto ok = check_name(part); !ok) return refuse(std::move(ok.error()));
    }
    // Folders and regular files only: a link, hard link, device or FIFO could reach out.
    const auto type = ar().entry_filetype(e);
    if ((type != AE_IFDIR && type != AE_IFREG) || ar().entry_hardlink(e) != nullptr || ar().entry_symlink(e) != nullptr)
      return refuse(ProjectError::outside(lossy(path)));
    // The first entry names the project, and this is the one folder that is moved out of staging
    // at the end.
    if (!top) top = std::string(parts.front());
    // Counted before the test, so a bundle with exactly the limit passes and the next entry is
    // refused.
    if (++entries > bundle_limit_entries) return refuse(ProjectError::too_many_entries(bundle_name, "100,000"));
    const auto declared = ar().entry_size_is_set(e) ? ar().entry_size(e) : 0;
    const std::uint64_t size = declared < 0 ? 0 : static_cast<std::uint64_t>(declared);
    // The sum stops at the largest value instead of wrapping: with 5 left below UINT64_MAX and a
    // size of 10, it becomes UINT64_MAX and fails the limit. A wrapped sum would look small and
    // pass.
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    if (total > bundle_limit_bytes) return refuse(ProjectError::too_large(bundle_name, "256 MB"));

    fs::path target = staging;
    for (auto part : parts) target /= std::string(part);
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(ProjectError::io(ec));
      continue;
    }
    // An archive may list a file before its folder, or leave the folder out, so the parents are
    // made here as well.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(ProjectError::io(ec));
    // Permission bits without set-id or sticky bits.
    const mode_t perm = ar().entry_perm(e) & 0777;
    // An entry with no permission bits gets 0644, or its owner could not read the file.
    if (auto w = extract_file(in.get(), target, perm == 0 ? 0644 : perm, ar().entry_mtime(e)); !w)
      return std::unexpected(std::move(w.error()));
  }
  if (!top) return refuse(ProjectError::no_such_project("an empty bundle"));
  const fs::path unpacked = staging / *top;
  // A bundle whose top entry is a lone file has no project folder and is refused like an empty
  // one.
  if (files::entry_at(unpacked, ec) != files::Entry::Directory)
    return refuse(ProjectError::no_such_project("an empty bundle"));
  const std::string chosen = free_received_name(received_shelf, *top);
  auto target = join_checked_name(received_shelf, chosen);
  if (!target) return std::unexpected(std::move(target.error()));
  // An existing project is never replaced.
  if (::renameat2(AT_FDCWD, unpacked.c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(ProjectError::io(last_error()));
  // The project has already left by the rename, so this clears just the emptied staging folder and
  // anything else unpacked beside it.
  remove_staging(staging);
  const auto stats = project_stats(*target);
  return ProjectSummary{chosen, stats.newest, stats.files};
}

}  // namespace kova::python::apps
