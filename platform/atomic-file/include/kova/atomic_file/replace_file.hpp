// Replacing a file whole: the new bytes go into a temporary of this write's own, made beside the
// destination without following links, and a rename puts it in the destination's place. A reader
// sees the old file or the new one, never part of one; a link, a pipe or a folder put where a
// temporary might be is never opened.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kova::atomic_file {

namespace detail {
struct ReplacementAccess;
}

struct ReplaceOptions {
  // The mode the temporary is created with, less the umask; with `exact_mode` the umask is
  // undone on the file's own descriptor (a replaced file keeping its mode).
  mode_t mode = 0600;
  bool exact_mode = false;
  // The temporary's name is `prefix`, random digits and `suffix`; an empty prefix stands for
  // "." and the destination's name and ".". Leftover sweeps match on these.
  std::string prefix;
  std::string suffix = ".tmp";
  // Synced before the rename, and the folder after it, so that the new file survives a crash.
  bool sync = true;
  // The name also carries this process's id: `prefix`, the id, ".", random digits and `suffix`,
  // so that remove_leftover_temporaries can tell what an ended process left from a write under way.
  bool owner_marked = false;
  // False: the commit puts the file only where nothing stands yet, and answers file_exists,
  // the temporary removed, when the destination is taken (a writer that creates, never replaces).
  bool replace_existing = true;
};

// A replacement being written. Whatever is not committed (a failure, an early return) is removed
// with it. Its temporary is locked (flock) from before its name appears until it is renamed or
// removed, so that a sweep of any process, whatever ids it sees, knows it is being written.
class FileReplacement {
 public:
  // Creates the temporary in the destination's folder.
  static std::expected<FileReplacement, std::error_code> begin(const std::filesystem::path& destination,
                                                               ReplaceOptions options = {});
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // The temporary's descriptor, for writers that hand it on (an archive writer, say).
  int fd() const { return fd_; }
  std::filesystem::path temporary_path() const;

  std::expected<void, std::error_code> write(std::string_view bytes);
  // Syncs what is written so far, for a writer that commits later: the commit then syncs only
  // what is written after this (nothing when nothing is), the folder as before.
  std::expected<void, std::error_code> sync();
  // Syncs, closes and renames the temporary over the destination (or, without
  // `replace_existing`, to it only where it is free); on failure it is removed.
  std::expected<void, std::error_code> commit();
  // Closes and removes the temporary.
  void abandon();

 private:
  friend struct detail::ReplacementAccess;
  FileReplacement() = default;
  void close_fd();
  void forget_marked();

  int dir_ = -1;
  int fd_ = -1;
  // A second descriptor of the temporary, holding its lock until the rename is done or the
  // temporary is gone, whoever closes fd_ first.
  int lock_fd_ = -1;
  std::filesystem::path folder_;
  std::string name_;
  std::string temporary_;
  bool sync_ = true;
  bool synced_ = false;
  bool replace_existing_ = true;
  // An owner-marked temporary's device and inode, known as under way until it goes.
  std::optional<std::pair<dev_t, ino_t>> marked_;
};

// A new, empty file of the caller's own in `folder`, named `prefix`, random digits and `suffix`,
// created exclusively with `mode` (less the umask): never through a link, never onto what is there.
// For a writer that decides its file's final name only once it is written.
struct NewFile {
  int fd = -1;
  std::filesystem::path path;
};
std::expected<NewFile, std::error_code> create_new_file(const std::filesystem::path& folder, std::string_view prefix,
                                                        std::string_view suffix, mode_t mode);

// Removes from the destination's folder the temporaries that owner-marked replacements of it
// (with these options' prefix and suffix) left behind: every one whose lock no writer holds,
// whatever id it bears (a live id may be a process of another pid namespace, or the id given
// again), except those this process is writing. Where the lock cannot be tried (the file cannot
// be opened, the file system has no locks) the id decides: those of a process that has ended, and
// any older than an hour. The unmarked form of the name (`prefix`, digits, `suffix`, as writes
// left before their temporaries carried an id) goes once it is older than an hour and unlocked:
// no write lasts that long. A temporary whose writer still holds its lock stays, whatever its id
// and age. Only regular files of exactly these forms go, never through a link; answers how many
// went.
std::size_t remove_leftover_temporaries(const std::filesystem::path& destination, const ReplaceOptions& options);

// The same sweep over every destination of a family in `folder`: writers that name each
// destination anew (a copy named by its bytes and the time) and so cannot know the names an
// ended write took. A temporary of the family is `stem`, ".", the writer's id, ".", digits and
// `suffix` (what an owner-marked replacement with the prefix `stem` + "." makes), or `stem`, ".",
// digits and `suffix` in the unmarked form, for any `stem` that `in_family` accepts.
std::size_t remove_leftover_temporaries_of_family(const std::filesystem::path& folder, std::string_view suffix,
                                                  bool (*in_family)(std::string_view stem));

// Writes `bytes` as the whole new content of `destination`.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& destination, std::string_view bytes,
                                                  ReplaceOptions options = {});

}  // namespace kova::atomic_file
