// Published apps and their manifests.
#include "kova/python/apps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "files.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "kova/python/notebook.hpp"
#include "kova/text/utf8.hpp"

namespace kova::python::apps {

// Binds the manifest's members to their JSON keys. Reading and writing both go through this one
// table, so a key renamed here changes the files written and also stops older ones from being read
// under the old key.
const json::Record<AppManifest>& json_record(std::type_identity<AppManifest>) {
  using json::field;
  // Built on the first call and kept for the life of the program, so the reference returned stays
  // valid.
  static const json::Record<AppManifest> r{"AppManifest", {
      field<&AppManifest::format>("format"),
      field<&AppManifest::code>("code"),
      field<&AppManifest::name>("name"),
      field<&AppManifest::entry>("entry"),
      field<&AppManifest::width>("width"),
      field<&AppManifest::height>("height"),
      field<&AppManifest::inputs>("inputs", json::defaulted),
  }};
  return r;
}

std::expected<AppManifest, json::Error> parse_app_manifest(std::string_view text) {
  return json::read_text<AppManifest>(text);
}

std::string manifest_to_json(const AppManifest& manifest) { return json::to_json(manifest, json::Layout::indented); }

std::string write_app_manifest(const AppManifest& manifest) { return manifest_to_json(manifest) + "\n"; }

// Takes 1 to 12 bytes: a capital letter first, then capitals or digits. "AB12" passes; "1AB",
// "ab", an empty code and one of 13 letters are refused. The loop starts at 1 because the first
// character has its own, stricter test.
Result<std::string> check_app_code(std::string_view code) {
  bool ok = !code.empty() && code.size() <= 12 && code[0] >= 'A' && code[0] <= 'Z';
  for (std::size_t i = 1; ok && i < code.size(); ++i)
    ok = (code[i] >= 'A' && code[i] <= 'Z') || (code[i] >= '0' && code[i] <= '9');
  if (!ok) return std::unexpected(ProjectError::make(ProjectError::Kind::InvalidAppCode, std::string(code)));
  return std::string(code);
}

Result<fs::path> manifest_path(const fs::path& shelf, std::string_view project) {
  auto p = join_checked_name(shelf, project);
  if (!p) return std::unexpected(std::move(p.error()));
  return *p / std::string(manifest_file_name);
}

// Has three outcomes: an error for a bad project name or an unreadable manifest, an empty optional
// when the project is not published, and otherwise the checked manifest. Callers must test both
// layers before they use the value.
Result<std::optional<AppManifest>> read_app_manifest(const fs::path& shelf, std::string_view project) {
  auto p = manifest_path(shelf, project);
  if (!p) return std::unexpected(std::move(p.error()));
  auto unreadable = [&](std::string reason) {
    return std::unexpected(ProjectError::make(ProjectError::Kind::ManifestUnreadable, std::string(project), std::move(reason)));
  };
  // Only a regular file that is no link counts: a link could read from outside the project.
  struct stat st {};
  if (::lstat(p->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<AppManifest>{};
  auto text = files::read_whole(*p);
  if (!text) return unreadable(text.error().message());
  if (!files::valid_utf8(*text)) return unreadable(not_utf8_text);
  auto manifest = parse_app_manifest(*text);
  if (!manifest) return unreadable(manifest.error().text());
  // Format 1 is what publish_app writes. A file of format 2 that still parses is refused here
  // instead of being read by format 1's rules.
  if (manifest->format > 1)
    return unreadable("it is format " + std::to_string(manifest->format) + ", written by a newer VUV than this one");
  // The code is tested again on reading because the file need not come from publish_app: it can be
  // edited by hand or arrive inside a received bundle.
  if (!check_app_code(manifest->code)) return unreadable(manifest->code + " is not an app code");
  return std::optional<AppManifest>(std::move(*manifest));
}

// Every check comes before the one write at the end, so a refused request leaves an earlier
// manifest of the project as it was.
Result<AppManifest> publish_app(const fs::path& shelf, std::string_view project, const PublishRequest& request) {
  auto checked = check_name(project);
  if (!checked) return std::unexpected(std::move(checked.error()));
  std::error_code ec;
  if (files::entry_at(shelf / *checked, ec) != files::Entry::Directory)
    return std::unexpected(ProjectError::no_such_project(*checked));
  if (auto code = check_app_code(request.code); !code) return std::unexpected(std::move(code.error()));
  // The limit of 80 counts characters of the trimmed name, not bytes, and the trimmed form is what
  // gets stored. A name of spaces alone trims to nothing and is refused.
  const std::string name(text::trim(request.name));
  const std::size_t chars = text::char_count(name);
  if (chars < 1 || chars > 80) return std::unexpected(ProjectError::invalid_name(request.name));
  if (request.width == 0 || request.height == 0)
    return std::unexpected(
        ProjectError::make(ProjectError::Kind::ManifestUnreadable, *checked, "an app cannot open at zero size"));
  // Slashes at both ends are dropped, so "/a/b/" becomes "a/b"; an entry of slashes alone becomes
  // empty.
  std::string_view entry = request.entry;
  while (!entry.empty() && entry.front() == '/') entry.remove_prefix(1);
  while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  auto refused_entry = [&] { return std::unexpected(ProjectError::make(ProjectError::Kind::InvalidEntry, request.entry)); };
  if (!is_script_path(entry) && !notebook::is_notebook_path(entry)) return refused_entry();
  auto resolved = resolve_project_path(shelf, *checked, entry);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (!fs::is_regular_file(*resolved, ec)) return refused_entry();
  // A code must be unique within this shelf. The project itself is skipped, so it can be published
  // again under its own code, and a neighbour whose manifest cannot be read does not block the
  // request.
  auto projects = list_projects(shelf);
  if (!projects) return std::unexpected(std::move(projects.error()));
  for (const auto& other : *projects) {
    if (other.name == *checked) continue;
    auto manifest = read_app_manifest(shelf, other.name);
    if (!manifest || !*manifest) continue;
    if ((*manifest)->code == request.code)
      return std::unexpected(ProjectError::make(ProjectError::Kind::CodeTaken, request.code, other.name));
  }
  AppManifest manifest{1, request.code, name, std::string(entry), request.width, request.height, request.inputs};
  const fs::path path = shelf / *checked / std::string(manifest_file_name);
  if (auto w = files::write_replacing(path, write_app_manifest(manifest)); !w)
    return std::unexpected(ProjectError::io(w.error()));
  return manifest;
}

// Removing a manifest that is not there succeeds, so a second call does no harm. unlink takes away
// a link itself, never the file it leads to.
Result<void> unpublish_app(const fs::path& shelf, std::string_view project) {
  auto p = manifest_path(shelf, project);
  if (!p) return std::unexpected(std::move(p.error()));
  if (::unlink(p->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return std::unexpected(ProjectError::io(std::error_code(errno, std::generic_category())));
  return {};
}

// Apps come out grouped by shelf in the order of this loop. One bad shelf or manifest costs just
// its own entries: the shelf is passed over, and the manifest is logged and skipped.
std::vector<PublishedApp> list_apps(const fs::path& data_root) {
  std::vector<PublishedApp> out;
  for (auto shelf : {ProjectShelf::Projects, ProjectShelf::Received, ProjectShelf::Examples}) {
    const fs::path dir = shelf_dir(data_root, shelf);
    auto projects = list_projects(dir);
    if (!projects) continue;
    for (const auto& project : *projects) {
      auto manifest = read_app_manifest(dir, project.name);
      if (!manifest) {
        log::warn("kova.python", "app_manifest_unreadable", {{"project", project.name}, {"error", manifest.error().text()}});
        continue;
      }
      if (!*manifest) continue;
      // The first star opens the result and the second the optional; both were tested above.
      out.push_back(PublishedApp{shelf, project.name, std::move(**manifest)});
    }
  }
  return out;
}

}  // namespace kova::python::apps
