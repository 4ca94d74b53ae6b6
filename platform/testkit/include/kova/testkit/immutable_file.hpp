// A file the system will not let anyone write, rename or replace while a test runs (the
// immutable attribute), made plain again when the test ends.
#pragma once

#include <filesystem>
#include <string_view>

namespace kova::testkit {

class ImmutableFile {
 public:
  // Writes the file with `text`, then sets the attribute.
  ImmutableFile(std::filesystem::path path, std::string_view text);
  ~ImmutableFile();
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;

  // False where the attribute cannot be set: without root, or on a file system without it.
  bool is_set() const { return set_; }

 private:
  std::filesystem::path path_;
  bool set_ = false;
};

}  // namespace kova::testkit
