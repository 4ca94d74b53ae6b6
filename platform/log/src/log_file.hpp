// The log file: only ever a regular file of its own (no link, no other name), opened without following a link or
// waiting for a reader; full, it is kept as "<file>.1" and a new one begins. What the system refuses
// (a rename, a write) costs records, never the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kova::log::detail {

// One line for standard error, without its line end.
using Say = std::function<void(std::string_view)>;

class LogFile {
 public:
  struct Options {
    std::filesystem::path path;
    std::uint64_t max_bytes = 5'000'000;
    // The most of the first records kept to begin each new file with (the start-up's, until
    // end_head()); 0: none.
    std::uint64_t head_bytes = 0;
    Say say;
    // Runs between keeping the full file as "<file>.1" and opening the next (tests only).
    std::function<void()> between_rename_and_open;
  };

  // Opens the file for appending, creating it when missing. Anything else at its path (a link, a
  // pipe, a folder, a file with other links to it) is set aside as
  // "<file>.set-aside-<seconds>" first; the error says why no file could be had.
  static std::expected<std::unique_ptr<LogFile>, std::string> open(Options options);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends one record, written at once: what is logged before a crash is in the file.
  void write(std::string_view record);
  // The records written so far begin every file begun from now on (those that fit in
  // head_bytes, whole); later ones do not.
  void end_head();

 private:
  LogFile(Options options, int dir, int fd, std::uint64_t size);

  void rotate();
  void write_out(std::string_view record);

  Options options_;
  std::string name_;   // the file's name in its folder
  std::string kept_;   // "<name>.1"
  int dir_ = -1;       // the folder, so that a rotation renames within it
  int fd_ = -1;
  std::uint64_t size_ = 0;  // bytes in the file
  bool rotation_failed_ = false;
  std::uint64_t since_failed_rotation_ = 0;  // bytes offered since the last failed rotation
  bool said_full_ = false;
  bool write_failed_ = false;
  std::string head_;        // the first records, for each new file to begin with
  bool head_open_ = true;   // records still join the head
};

}  // namespace kova::log::detail
