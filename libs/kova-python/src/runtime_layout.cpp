// The runtime's places under the data root, its installation record, the status checks, reset
// and folder size.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <sys/stat.h>

#include "kova/json/read.hpp"
#include "kova/json/writer.hpp"
#include "kova/python/runtime.hpp"

namespace kova::python::runtime {

// The pin is built once from the build's KOVA_PYTHON_RUNTIME_* macros and lives as long as the
// process, so callers may keep the reference.
const RuntimePin& pinned_runtime() {
  static const RuntimePin pin{KOVA_PYTHON_RUNTIME_RELEASE, KOVA_PYTHON_RUNTIME_VERSION, KOVA_PYTHON_RUNTIME_ASSET,
                              KOVA_PYTHON_RUNTIME_SHA256, KOVA_PYTHON_RUNTIME_SIZE};
  return pin;
}

namespace {
// Release and version together name the folder, so a build with another pin looks in another place
// and an older runtime there reads as absent, not as this one.
std::string folder_name() { return pinned_runtime().release + "-" + pinned_runtime().python_version; }
}  // namespace

fs::path runtime_dir(const fs::path& data_root) { return data_root / "python" / folder_name(); }
// Beside runtime_dir under the same parent and told apart only by the suffix, so a half-made tree
// is never found by installed_runtime.
fs::path staging_dir(const fs::path& data_root) { return data_root / "python" / (folder_name() + ".partial"); }
fs::path download_dir(const fs::path& data_root) { return data_root / "python" / ".staging"; }
// `folder` is a runtime folder such as runtime_dir gives. The "python" level here lies inside it
// and is not the "python" folder under the data root.
fs::path interpreter_path(const fs::path& folder) { return folder / "python" / "bin" / "python3"; }
fs::path python_home(const fs::path& data_root) { return runtime_dir(data_root) / "python"; }

// Trailing slashes go first, however many there are: "base//" gives
// "base/releases/download/<release>/<asset>", with no doubled slash in the middle.
std::string archive_url(std::string_view release_base, const RuntimePin& pin) {
  std::string url(release_base);
  while (url.ends_with('/')) url.pop_back();
  return url + "/releases/download/" + pin.release + "/" + pin.asset;
}

// ---- record ----

const json::Record<RuntimeRecord>& json_record(std::type_identity<RuntimeRecord>) {
  using json::field;
  // These names are the keys of the record on disk for both reading and writing, so renaming one
  // changes how records already written are read.
  static const json::Record<RuntimeRecord> r{"RuntimeRecord",
                                              {
                                                  field<&RuntimeRecord::release>("release"),
                                                  field<&RuntimeRecord::python_version>("python_version"),
                                                  field<&RuntimeRecord::asset>("asset"),
                                                  field<&RuntimeRecord::sha256>("sha256"),
                                              }};
  return r;
}

std::expected<RuntimeRecord, json::Error> parse_runtime_marker(std::string_view text) {
  return json::read_text<RuntimeRecord>(text);
}

std::string write_runtime_marker(const RuntimeRecord& record) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Layout::indented);
  json::write(w, record);
  return out;
}

// ---- errors ----

std::string io_text(std::error_code ec) {
  // Only these two categories hold errno values that strerror_r can name; another category's
  // number would get an unrelated text, so it words itself below. On Linux ENOENT gives "No such
  // file or directory (os error 2)".
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    char buffer[256];
    // This is the GNU strerror_r: it returns the text, which may be a constant of the library's
    // and not `buffer`, so the returned pointer is the one to use.
    return std::string(::strerror_r(ec.value(), buffer, sizeof buffer)) + " (os error " + std::to_string(ec.value()) +
           ")";
  }
  return ec.message();
}

RuntimeError RuntimeError::io(std::error_code ec) { return {Kind::Io, io_text(ec), {}, {}}; }

std::string RuntimeError::text() const {
  switch (kind) {
    case Kind::Download: return "the runtime download failed: " + detail;
    case Kind::Checksum:
      return "the runtime archive did not match its expected checksum: expected " + expected + ", got " + actual;
    case Kind::Unpack: return "the runtime archive could not be unpacked: " + detail;
    case Kind::Escape: return "the runtime archive contains an entry that escapes its directory: " + detail;
    case Kind::Cancelled: return "the runtime installation was cancelled";
    case Kind::Io: return detail;
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, a
  // compiler can warn when a new kind has no text.
  return detail;
}

// ---- status ----

RuntimeStatus installed_runtime(const fs::path& data_root) {
  // The checks run from the outside in: folder, record, pinned version, interpreter. The first
  // that fails decides the answer, so Ready means that all of them passed.
  const fs::path dir = runtime_dir(data_root);
  std::error_code ec;
  // What is not a directory, or cannot be looked at, counts as Absent; Damaged is kept for a
  // folder that is there but fails a later check.
  if (!fs::is_directory(dir, ec)) return Absent{};
  const fs::path record_path = dir / std::string(kRecordFileName);
  std::ifstream in(record_path, std::ios::binary);
  if (!in) {
    const int code = errno;
    if (code == ENOENT) return Damaged{"the runtime directory has no installation record"};
    return Damaged{"the installation record could not be read: " + io_text(std::error_code(code, std::system_category()))};
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return Damaged{"the installation record could not be read: " + io_text(std::make_error_code(std::errc::io_error))};
  }
  auto record = parse_runtime_marker(text);
  if (!record) return Damaged{"the installation record could not be parsed: " + record.error().text()};
  const auto& pin = pinned_runtime();
  // Only release and version are compared. The record's asset and sha256 are parsed but do not
  // affect the status.
  if (record->release != pin.release || record->python_version != pin.python_version) {
    return Damaged{"the installed runtime records " + record->release + "-" + record->python_version +
                   " where this build expects " + pin.release + "-" + pin.python_version};
  }
  const fs::path interpreter = interpreter_path(dir);
  // is_regular_file follows links, so a python3 that links to a real binary passes and a dangling
  // link does not.
  if (!fs::is_regular_file(interpreter, ec)) return Damaged{"the runtime directory has no interpreter in it"};
  return Ready{interpreter, pin.python_version};
}

// ---- reset and size ----

std::expected<void, RuntimeError> reset_runtime(const fs::path& data_root) {
  // The download folder is not touched. The first removal that fails ends the reset, with what was
  // removed before it already gone.
  for (const fs::path& dir : {runtime_dir(data_root), staging_dir(data_root)}) {
    std::error_code ec;
    // The link itself is looked at, not its target, so a dangling link is still seen and cleared
    // away.
    const auto status = fs::symlink_status(dir, ec);
    if (ec || !fs::exists(status)) continue;
    // Whatever stands there goes (a file, a FIFO, a link as the link itself), so a reset always
    // leaves a place an install can use.
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(RuntimeError::io(ec));
  }
  return {};
}

std::uint64_t directory_size(const fs::path& folder) {
  std::uint64_t total = 0;
  // A list of folders still to visit takes the place of recursion, so a deep tree costs heap and
  // not stack.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A folder that cannot be opened adds nothing, so the total is what could be read, not a
    // promise of the whole.
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      const auto status = it->symlink_status(sec);
      if (sec) continue;
      // The status is the entry's own, so a link to a folder is not entered: no loops, and nothing
      // outside the tree is counted.
      if (fs::is_directory(status)) {
        pending.push_back(it->path());
        continue;
      }
      std::uint64_t size = 0;
      if (fs::is_symlink(status)) {
        struct ::stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        // file_size would follow the link and count its target. For a link, lstat gives the length
        // of the path it holds.
        size = static_cast<std::uint64_t>(st.st_size);
      } else {
        size = it->file_size(sec);
        if (sec) continue;
      }
      // The test is made before the sum, which would wrap: with total at UINT64_MAX - 10 and a
      // size of 20, the total stays at UINT64_MAX.
      total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    }
  }
  return total;
}

}  // namespace kova::python::runtime
