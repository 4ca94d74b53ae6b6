// Session folders and files. The Claude folder holds the session's bridge token, so both the
// folder and its files are the user's alone.
#include "ai/session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/state.hpp"
#include "kova/atomic_file/replace_file.hpp"
#include "kova/process/process.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::ai {

namespace fs = std::filesystem;

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<fs::path, std::string> session_folder(const AppState& state, std::string_view tool) {
  const fs::path* root = state.data_root();
  if (root == nullptr) return std::unexpected(std::string("local storage unavailable"));
  const fs::path folder = *root / "ai" / std::string(tool);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) {
    // Narrowed through its own descriptor, never through a link: a link in the folder's place
    // would take the token, and the narrowing, to a folder of the user's elsewhere.
    const process::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0 || ::fchmod(dir.get(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
  }
  if (ec) return std::unexpected("could not create " + folder.string() + ": " + ec.message());
  return folder;
}

std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view text) {
  // The folder is the user's alone, but a link or a pipe put at a temporary's name must still
  // never be written through: the token would leave the data root. What an ended run left of
  // this file's temporaries (a bridge token among them) goes first.
  const atomic_file::ReplaceOptions options{.mode = 0600, .owner_marked = true};
  (void)atomic_file::remove_leftover_temporaries(path, options);
  if (auto written = atomic_file::replace_file(path, text, options); !written) {
    return std::unexpected(process::OsError{written.error().value()}.text());
  }
  return {};
}

}  // namespace kova::app::ai
