// The runtime archive: its SHA-256 in one pass, and unpacking that never writes outside the
// target: every path is resolved beneath the target's descriptor (openat2 RESOLVE_BENEATH), so
// no link, whatever its order in the archive, can lead a write out.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "kova/libarchive/library.hpp"
#include "kova/python/runtime.hpp"

namespace kova::python::runtime {

namespace {

// Hashes a file, compares the digest and size with expected values, and unpacks a gzip-compressed
// tar into a target folder. unpack_archive loads libarchive before anything calls ar(), then hands
// each header to Unpacker::entry, which splits the path, creates the parent folders and makes the
// directory, file or link. Symbolic links are collected along the way and resolved once more by
// check_links after the last entry. Failures travel back as RuntimeError values, and errno has to
// be read straight after the failing call, before another call overwrites it.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// The opened libarchive (behind a successful libarchive::load()).
const libarchive::Library& ar() { return libarchive::lib(); }

}  // namespace

// The result is 64 lowercase hex characters, the form verify_archive_digest compares against. An
// empty file passes through no update and still gets a digest.
std::expected<std::string, RuntimeError> file_sha256(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(RuntimeError::io(last_error()));
  process::UniqueFd guard(fd);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read has consumed nothing, so repeating it neither skips nor doubles bytes
      // in the hash.
      if (errno == EINTR) continue;
      return std::unexpected(RuntimeError::io(last_error()));
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // High half first: the byte 0xa7 gives hex[10] and hex[7], so "a7".
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// The comparison is exact, so the expected digest must be lowercase hex. On a mismatch the archive
// is deleted; when it cannot be read, the I/O error comes back and the file stays.
std::expected<void, RuntimeError> verify_archive_digest(const fs::path& archive, std::string_view expected_sha256,
                                                        std::optional<std::uint64_t> expected_size) {
  auto actual = file_sha256(archive);
  if (!actual) return std::unexpected(std::move(actual.error()));
  std::error_code ec;
  const auto size = fs::file_size(archive, ec);
  // A size that cannot be read counts as different, but only when the caller gave one to compare.
  // A wrong size alone is also reported as a checksum error, and the two digests in it are then
  // equal.
  const bool size_differs = expected_size && (ec || size != *expected_size);
  if (*actual == expected_sha256 && !size_differs) return {};
  fs::remove(archive, ec);
  return std::unexpected(RuntimeError::checksum(std::string(expected_sha256), std::move(*actual)));
}

namespace {

// Opens a path beneath the root's descriptor: resolution never leaves the root, through ".."
// or through a link, whichever way the link points.
int open_beneath(int root_fd, const std::string& relative, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // Unlike open, openat2 refuses a nonzero mode with EINVAL when no file is to be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    // An empty path would fail with ENOENT, so "." stands for the root itself.
    fd = ::syscall(SYS_openat2, root_fd, relative.empty() ? "." : relative.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// Holds the state of one unpacking. The root descriptor is borrowed: unpack_archive owns it and
// keeps it open for as long as this object is used.
struct Unpacker {
  int root = -1;
  std::string entry_text;  // the current entry's path as the archive gives it
  std::vector<std::string> links;  // symbolic links made, checked again at the end

  RuntimeError escape() const { return RuntimeError::escape(entry_text); }
  RuntimeError unpack_error(std::error_code ec) const { return RuntimeError::unpack(io_text(ec)); }

  // The folder that holds `components[0..n)`, created as needed, opened beneath the root.
  std::expected<process::UniqueFd, RuntimeError> parent_dir(const std::vector<std::string>& components,
                                                            std::size_t n) {
    std::string prefix;
    // Works on a duplicate because the loop replaces dir and closes the old descriptor, which must
    // not be the root. With n == 0 the duplicate is the answer.
    process::UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; i < n; ++i) {
      // EEXIST only says that the name is taken, perhaps by a file or a link. The open below
      // decides whether it leads to a directory.
      if (::mkdirat(dir.get(), components[i].c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(unpack_error(last_error()));
      }
      prefix += (prefix.empty() ? "" : "/") + components[i];
      // Resolves the whole prefix from the root and not just the last name from dir. If a/b is a
      // link to ../c, the ".." stays beneath the root this way, but would count as leaving if
      // resolution started at a.
      const int next = open_beneath(root, prefix, O_PATH | O_DIRECTORY);
      if (next < 0) {
        if (errno == EXDEV || errno == ELOOP) return std::unexpected(escape());
        return std::unexpected(unpack_error(last_error()));
      }
      dir = process::UniqueFd(next);
    }
    return dir;
  }

  // The components of an archive path: plain names only ("." pieces dropped); a root or ".."
  // stops the unpacking.
  std::expected<std::vector<std::string>, RuntimeError> components_of(std::string_view path) const {
    if (path.starts_with('/')) return std::unexpected(escape());
    std::vector<std::string> out;
    // "./lib//a.py" yields "lib" and "a.py"; "./" yields an empty list, which entry() accepts as
    // the root itself.
    while (!path.empty()) {
      const auto slash = path.find('/');
      const std::string_view piece = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (piece.empty() || piece == ".") continue;
      if (piece == "..") return std::unexpected(escape());
      out.emplace_back(piece);
    }
    return out;
  }

  // Clears the way for calls that refuse an existing name. A link is removed itself, not what it
  // points to. A directory stays, so creating a file or link over it fails afterwards.
  std::expected<void, RuntimeError> remove_existing(int dir, const std::string& name) {
    struct ::stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISDIR(st.st_mode)) return {};
    if (::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(unpack_error(last_error()));
    return {};
  }

  std::expected<void, RuntimeError> entry(archive* a, archive_entry* e) {
    const char* raw = ar().entry_pathname(e);
    if (raw == nullptr) return std::unexpected(RuntimeError::unpack("an entry's path could not be read"));
    entry_text = raw;
    auto parts = components_of(entry_text);
    if (!parts) return std::unexpected(parts.error());
    if (parts->empty()) return {};  // "." itself
    // Keeps the permission bits only; setuid, setgid and sticky are dropped.
    const mode_t mode = ar().entry_perm(e) & 0777;
    const std::string& name = parts->back();
    std::string relative;
    for (const auto& p : *parts) relative += (relative.empty() ? "" : "/") + p;

    // A hard link names another entry of the archive.
    if (const char* hard = ar().entry_hardlink(e)) {
      // A hard link's target is counted from the archive's root, whereas a symbolic link's is
      // counted from the link's own folder.
      auto target = components_of(hard);
      if (!target) return std::unexpected(escape());
      std::string target_rel;
      for (const auto& p : *target) target_rel += (target_rel.empty() ? "" : "/") + p;
      const int src = open_beneath(root, target_rel, O_PATH | O_NOFOLLOW);
      if (src < 0) {
        if (errno == EXDEV || errno == ELOOP) return std::unexpected(escape());
        return std::unexpected(unpack_error(last_error()));
      }
      process::UniqueFd src_fd(src);
      auto dir = parent_dir(*parts, parts->size() - 1);
      if (!dir) return std::unexpected(dir.error());
      if (auto r = remove_existing(dir->get(), name); !r) return r;
      // Links the very inode that src refers to, so the target path is not walked a second time.
      // src_fd must stay open until linkat returns, and AT_SYMLINK_FOLLOW is what takes the /proc
      // entry through to the inode.
      const std::string proc = "/proc/self/fd/" + std::to_string(src);
      if (::linkat(AT_FDCWD, proc.c_str(), dir->get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return std::unexpected(unpack_error(last_error()));
      }
      return {};
    }

    switch (ar().entry_filetype(e)) {
      case AE_IFDIR: {
        // Passing the full count creates the folder itself as well as its parents. The owner bits
        // are then forced on, so 0555 becomes 0755 and later entries can still be written inside.
        auto dir = parent_dir(*parts, parts->size());
        if (!dir) return std::unexpected(dir.error());
        ::fchmodat(root, relative.c_str(), mode | 0700, 0);
        return {};
      }
      case AE_IFREG: {
        auto dir = parent_dir(*parts, parts->size() - 1);
        if (!dir) return std::unexpected(dir.error());
        if (auto r = remove_existing(dir->get(), name); !r) return r;
        // O_EXCL insists on a new file, so nothing already at that name is opened or written
        // through. The archive's exact mode is set once the data is in.
        const int fd = ::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                mode | 0600);
        if (fd < 0) return std::unexpected(unpack_error(last_error()));
        process::UniqueFd out(fd);
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        off_t written_to = 0;
        for (;;) {
          const int r = ar().read_data_block(a, &block, &size, &offset);
          if (r == ARCHIVE_EOF) break;
          if (r < ARCHIVE_WARN) return std::unexpected(RuntimeError::unpack(ar().error_string(a)));
          // Sparse files arrive as blocks with gaps. After 4096 bytes from offset 0, a block at
          // 12288 makes the offset differ from written_to, and the seek leaves a hole that reads
          // as zeros.
          if (offset != written_to && ::lseek(fd, offset, SEEK_SET) < 0) {
            return std::unexpected(unpack_error(last_error()));
          }
          if (auto w = process::write_all(fd, std::string_view(static_cast<const char*>(block), size)); !w) {
            return std::unexpected(RuntimeError::unpack(w.error().text()));
          }
          written_to = offset + static_cast<off_t>(size);
        }
        // A file that ends in a hole has no last block to extend it: with data up to 4096 and a
        // size of 10000, this sets the length to 10000.
        if (::ftruncate(fd, ar().entry_size(e)) != 0) return std::unexpected(unpack_error(last_error()));
        ::fchmod(fd, mode);
        return {};
      }
      case AE_IFLNK: {
        const char* target = ar().entry_symlink(e);
        if (target == nullptr || *target == '\0' || *target == '/') return std::unexpected(escape());
        // The target, taken from the link's own folder, must stay inside (checked again once
        // everything is unpacked, when every link it passes through exists).
        std::vector<std::string> where(parts->begin(), parts->end() - 1);
        std::string_view rest(target);
        while (!rest.empty()) {
          const auto slash = rest.find('/');
          const std::string_view piece = rest.substr(0, slash);
          rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
          if (piece.empty() || piece == ".") continue;
          if (piece == "..") {
            // For the link lib/a/x, the target "../b" leads to lib/b. "../../../b" empties the
            // list after two steps, and the third is refused.
            if (where.empty()) return std::unexpected(escape());
            where.pop_back();
          } else {
            where.emplace_back(piece);
          }
        }
        auto dir = parent_dir(*parts, parts->size() - 1);
        if (!dir) return std::unexpected(dir.error());
        if (auto r = remove_existing(dir->get(), name); !r) return r;
        if (::symlinkat(target, dir->get(), name.c_str()) != 0) return std::unexpected(unpack_error(last_error()));
        links.push_back(relative);
        return {};
      }
      default:
        // Devices, FIFOs and sockets have no place in a runtime.
        return std::unexpected(escape());
    }
  }

  // Every link made must resolve beneath the root (a missing target is allowed).
  std::expected<void, RuntimeError> check_links() {
    for (const auto& link : links) {
      // Without O_NOFOLLOW the open goes through the link to its final target, so chains of links
      // are followed too. Errors other than EXDEV and ELOOP, such as ENOENT, let the link stand.
      const int fd = open_beneath(root, link, O_PATH);
      if (fd >= 0) {
        ::close(fd);
        continue;
      }
      if (errno == EXDEV || errno == ELOOP) {
        ::unlinkat(root, link.c_str(), 0);
        // escape() reports entry_text, which still holds the last entry read, so the link's path
        // replaces it first.
        entry_text = link;
        return std::unexpected(escape());
      }
    }
    return {};
  }
};

struct ArchiveDeleter {
  void operator()(archive* a) const { ar().read_free(a); }
};

}  // namespace

// A failure part way leaves what was already unpacked in the target; install_runtime relies on
// InstallCleanup to remove it.
std::expected<void, RuntimeError> unpack_archive(const fs::path& archive_path, const fs::path& target) {
  if (const auto& loaded = libarchive::load(); !loaded) return std::unexpected(RuntimeError::unpack(loaded.error()));
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(RuntimeError::io(ec));
  const int root = ::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::unexpected(RuntimeError::io(last_error()));
  process::UniqueFd root_fd(root);
  {
    // Opened first on its own, so that a missing archive is an I/O error, not an unpack error.
    const int probe = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) return std::unexpected(RuntimeError::io(last_error()));
    ::close(probe);
  }
  std::unique_ptr<archive, ArchiveDeleter> a(ar().read_new());
  // Gzip is the one compression enabled and tar the one family of formats; others are not
  // recognised.
  ar().read_support_filter_gzip(a.get());
  ar().read_support_format_tar(a.get());
  ar().read_support_format_gnutar(a.get());
  if (ar().read_open_filename(a.get(), archive_path.c_str(), 32 * 1024) != ARCHIVE_OK) {
    return std::unexpected(RuntimeError::unpack(ar().error_string(a.get())));
  }
  Unpacker unpacker;
  unpacker.root = root;
  for (;;) {
    archive_entry* e = nullptr;
    const int r = ar().read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // Warnings are tolerated and the entry is still unpacked; anything worse ends the run with
    // libarchive's message.
    if (r < ARCHIVE_WARN) return std::unexpected(RuntimeError::unpack(ar().error_string(a.get())));
    if (auto done = unpacker.entry(a.get(), e); !done) return done;
  }
  return unpacker.check_links();
}

}  // namespace kova::python::runtime
