// Texts of the store errors.
#include "kova/python/errors.hpp"

namespace kova::python {

// Turns error values into sentences for a reader. Each text() switches on the error's kind and
// puts the stored fields into a fixed sentence, so whoever builds an error must fill the fields
// that its kind reads. The functions change nothing, and a project error can hand over to the
// notebook error it carries.
std::string NotebookError::text() const {
  switch (kind) {
    case Kind::NotANotebook: return path + " is not a notebook: " + detail + ".";
    case Kind::UnsupportedVersion:
      return path + " is nbformat " + detail + ". Open it in Jupyter once and save it to convert it.";
    case Kind::ChangedOnDisk: return path + " changed on disk since it was opened. Open it again before saving.";
    case Kind::MissingCell: return "cell " + std::to_string(cell) + " is not in the notebook that was opened";
  }
  return {};
}

// What second holds depends on the kind: the limit for TooLarge and TooManyEntries, the present
// holder of the code for CodeTaken, the reason for ManifestUnreadable.
std::string ProjectError::text() const {
  switch (kind) {
    case Kind::InvalidName: return value + " is not a valid name";
    case Kind::OutsideProject: return value + " is outside its project";
    case Kind::NoSuchProject: return "there is no project named " + value;
    case Kind::AlreadyExists: return "a project named " + value + " already exists";
    case Kind::TooLarge: return value + " is larger than " + second + ", which is more than a project should hold";
    case Kind::TooManyEntries:
      return value + " has more than " + second + " entries, which is more than a project should hold";
    case Kind::NotAScript: return value + " is not a Python script, and only a script is written as text";
    case Kind::InvalidAppCode:
      return value + " is not an app code. Use one to twelve capital letters and digits, starting with a letter.";
    case Kind::CodeTaken: return value + " is already the code of " + second + ". Unpublish that first, or choose another.";
    case Kind::InvalidEntry:
      return value + " is not a script or a notebook in this project, so it cannot be an app's entry.";
    case Kind::ManifestUnreadable:
      return value + "'s kova-app.json could not be read: " + second + ". Publish again to rewrite it.";
    // The pointer may be null, and the text is then empty.
    case Kind::Notebook: return notebook ? notebook->text() : std::string();
    // Here value is already the full message.
    case Kind::Io: return value;
  }
  // Reached when kind matches no case above. With no default label, a compiler can still warn
  // about a Kind left out of the switch.
  return {};
}

std::string ScriptError::text() const {
  switch (kind) {
    case Kind::InvalidName: return value + " is not a valid script name";
    case Kind::NotFound: return "there is no script named " + value;
    case Kind::Exists: return "a script named " + value + " already exists";
    case Kind::Io: return value;
  }
  return {};
}

}  // namespace kova::python
