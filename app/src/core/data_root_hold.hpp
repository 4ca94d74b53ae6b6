// One running kova for each data root: the root is held (a lock file of its own user's inside it
// locked) from before anything is written in it until the process ends.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kova::app {

class DataRootHold;
struct DataRootRefusal;
std::expected<DataRootHold, DataRootRefusal> hold_data_root(const std::filesystem::path& root);

// The lock file inside the data root: made 0600, it is the user's alone to open, and so to hold.
inline constexpr std::string_view data_root_lock_file = "kova-zirurur.lock";

// The data root this process holds: its folder by the one name every other way of naming it
// comes to (links resolved, "." and ".." gone), the folder itself open, and the lock, kept for the
// process's life. The files and folders kova makes under that name through atomic_file (the
// vault, its key, the media, the quant files) go into this folder, through its descriptor (see
// atomic_file::hold_folder), even once the name has come to stand for another; the log writes in
// the folder it opened at start, and the database, watched, refuses writes once its name stands
// for another file.
class DataRootHold {
 public:
  DataRootHold(DataRootHold&& other) noexcept;
  DataRootHold& operator=(DataRootHold&& other) noexcept;
  DataRootHold(const DataRootHold&) = delete;
  DataRootHold& operator=(const DataRootHold&) = delete;
  ~DataRootHold();  // lets the root go

  const std::filesystem::path& root() const { return root_; }
  // Why the root is not locked after all, when its file system keeps no locks (some network
  // file systems): this start then runs without the guard, and says so in its log.
  const std::optional<std::string>& unlocked_because() const { return unlocked_because_; }
  // The mode a root that others could reach had, before it was made the user's alone (0700).
  std::optional<mode_t> narrowed_from() const { return narrowed_from_; }

 private:
  friend std::expected<DataRootHold, DataRootRefusal> hold_data_root(const std::filesystem::path& root);
  DataRootHold() = default;
  void release();

  // The root folder and its lock file, opened close-on-exec: no program started keeps it held.
  int fd_ = -1;
  int lock_fd_ = -1;
  std::filesystem::path root_;
  std::optional<std::string> unlocked_because_;
  std::optional<mode_t> narrowed_from_;
};

struct DataRootRefusal {
  enum class Kind {
    InUse,    // another running kova (or another program) holds the root
    Foreign,  // the root belongs to another user: nothing is written in it, the log included
    Failed,   // the root cannot be made or opened; `text` says why
  };
  Kind kind;
  std::string text;
};

// Makes the root's folder (with its parents, each 0700) when it is missing, then locks it and,
// when others could reach it, makes it 0700. A root of another user's is refused. A root that
// another process holds is refused at once, with nothing written in it; the sentence names the
// root by the name both share, and says what holds it when that is not a kova of this user.
std::expected<DataRootHold, DataRootRefusal> hold_data_root(const std::filesystem::path& root);

}  // namespace kova::app
