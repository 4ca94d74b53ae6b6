// The script store.
#include "kova/python/scripts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "files.hpp"

namespace kova::python::scripts {

namespace {

fs::path quant_dir(const fs::path& root) { return root / "quant"; }

ScriptError invalid(std::string_view name) { return ScriptError{ScriptError::Kind::InvalidName, std::string(name)}; }
ScriptError io(const std::error_code& ec) { return ScriptError{ScriptError::Kind::Io, ec.message()}; }

// lstat does not follow links, so a dangling link counts as a name already taken.
bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Whole seconds, with times before 1970 shown as 0.
std::int64_t seconds_of(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec; }

}  // namespace

// The one gate for names that become paths. The 128 bytes include ".py"; a leading dot refuses
// hidden files and a bare ".py", and ".." is refused anywhere, so "a..b.py" fails too. The name
// comes back unchanged, never repaired.
Result<std::string> check_script_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || !name.ends_with(".py") || name.front() == '.' ||
      name.find("..") != std::string_view::npos || files::has_forbidden_name_char(name))
    return std::unexpected(invalid(name));
  return std::string(name);
}

// Reading, saving, creating and deleting all get their path here, so no name reaches the disk
// unchecked. Nothing is created or looked up.
Result<fs::path> script_path(const fs::path& data_root, std::string_view name) {
  auto checked = check_script_name(name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return quant_dir(data_root) / *checked;
}

Result<std::vector<ScriptEntry>> list_scripts(const fs::path& data_root) {
  std::vector<ScriptEntry> out;
  const fs::path dir = quant_dir(data_root);
  std::error_code ec;
  // No folder yet means no scripts, not an error; save_script creates it with the first script.
  if (!fs::is_directory(dir, ec)) return out;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Files whose names the other calls would refuse are left out, so every entry listed has a
    // name that script_path accepts.
    if (!files::valid_utf8(name) || !check_script_name(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(io(std::error_code(errno, std::generic_category())));
    // The status comes from lstat, so links are left out as folders are, even when they end in
    // ".py".
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back(ScriptEntry{name, seconds_of(st), static_cast<std::uint64_t>(st.st_size)});
  }
  // An increment that fails turns the iterator into the end, so the loop just stops; without this
  // check a partial list would pass for a whole one.
  if (ec) return std::unexpected(io(ec));
  // Newest first. Times are in whole seconds, so scripts saved within the same second tie and are
  // ordered by name.
  std::stable_sort(out.begin(), out.end(), [](const ScriptEntry& a, const ScriptEntry& b) {
    if (a.modified_at != b.modified_at) return a.modified_at > b.modified_at;
    return a.name < b.name;
  });
  return out;
}

// With "a.py" and "a-2.py" there, base "a" gives "a-3.py". The name is neither checked nor
// reserved here; new_script does its own check when the file is made.
std::string unique_script_name(const fs::path& data_root, std::string_view base) {
  const fs::path dir = quant_dir(data_root);
  std::string first = std::string(base) + ".py";
  if (!exists_nofollow(dir / first)) return first;
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = std::string(base) + "-" + std::to_string(n) + ".py";
    if (!exists_nofollow(dir / candidate)) return candidate;
  }
  return std::string(base) + "-1000.py";
}

Result<ScriptEntry> new_script(const fs::path& data_root, std::string_view name, std::string_view text) {
  auto p = script_path(data_root, name);
  if (!p) return std::unexpected(std::move(p.error()));
  // This check is what sets it apart from save_script, which replaces a script of the same name.
  if (exists_nofollow(*p)) return std::unexpected(ScriptError{ScriptError::Kind::Exists, std::string(name)});
  return save_script(data_root, name, text);
}

Result<std::string> read_script(const fs::path& data_root, std::string_view name) {
  auto p = script_path(data_root, name);
  if (!p) return std::unexpected(std::move(p.error()));
  auto text = files::read_whole(*p);
  if (!text) {
    // Only a missing file becomes NotFound; a file that is there but cannot be read stays an Io
    // error with the system's text.
    if (text.error() == std::errc::no_such_file_or_directory)
      return std::unexpected(ScriptError{ScriptError::Kind::NotFound, std::string(name)});
    return std::unexpected(io(text.error()));
  }
  // Refused rather than repaired: a replaced byte would be written into the script at the next
  // save.
  if (!files::valid_utf8(*text)) return std::unexpected(ScriptError{ScriptError::Kind::Io, not_utf8_text});
  return std::move(*text);
}

Result<ScriptEntry> save_script(const fs::path& data_root, std::string_view name, std::string_view text) {
  auto p = script_path(data_root, name);
  if (!p) return std::unexpected(std::move(p.error()));
  std::error_code ec;
  // Succeeds when the folder is already there, so the first save and later ones take the same way.
  fs::create_directories(p->parent_path(), ec);
  if (ec) return std::unexpected(io(ec));
  if (auto w = files::write_replacing(*p, text); !w) return std::unexpected(io(w.error()));
  struct stat st {};
  // Time and size are read back from the file, so the entry agrees with what list_scripts would
  // report for it.
  if (::stat(p->c_str(), &st) != 0) return std::unexpected(io(std::error_code(errno, std::generic_category())));
  return ScriptEntry{std::string(name), seconds_of(st), static_cast<std::uint64_t>(st.st_size)};
}

Result<void> delete_script(const fs::path& data_root, std::string_view name) {
  auto p = script_path(data_root, name);
  if (!p) return std::unexpected(std::move(p.error()));
  // unlink removes a link itself and not its target, and it refuses a folder, which is reported as
  // Io.
  if (::unlink(p->c_str()) != 0) {
    if (errno == ENOENT) return std::unexpected(ScriptError{ScriptError::Kind::NotFound, std::string(name)});
    return std::unexpected(io(std::error_code(errno, std::generic_category())));
  }
  return {};
}

}  // namespace kova::python::scripts
