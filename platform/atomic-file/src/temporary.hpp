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
// following a link, never blocking on what is there; tokens are drawn until a name is free. The
// descriptor holds an exclusive flock on the file, taken before its name appears where the
// folder allows files without a name, else at once after.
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

// remove_leftover_temporaries with the question whether a writer's id names an ended process put
// by the caller: a sweep in a process namespace of its own sees every id of another as ended.
std::size_t remove_leftover_temporaries(const std::filesystem::path& destination, const ReplaceOptions& options,
                                        const std::function<bool(long long id)>& gone);

}  // namespace kova::atomic_file::detail
