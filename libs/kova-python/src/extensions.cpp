// The runtime's lab extensions.
#include "kova/python/extensions.hpp"

#include "files.hpp"
#include "kova/json/parse.hpp"

namespace kova::python::runtime {

namespace {
// Works out where a Python runtime lies under a data root, lists the prebuilt JupyterLab
// extensions of a runtime and reads single files of theirs. The listing and the file read both put
// paths through extension_relative_path, and the read then resolves links before it compares the
// result with the extension folder. Nothing is cached, so changes on disk show at the next call,
// and trouble there ends as a shorter map or an empty optional.
constexpr std::string_view runtime_release = "20260825";
constexpr std::string_view python_version = "3.12.14";
}  // namespace

// Both constants are part of the folder name, so a change to either points to another folder and
// leaves the earlier one as it is.
fs::path python_home(const fs::path& data_root) {
  return data_root / "python" / (std::string(runtime_release) + "-" + std::string(python_version)) / "python";
}

fs::path lab_extensions_dir(const fs::path& home) { return home / "share" / "jupyter" / "labextensions"; }

std::optional<std::string> extension_relative_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t components = 0;
  bool first = true;
  std::size_t i = 0;
  while (i <= path.size()) {
    // Either slash ends a part, so "a\..\b" is refused just as "a/../b" is.
    const auto j = path.find_first_of("/\\", i);
    const std::string_view part = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (first && part.empty() && j == std::string_view::npos) break;
    if (part == "..") return std::nullopt;
    if (part == ".") {
      if (first) return std::nullopt;  // a leading "." part
    } else if (!part.empty()) {
      // A drive prefix ("C:") is no plain name.
      if (part.size() >= 2 && part[1] == ':' && ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z')))
        return std::nullopt;
      // Empty parts and inner "." parts are not counted but stay in the result: "/a//./b" counts
      // two and returns "a//./b".
      ++components;
    }
    first = false;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (components == 0) return std::nullopt;
  return std::string(path);
}

std::map<std::string, std::string> lab_extensions(const fs::path& home) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  const fs::path dir = lab_extensions_dir(home);
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // npm keeps scoped packages one level down in a folder that starts with "@"; such folders are
    // not searched.
    if (!files::valid_utf8(name) || name.starts_with('@')) continue;
    if (!fs::is_directory(it->path(), ec)) continue;
    auto text = files::read_whole(it->path() / "package.json");
    if (!text) continue;
    auto doc = json::parse(*text);
    if (!doc) continue;
    const json::Value* v = doc->find("jupyterlab");
    v = v ? v->find("_build") : nullptr;
    v = v ? v->find("load") : nullptr;
    if (v == nullptr || !v->is_string()) continue;
    // A load path that is empty or climbs upwards drops the whole extension from the list.
    if (!extension_relative_path(v->as_string())) continue;
    out.emplace(std::move(name), v->as_string());
  }
  return out;
}

std::optional<std::string> lab_extension_file(const fs::path& home, std::string_view path) {
  auto rel = extension_relative_path(path);
  if (!rel) return std::nullopt;
  const fs::path dir = lab_extensions_dir(home);
  std::error_code ec;
  const fs::path canonical_dir = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  // canonical resolves links and fails if the file is missing. Both sides must be resolved, or a
  // home reached through a link would not match.
  const fs::path file = fs::canonical(dir / *rel, ec);
  if (ec || !files::lies_within(file, canonical_dir)) return std::nullopt;
  auto bytes = files::read_whole(file);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace kova::python::runtime
