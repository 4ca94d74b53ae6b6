// The error families of the quant stores: notebooks, projects (with bundles and apps) and
// single scripts. Their texts reach the user unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace kova::python {

struct NotebookError {
  enum class Kind : std::uint8_t { NotANotebook, UnsupportedVersion, ChangedOnDisk, MissingCell };
  Kind kind = Kind::NotANotebook;
  std::string path;
  std::string detail;      // the reason, or the version text
  std::uint64_t cell = 0;  // MissingCell

  static NotebookError not_a_notebook(std::string path, std::string reason) {
    return {Kind::NotANotebook, std::move(path), std::move(reason), 0};
  }
  static NotebookError unsupported_version(std::string path, std::string version) {
    return {Kind::UnsupportedVersion, std::move(path), std::move(version), 0};
  }
  static NotebookError changed_on_disk(std::string path) { return {Kind::ChangedOnDisk, std::move(path), {}, 0}; }
  static NotebookError missing_cell(std::uint64_t index) { return {Kind::MissingCell, {}, {}, index}; }

  std::string text() const;
  bool operator==(const NotebookError&) const = default;
};

struct ProjectError {
  enum class Kind : std::uint8_t {
    InvalidName,         // value: the refused name or path part
    OutsideProject,      // value: the relative path as given
    NoSuchProject,       // value: a project name, a relative path or a fixed text
    AlreadyExists,       // value: a name or a relative path
    TooLarge,            // value: a file or bundle name; second: the limit as shown ("64 MB")
    TooManyEntries,      // value: a bundle name; second: the entry limit as shown ("100,000")
    NotAScript,          // value: the relative path
    InvalidAppCode,      // value: the code
    CodeTaken,           // value: the code; second: the project holding it
    InvalidEntry,        // value: the entry as given
    ManifestUnreadable,  // value: the project; second: the reason
    Notebook,            // notebook
    Io,                  // value: the operating system's (or the archive reader's) text
  };
  Kind kind = Kind::Io;
  std::string value;
  std::string second;
  std::optional<NotebookError> notebook;

  static ProjectError make(Kind kind, std::string value, std::string second = {}) {
    return ProjectError{kind, std::move(value), std::move(second), std::nullopt};
  }
  static ProjectError invalid_name(std::string v) { return make(Kind::InvalidName, std::move(v)); }
  static ProjectError outside(std::string v) { return make(Kind::OutsideProject, std::move(v)); }
  static ProjectError no_such_project(std::string v) { return make(Kind::NoSuchProject, std::move(v)); }
  static ProjectError already_exists(std::string v) { return make(Kind::AlreadyExists, std::move(v)); }
  static ProjectError too_large(std::string v, std::string limit = "64 MB") {
    return make(Kind::TooLarge, std::move(v), std::move(limit));
  }
  static ProjectError too_many_entries(std::string v, std::string limit) {
    return make(Kind::TooManyEntries, std::move(v), std::move(limit));
  }
  static ProjectError io(std::string text) { return make(Kind::Io, std::move(text)); }
  static ProjectError io(const std::error_code& ec) { return make(Kind::Io, ec.message()); }
  static ProjectError from(NotebookError e) { return ProjectError{Kind::Notebook, {}, {}, std::move(e)}; }

  std::string text() const;
  bool operator==(const ProjectError&) const = default;
};

struct ScriptError {
  enum class Kind : std::uint8_t { InvalidName, NotFound, Exists, Io };
  Kind kind = Kind::Io;
  std::string value;  // the name, or the I/O error's text

  std::string text() const;
  bool operator==(const ScriptError&) const = default;
};

// The text of a read that met bytes that are not UTF-8.
inline constexpr const char* not_utf8_text = "stream did not contain valid UTF-8";

}  // namespace kova::python
