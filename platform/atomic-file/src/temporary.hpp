// How a temporary is made, with the source of its random part open to the tests.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "kova/atomic_file/replace_file.hpp"

namespace kova::atomic_file::detail {

// The random part of a temporary's name: decimal digits, so that sweeps reading a number there
// still match.
std::string random_token();

// A new file `prefix + token + suffix` in the folder `dir`, created exclusively, without
// following a link, never blocking on what is there; tokens are drawn until a name is free.
struct CreatedFile {
  int fd = -1;
  std::string name;
};
std::expected<CreatedFile, std::error_code> create_temporary(int dir, std::string_view prefix, std::string_view suffix,
                                                             mode_t mode, const std::function<std::string()>& tokens);

struct ReplacementAccess {
  static std::expected<FileReplacement, std::error_code> begin(const std::filesystem::path& destination,
                                                               const ReplaceOptions& options,
                                                               const std::function<std::string()>& tokens);
};

}  // namespace kova::atomic_file::detail
