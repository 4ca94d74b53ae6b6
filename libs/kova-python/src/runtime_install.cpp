// The runtime install: the archive streamed to disk with progress and cancellation, its digest
// and size checked, unpacked on the blocking pool into the staging folder, the initial packages
// added with the staged interpreter's pip, the record written, and one rename into place.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/atomic_file/replace_file.hpp"
#include "kova/http/client.hpp"
#include "kova/log/log.hpp"
#include "kova/python/runtime.hpp"

namespace kova::python::runtime {

namespace {

// The reason phrases of the HTTP status code registry, as RFC 9110 names them; 306 and 418 are
// registered as unused and have none.
std::optional<std::string_view> reason_phrase(int status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

}  // namespace

std::string status_text(int status) {
  const auto reason = reason_phrase(status);
  return std::to_string(status) + " " + std::string(reason ? *reason : "<unknown status code>");
}

namespace {

bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::expected<void, RuntimeError> remove_tree(const fs::path& p) {
  if (!exists_any(p)) return {};
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return std::unexpected(RuntimeError::io(ec));
  return {};
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The temporaries ".<asset>.<digits>.tmp" of downloads that ended with their process: one
// install runs at a time, so none is being written.
void remove_download_leftovers(const fs::path& downloads, const std::string& asset) {
  const std::string prefix = "." + asset + ".";
  constexpr std::string_view suffix = ".tmp";
  std::error_code ec;
  for (fs::directory_iterator it(downloads, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const std::string_view token =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::regular) fs::remove(it->path(), sec);
  }
}

// What an install downloaded goes when it answers, whatever the answer: the archive and the
// download folder when nothing else is in it; so does the staging folder of an install that
// fails while it is armed.
class InstallCleanup {
 public:
  InstallCleanup(fs::path archive, fs::path downloads, fs::path staging)
      : archive_(std::move(archive)), downloads_(std::move(downloads)), staging_(std::move(staging)) {}
  InstallCleanup(const InstallCleanup&) = delete;
  InstallCleanup& operator=(const InstallCleanup&) = delete;
  ~InstallCleanup() {
    std::error_code ec;
    fs::remove(archive_, ec);
    fs::remove(downloads_, ec);  // only when empty
    if (staging_armed_) remove_quietly(staging_);
  }
  // From the unpacking on, a failure removes the staging folder too.
  void arm_staging() { staging_armed_ = true; }
  // A failure past the packages leaves the staged runtime for the next install or a reset.
  void disarm_staging() { staging_armed_ = false; }

 private:
  fs::path archive_, downloads_, staging_;
  bool staging_armed_ = false;
};

// Streams the archive into `archive`: progress after every chunk written, the token checked
// first at every wake-up. A failed or cancelled download leaves nothing behind.
async::Task<std::expected<void, RuntimeError>> download(const InstallOptions& o, const fs::path& archive) {
  http::ClientOptions client_options;
  client_options.timeout = std::chrono::seconds(600);
  client_options.compression = false;
  client_options.max_body_bytes = o.max_bytes;
  if (o.ca_pem) client_options.ca_pem = *o.ca_pem;
  auto client = http::Client::create(std::move(client_options));
  if (!client) co_return std::unexpected(RuntimeError::download(client.error().text()));

  http::Request request = http::Request::get(o.archive_url);
  async::CancellationToken token = o.token;
  auto answer = co_await client->send_streamed(std::move(request), token);
  if (o.token.is_cancelled()) co_return std::unexpected(RuntimeError::cancelled());
  if (!answer) {
    if (answer.error().is_cancelled()) co_return std::unexpected(RuntimeError::cancelled());
    co_return std::unexpected(RuntimeError::download(answer.error().text()));
  }
  if (answer->status() < 200 || answer->status() > 299) {
    co_return std::unexpected(RuntimeError::download("the release server answered " + status_text(answer->status())));
  }
  std::uint64_t total = o.download_bytes;
  if (auto length = answer->header("content-length")) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && p == length->data() + length->size()) total = n;
  }
  // Under a name of its own until it is whole: the archive's own name is never opened.
  auto file = kova::atomic_file::FileReplacement::begin(archive, {.mode = 0644, .sync = false});
  if (!file) co_return std::unexpected(RuntimeError::io(file.error()));
  std::uint64_t downloaded = 0;
  for (;;) {
    if (o.token.is_cancelled()) break;
    auto chunk = co_await answer->next_chunk(token);
    if (!chunk) {
      if (chunk.error().is_cancelled()) break;
      co_return std::unexpected(RuntimeError::download(chunk.error().text()));
    }
    if (!*chunk) break;
    if (auto w = file->write(**chunk); !w) co_return std::unexpected(RuntimeError::io(w.error()));
    downloaded += (*chunk)->size();
    if (o.progress) o.progress(InstallPhase::Download, downloaded, total);
  }
  if (o.token.is_cancelled()) co_return std::unexpected(RuntimeError::cancelled());
  if (auto placed = file->commit(); !placed) co_return std::unexpected(RuntimeError::io(placed.error()));
  co_return std::expected<void, RuntimeError>{};
}

}  // namespace

async::Task<std::expected<RuntimeStatus, RuntimeError>> install_runtime(InstallOptions o) {
  const auto& pin = pinned_runtime();
  const fs::path runtime = runtime_dir(o.data_root);
  auto status = installed_runtime(o.data_root);
  if (std::holds_alternative<Ready>(status)) {
    log::write_line(log::Level::Info, kLogTarget,
                    "python runtime " + pin.release + "-" + pin.python_version + " is already installed");
    co_return status;
  }
  const fs::path staging = staging_dir(o.data_root);
  if (auto r = remove_tree(staging); !r) co_return std::unexpected(r.error());
  if (auto r = remove_tree(runtime); !r) co_return std::unexpected(r.error());
  const fs::path downloads = download_dir(o.data_root);
  {
    std::error_code ec;
    fs::create_directories(downloads, ec);
    if (ec) co_return std::unexpected(RuntimeError::io(ec));
  }
  const fs::path archive = downloads / pin.asset;
  InstallCleanup cleanup(archive, downloads, staging);
  remove_download_leftovers(downloads, pin.asset);

  auto downloaded = co_await download(o, archive);
  if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));

  // Nothing downloaded runs, or is even unpacked, before it matches the published digest.
  if (auto v = verify_archive_digest(archive, o.sha256, o.size); !v) co_return std::unexpected(v.error());

  cleanup.arm_staging();
  std::optional<std::expected<void, RuntimeError>> unpacked;
  try {
    auto job = [archive, staging] { return unpack_archive(archive, staging); };
    unpacked.emplace(co_await async::run_blocking(std::move(job)));
  } catch (const std::exception& e) {
    co_return std::unexpected(RuntimeError::unpack(e.what()));
  }
  if (!*unpacked) co_return std::unexpected(unpacked->error());

  const fs::path staged_interpreter = interpreter_path(staging);
  {
    std::error_code ec;
    if (!fs::is_regular_file(staged_interpreter, ec)) {
      co_return std::unexpected(RuntimeError::unpack("the archive unpacked without an interpreter in it"));
    }
  }

  if (o.progress) o.progress(InstallPhase::Packages, 0, 0);
  std::vector<std::string> packages(std::begin(kInitialPackages), std::end(kInitialPackages));
  auto pip = co_await pip_install_packages(staged_interpreter, std::move(packages), o.token, o.tracker);
  // The pip run has ended with its whole group before a failure comes back.
  if (!pip) co_return std::unexpected(std::move(pip.error()));
  cleanup.disarm_staging();

  {
    const RuntimeRecord record{pin.release, pin.python_version, pin.asset, o.record_sha256};
    const std::string text = write_runtime_marker(record);
    const fs::path record_path = staging / std::string(kRecordFileName);
    if (auto w = kova::atomic_file::replace_file(record_path, text, {.mode = 0644}); !w) {
      co_return std::unexpected(RuntimeError::io(w.error()));
    }
  }
  {
    std::error_code ec;
    fs::create_directories(runtime.parent_path(), ec);
    if (ec) co_return std::unexpected(RuntimeError::io(ec));
    fs::rename(staging, runtime, ec);
    if (ec) co_return std::unexpected(RuntimeError::io(ec));
  }
  log::write_line(log::Level::Info, kLogTarget,
                  "python runtime " + pin.release + "-" + pin.python_version + " installed at " + runtime.string());
  co_return installed_runtime(o.data_root);
}

}  // namespace kova::python::runtime
