// One running kova for each data root: the root is held (its folder locked) from before anything
// is written in it until the process ends.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kova::app {

class DataRootHold;
struct DataRootRefusal;
std::expected<DataRootHold, DataRootRefusal> hold_data_root(const std::filesystem::path& root);

// The data root this process holds: its folder by the one name every other way of naming it
// comes to (links resolved, "." and ".." gone), and the lock on that folder, kept for the
// process's life. Whatever is derived from the root's name (the vault's key file beside it) is
// derived from this name, so that a root named through a link is the same root.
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

 private:
  friend std::expected<DataRootHold, DataRootRefusal> hold_data_root(const std::filesystem::path& root);
  DataRootHold() = default;

  int fd_ = -1;  // the root folder, opened close-on-exec: no program started keeps it held
  std::filesystem::path root_;
  std::optional<std::string> unlocked_because_;
};

struct DataRootRefusal {
  enum class Kind {
    InUse,   // another running kova holds the root
    Failed,  // the root cannot be made or opened; `text` says why
  };
  Kind kind;
  std::string text;
};

// Makes the root's folder (with its parents) when it is missing, then locks it. A root that
// another process holds is refused at once, with nothing written in it; the sentence names the
// root by the name both share.
std::expected<DataRootHold, DataRootRefusal> hold_data_root(const std::filesystem::path& root);

}  // namespace kova::app
