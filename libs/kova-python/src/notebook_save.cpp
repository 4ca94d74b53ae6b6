// Saving an edited notebook of a project: the file must still hold the text it was opened with.
#include <sys/stat.h>

#include "files.hpp"
#include "kova/python/notebook.hpp"
#include "kova/python/projects.hpp"

namespace kova::python::apps {

Result<std::string> save_project_notebook(const fs::path& shelf, std::string_view project, std::string_view path,
                                          std::string_view original, const std::vector<notebook::CellEdit>& edits) {
  if (!notebook::is_notebook_path(path))
    return std::unexpected(ProjectError::make(ProjectError::Kind::NotAScript, std::string(path)));
  auto p = resolve_project_path(shelf, project, path);
  if (!p) return std::unexpected(std::move(p.error()));
  std::error_code ec;
  if (!fs::is_regular_file(*p, ec)) return std::unexpected(ProjectError::no_such_project(std::string(path)));
  auto on_disk = files::read_whole(*p);
  if (!on_disk) return std::unexpected(ProjectError::io(on_disk.error()));
  if (!files::valid_utf8(*on_disk)) return std::unexpected(ProjectError::io(not_utf8_text));
  if (*on_disk != original)
    return std::unexpected(ProjectError::from(NotebookError::changed_on_disk(std::string(path))));
  auto rebuilt = notebook::apply_notebook_edits(path, original, edits);
  if (!rebuilt) return std::unexpected(ProjectError::from(std::move(rebuilt.error())));
  // An unchanged notebook keeps its file and its time.
  if (*rebuilt != original) {
    if (auto w = files::write_replacing(*p, *rebuilt); !w) return std::unexpected(ProjectError::io(w.error()));
  }
  return std::move(*rebuilt);
}

}  // namespace kova::python::apps
