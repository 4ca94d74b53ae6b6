// The JupyterLab extensions of the runtime: listed from their package.json, and their files
// served only from inside the extension folder.
#include <fstream>

#include "kova/json/parse.hpp"
#include "kova/python/runtime.hpp"

namespace kova::python::runtime {

namespace {

// Lists the JupyterLab extensions found under a home folder and returns the bytes of one of their
// files. The listing checks load paths and the lookup checks request paths with the same function;
// the lookup then resolves links and compares real paths part by part. Failures give no reason:
// they end as a skipped entry, a shorter list or an empty optional. No state is kept between
// calls.
fs::path extension_folder(const fs::path& home) { return home / "share" / "jupyter" / "labextensions"; }

std::optional<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string name_text(const std::string& raw) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    // n is 0 for a byte that cannot start a sequence. The length is tested before the loop reads
    // the bytes that follow.
    bool ok = n > 0 && i + n <= raw.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(raw, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // The scan goes on one byte further: 61 FF 62 gives "a", one mark and "b", while a cut-off
      // E2 82 at the end gives two marks.
      ++i;
    }
  }
  return out;
}

}  // namespace

// The result is a view into the caller's text and must not outlive it.
std::optional<std::string_view> extension_relative_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string_view rest = path;
  bool any = false;
  bool start = true;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty()) continue;
    if (piece == "..") return std::nullopt;
    if (piece == ".") {
      // "./a" is refused, while in "a/./b" the dot is passed over and stays in the result.
      if (start) return std::nullopt;
      continue;
    }
    start = false;
    any = true;
  }
  if (!any) return std::nullopt;
  return path;
}

std::map<std::string, std::string> lab_extensions(const fs::path& home) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  fs::directory_iterator it(extension_folder(home), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // The cleaned name serves only as the key; the disk is read through the entry's own path,
    // whose bytes are unchanged.
    const std::string name = name_text(it->path().filename().string());
    if (name.starts_with('@')) continue;
    // A code of its own keeps a failed test of one entry apart from the iterator's errors.
    std::error_code sec;
    if (!fs::is_directory(it->path(), sec)) continue;
    auto text = read_whole(it->path() / "package.json");
    if (!text) continue;
    auto doc = json::parse(*text);
    if (!doc) continue;
    const json::Value* lab = doc->find("jupyterlab");
    const json::Value* build = lab ? lab->find("_build") : nullptr;
    const json::Value* load = build ? build->find("load") : nullptr;
    if (!load || !load->is_string()) continue;
    if (!extension_relative_path(load->as_string())) continue;
    // If two names become equal after cleaning, the first one met stays.
    out.emplace(name, load->as_string());
  }
  return out;
}

std::optional<std::string> lab_extension_file(const fs::path& home, std::string_view request_path) {
  auto relative = extension_relative_path(request_path);
  if (!relative) return std::nullopt;
  std::error_code ec;
  const fs::path folder = fs::canonical(extension_folder(home), ec);
  if (ec) return std::nullopt;
  // Resolved before the comparison, so a link is judged by where it leads. A missing file fails
  // here.
  const fs::path file = fs::canonical(extension_folder(home) / std::string(*relative), ec);
  if (ec) return std::nullopt;
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (f == file.end() || *f != *d) return std::nullopt;
  }
  // A folder inside the extension folder passes the comparison and is turned away here, as are
  // pipes and devices, whose reading might not end.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return read_whole(file);
}

}  // namespace kova::python::runtime
