// Manifest check, verified download and the Linux install by folder swap.
#include "kova/updater/updater.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>

#include "kova/async/cancellation.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/json/parse.hpp"
#include "kova/libarchive/library.hpp"
#include "kova/minisign/minisign.hpp"

namespace kova::updater {

namespace fs = std::filesystem;

namespace {

// The opened libarchive (behind a successful libarchive::load()).
const libarchive::Library& ar() { return libarchive::lib(); }


// Created on the first request and shared by every later one. The runtime is never deleted, so no
// destructor runs for it at process exit.
async::Runtime& request_runtime() {
  static auto* runtime = new async::Runtime(async::RuntimeOptions{1, 1, nullptr});
  return *runtime;
}

// Blocks the calling thread until the request ends. The result has layers, unwrapped in order: no
// result at all, a transport error, then a status the response does not count as ok. Only a
// response that passes all three is moved out, so callers can read its body without looking at the
// status.
std::expected<http::Response, std::string> fetch(const UpdaterSettings& s, const std::string& url,
                                                 std::size_t max_bytes) {
  http::ClientBuilder b = http::Client::builder();
  b.user_agent("kova-zirurur/" + s.current_version).timeout(s.timeout).max_body_bytes(max_bytes);
  if (s.ca_pem) b.ca_pem(*s.ca_pem);
  auto client = b.build();
  if (!client) return std::unexpected(client.error().text());
  auto done = request_runtime().block_on(client->send(http::Request::get(url)));
  if (!done) return std::unexpected(std::string("request abandoned"));
  if (!*done) return std::unexpected(done->error().text());
  if (!(*done)->ok()) return std::unexpected("status " + std::to_string((*done)->status) + " from " + url);
  return std::move(**done);
}

struct Version {
  std::vector<std::uint64_t> parts;
  bool prerelease = false;
};

// Reads "v1.2.0-rc1" as parts 1, 2, 0 with prerelease set: the leading v goes first, then
// everything from the suffix on, then the rest is split at the dots.
std::optional<Version> parse_version(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  Version out;
  // Whichever of the two signs comes first decides: "1.0-rc+7" is a pre-release, while "1.0+b-7"
  // is not, because its dash lies inside the part after the plus.
  const auto dash = v.find_first_of("-+");
  if (dash != std::string_view::npos) {
    out.prerelease = v[dash] == '-';
    v = v.substr(0, dash);
  }
  while (true) {
    const auto dot = v.find('.');
    const auto part = v.substr(0, dot);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // An empty part refuses "", "1." and "1..2"; stopping before the end of the part refuses "1x";
    // a number too large for 64 bits sets ec and is refused rather than wrapped.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    out.parts.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  // The shorter version is padded with zeros, so "1.0" against "1.0.0" compares three parts and
  // comes out equal.
  const std::size_t n = std::max(va->parts.size(), vb->parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < va->parts.size() ? va->parts[i] : 0;
    const auto y = i < vb->parts.size() ? vb->parts[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // Reached only when all numbers are equal, so "1.0.1-rc1" is still newer than "1.0.0", but older
  // than "1.0.1".
  if (va->prerelease != vb->prerelease) return va->prerelease ? -1 : 1;
  return 0;
}

// The parsed key and version are only tests here; the texts are kept and parsed again on use.
// Because the running version is known to parse, a failed comparison in check() can only come from
// the manifest's version.
std::expected<Updater, std::string> Updater::build(UpdaterSettings settings) {
  if (settings.endpoints.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  if (!minisign::PublicKey::parse(settings.public_key))
    return std::unexpected(std::string("the update public key is not a minisign public key"));
  if (!parse_version(settings.current_version))
    return std::unexpected("the running version is not a version: " + settings.current_version);
  return Updater(std::move(settings));
}

// An endpoint that cannot be reached or gives an unusable manifest is passed over, and only the
// last such error is reported. The first manifest with a readable version that is not newer ends
// the search with an empty result, and later endpoints are not asked.
std::expected<std::optional<Update>, std::string> Updater::check() const {
  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    // A manifest is capped at 1 MiB, apart from the much larger limit that download() uses for the
    // artifact.
    auto answer = fetch(settings_, endpoint, 1024 * 1024);
    if (!answer) {
      last_error = answer.error();
      continue;
    }
    auto doc = json::parse(answer->body);
    if (!doc || !doc->is_object()) {
      last_error = "the update manifest is not a JSON object";
      continue;
    }
    const json::Value* version = doc->find("version");
    if (version == nullptr || !version->is_string()) {
      last_error = "the update manifest has no version";
      continue;
    }
    // The offered version goes first, so a positive order means it is newer.
    auto order = compare_versions(version->as_string(), settings_.current_version);
    if (!order) {
      last_error = "the update manifest's version is not a version: " + version->as_string();
      continue;
    }
    if (*order <= 0) return std::optional<Update>();
    const json::Value* platforms = doc->find("platforms");
    // A missing level makes every lookup after it null, so the one test below covers absent
    // platforms, target, url and signature alike.
    const json::Value* platform = platforms ? platforms->find(settings_.target) : nullptr;
    const json::Value* url = platform ? platform->find("url") : nullptr;
    const json::Value* signature = platform ? platform->find("signature") : nullptr;
    if (url == nullptr || !url->is_string() || signature == nullptr || !signature->is_string()) {
      last_error = "the update manifest has no artifact for " + settings_.target;
      continue;
    }
    Update update{version->as_string(), std::nullopt, url->as_string(), signature->as_string()};
    // Notes are optional: when absent or not a string, such as null, they stay unset and the
    // update is still offered.
    if (const json::Value* notes = doc->find("notes"); notes && notes->is_string()) update.notes = notes->as_string();
    return std::optional<Update>(std::move(update));
  }
  return std::unexpected(last_error);
}

// The signature covers the compressed archive exactly as served, so the whole body is held in
// memory and checked before anything is unpacked.
std::expected<std::string, std::string> Updater::download(const Update& update) const {
  auto answer = fetch(settings_, update.url, settings_.max_download_bytes);
  if (!answer) return std::unexpected(answer.error());
  auto verified = minisign::verify(settings_.public_key, update.signature,
                                   std::span<const std::uint8_t>(
                                       reinterpret_cast<const std::uint8_t*>(answer->body.data()), answer->body.size()));
  if (!verified) return std::unexpected("the update failed verification: " + std::string(minisign::display_text(verified.error())));
  return std::move(answer->body);
}

// Entries are written as they are read, so a failure midway leaves the earlier files in the
// folder. Clearing them is the caller's task, which install() does by deleting its staging folder.
std::expected<void, std::string> unpack_archive(const std::string& bytes, const fs::path& into) {
  if (const auto& loaded = libarchive::load(); !loaded) return std::unexpected("cannot unpack the update: " + loaded.error());
  archive* in = ar().read_new();
  ar().read_support_filter_gzip(in);
  ar().read_support_format_tar(in);
  // Frees the reader on every return below, including the many early refusals.
  struct Closer {
    archive* a;
    ~Closer() { ar().read_free(a); }
  } closer{in};
  if (ar().read_open_memory(in, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected("the update is not a tar.gz archive: " + std::string(ar().error_string(in) ? ar().error_string(in) : ""));
  archive_entry* entry = nullptr;
  int r = ARCHIVE_OK;
  while ((r = ar().read_next_header(in, &entry)) == ARCHIVE_OK) {
    const char* raw = ar().entry_pathname(entry);
    const fs::path name = raw ? fs::path(raw) : fs::path();
    if (name.empty() || name.is_absolute()) return std::unexpected("the update holds an absolute or empty path");
    // Checked on the name as stored, before normalising: "a/../b" would fold to "b" and hide the
    // part, so it is refused too.
    for (const auto& part : name)
      if (part == "..") return std::unexpected("the update holds a path leaving its folder: " + name.string());
    const fs::path target = into / name.lexically_normal();
    const auto type = ar().entry_filetype(entry);
    std::error_code ec;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected("cannot create " + target.string());
      continue;
    }
    // A hard link in a tar can be reported with a regular file type, so the type alone is not
    // enough to refuse it.
    if (type != AE_IFREG || ar().entry_hardlink(entry) != nullptr)
      return std::unexpected("the update holds an entry that is not a file or folder: " + name.string());
    // Archives need not list their folders, so a file's parents are made here. A failure shows up
    // when the file cannot be opened.
    fs::create_directories(target.parent_path(), ec);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot write " + target.string());
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rb = ARCHIVE_OK;
    while ((rb = ar().read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
      // Blocks carry their own offset, since a sparse file skips its holes; writing them back to
      // back would shift the data.
      out.seekp(offset);
      out.write(static_cast<const char*>(block), static_cast<std::streamsize>(size));
    }
    if (rb != ARCHIVE_EOF) return std::unexpected("the update archive is damaged");
    // Closing flushes the buffered data, so a full disk is noticed by the test that follows
    // instead of being lost in the destructor.
    out.close();
    if (!out) return std::unexpected("cannot write " + target.string());
    // The owner can read and write whatever the archive says: 0555 becomes 0755, and 04755 becomes
    // 0755 because the mask drops the set-id bit.
    const auto mode = static_cast<fs::perms>(ar().entry_perm(entry) & 0777);
    fs::permissions(target, mode | fs::perms::owner_read | fs::perms::owner_write, ec);
  }
  // Any result other than OK ends the loop, warnings included, and only a regular end of archive
  // counts as success.
  if (r != ARCHIVE_EOF) return std::unexpected("the update archive is damaged");
  return {};
}

std::expected<void, std::string> Updater::install(const Update& update, const std::string& bytes) const {
  // The bytes were verified by download(); verify again so that no other road installs unchecked bytes.
  auto verified = minisign::verify(settings_.public_key, update.signature,
                                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                                 bytes.size()));
  if (!verified) return std::unexpected(std::string("the update failed verification"));
  const fs::path dir = settings_.install_dir.lexically_normal();
  fs::path root = dir;
  // A trailing slash leaves an empty file name: "/opt/kova/" must become "/opt/kova", or the
  // suffixes below would name folders inside the installation instead of beside it.
  if (!root.has_filename()) root = root.parent_path();
  const fs::path staging = root.string() + ".update-staging";
  const fs::path previous = root.string() + ".previous";
  std::error_code ec;
  fs::remove_all(staging, ec);
  // create_directories returns false for a folder that already exists, so leftovers of an
  // interrupted install that could not be removed stop the update here.
  if (!fs::create_directories(staging, ec) || ec) return std::unexpected("cannot create " + staging.string());
  if (auto unpacked = unpack_archive(bytes, staging); !unpacked) {
    fs::remove_all(staging, ec);
    return unpacked;
  }
  // Checked while the installation is still untouched, so an archive without the executable costs
  // only the staging folder.
  if (!fs::is_regular_file(staging / settings_.executable, ec)) {
    fs::remove_all(staging, ec);
    return std::unexpected("the update does not contain " + settings_.executable.string());
  }
  // A folder cannot be renamed onto one that is not empty, so the backup of the last update has to
  // go first. One earlier installation is kept at most.
  fs::remove_all(previous, ec);
  fs::rename(root, previous, ec);
  if (ec) {
    fs::remove_all(staging, ec);
    return std::unexpected("cannot move the installation aside: " + ec.message());
  }
  fs::rename(staging, root, ec);
  if (ec) {
    // The way back uses its own error code, so the message still tells why the move into place
    // failed.
    std::error_code back;
    fs::rename(previous, root, back);
    return std::unexpected("cannot move the update into place: " + ec.message());
  }
  return {};
}

std::string restart_with(const fs::path& executable) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string> args;
  // The kernel ends each argument with a zero byte, so "kova\0--x\0" gives two arguments, and an
  // empty argument between two zeros is kept.
  for (std::size_t start = 0; start < all.size();) {
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (args.empty()) args.push_back(executable.string());
  args[0] = executable.string();
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must not change or grow from here until
  // execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  return "the new version could not be started";
}

}  // namespace kova::updater
