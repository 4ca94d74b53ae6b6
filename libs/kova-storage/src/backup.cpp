// The backup file: records, layout, digest, checks, the atomic file write and the restore.
#include "kova/storage/backup.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include "kova/atomic_file/replace_file.hpp"
#include "kova/storage/settings.hpp"
#include "kova/storage/store.hpp"
#include "kova/storage/encodings.hpp"
#include "text_checks.hpp"
#include "text_rules.hpp"

namespace kova::storage::backup {

using kova::json::defaulted;
using kova::json::field;
using kova::json::Record;

// Built once, on the first call, and handed out by reference afterwards. The two defaulted fields
// match write_payload, which leaves those members out when they are empty; without the default, a
// backup with no drawings or conversations would not parse. An unknown key is an error rather than
// being dropped.
const Record<BackupPayload>& json_record(std::type_identity<BackupPayload>) {
  static const Record<BackupPayload> r = Record<BackupPayload>{
      "BackupPayload",
      {
          field<&BackupPayload::workspace>("workspace"),
          field<&BackupPayload::settings>("settings"),
          field<&BackupPayload::chart_drawings>("chartDrawings", defaulted),
          field<&BackupPayload::ai_conversations>("aiConversations", defaulted),
      }}.deny_unknown_keys();
  return r;
}

// No field here has a default, so a file lacking any of the six keys fails to parse. The key
// strings must stay equal to those serialize_backup_envelope writes, or exported files could not
// be read back.
const Record<BackupEnvelope>& json_record(std::type_identity<BackupEnvelope>) {
  static const Record<BackupEnvelope> r = Record<BackupEnvelope>{
      "BackupEnvelope",
      {
          field<&BackupEnvelope::format>("format"),
          field<&BackupEnvelope::format_version>("formatVersion"),
          field<&BackupEnvelope::created_at>("createdAt"),
          field<&BackupEnvelope::application_version>("applicationVersion"),
          field<&BackupEnvelope::payload>("payload"),
          field<&BackupEnvelope::payload_sha256>("payloadSha256"),
      }}.deny_unknown_keys();
  return r;
}

namespace {

std::unexpected<StorageError> fail(StorageErrorKind kind) { return std::unexpected(StorageError(kind)); }
std::unexpected<StorageError> invalid() { return fail(StorageErrorKind::InvalidBackup); }

// The system clock's own tick length differs between platforms, so the cast fixes the value at
// nanoseconds.
Instant now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// The payload members in their order; the two lists only when they hold something.
template <class W>
void write_payload(W& w, const BackupPayload& p) {
  // Both the digest text and the payload inside the envelope are produced here. Changing a key,
  // the order of members or the rule for leaving one out changes the digest, and backups written
  // before the change would then fail verify_backup_envelope.
  w.begin_object();
  w.key("workspace");
  kova::json::write(w, p.workspace);
  w.key("settings");
  kova::json::write(w, p.settings);
  // An empty list leaves no trace in the text, so a payload read from a file without this key
  // gives the same digest as one whose list is present but empty.
  if (!p.chart_drawings.empty()) {
    w.key("chartDrawings");
    kova::json::write(w, p.chart_drawings);
  }
  if (!p.ai_conversations.empty()) {
    w.key("aiConversations");
    kova::json::write(w, p.ai_conversations);
  }
  w.end_object();
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Folds A-Z only and ignores the locale; bytes outside ASCII must match exactly. It serves both
// the file extension and the hex digest.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Walks the text one decoded character at a time and relies on next_char moving pos forward. A
// stray byte FF moves it by one and is refused, while EF BF BD, the encoded U+FFFD, moves it by
// three and passes. Empty text is valid.
bool valid_utf8(std::string_view t) {
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t start = pos;
    // A malformed byte decodes to U+FFFD one byte long; the real U+FFFD takes three.
    if (kova::text::next_char(t, pos) == 0xFFFD && pos - start != 3) return false;
  }
  return true;
}

}  // namespace

std::string serialize_backup_summary(const BackupSummary& s) {
  std::string out;
  kova::json::Writer w(out);
  w.begin_object();
  w.key("createdAt").instant(s.created_at);
  w.key("applicationVersion").string(s.application_version);
  w.key("dashboardCount").integer(s.dashboard_count);
  w.key("widgetCount").integer(s.widget_count);
  w.key("customPaletteCount").integer(s.custom_palette_count);
  w.key("byteLength").integer(s.byte_length);
  w.end_object();
  return out;
}

// Accepts 1 to 64 bytes, not characters, with no outer whitespace. Export and
// verify_backup_envelope share this check, so a version text that export accepts is not turned
// down for its form on import.
std::expected<void, StorageError> validate_backup_version_text(std::string_view v) {
  if (v.empty() || v.size() > 64) return invalid();
  if (kova::text::trim(v) != v) return invalid();
  if (!valid_utf8(v) || has_control_char(v)) return invalid();
  return {};
}

// Checks the text and the parent directory, not whether the file itself exists, because export
// names a file that may still have to be created. Import uses the same rules and finds out about a
// missing file when it reads the source.
std::expected<std::filesystem::path, StorageError> validate_backup_path(std::string_view text) {
  if (text.empty() || text.size() > 32768) return invalid();
  if (!valid_utf8(text) || has_control_char(text)) return invalid();
  const std::filesystem::path path(text);
  if (!path.is_absolute()) return invalid();
  const std::string name = path.filename().string();
  // A path ending in a slash has an empty filename, so a directory written that way is refused
  // here.
  if (name.empty() || name == "." || name == "..") return invalid();
  // Only the text after the last dot counts as the extension: for "day.one.x" the dot is at index
  // 7 and "x" is compared. A dot at index 0 is refused because nothing would be left as the name
  // before it.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return invalid();
  if (!equal_ignoring_ascii_case(std::string_view(name).substr(dot + 1), file_extension)) return invalid();
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return invalid();
  // With the error_code overload, a parent that is missing or can't be examined yields false
  // instead of an exception, and so ends as InvalidBackup.
  std::error_code ec;
  if (!std::filesystem::is_directory(parent, ec)) return invalid();
  return path;
}

std::string serialize_backup_payload(const BackupPayload& payload) {
  std::string out;
  kova::json::Writer w(out);
  write_payload(w, payload);
  return out;
}

// The digest is written as it stands in the envelope, not computed here, so the caller must have
// set payload_sha256 from this same payload. The indented layout affects the file only: the digest
// is taken over serialize_backup_payload's text, which doesn't ask for indentation.
std::string serialize_backup_envelope(const BackupEnvelope& e) {
  std::string out;
  kova::json::Writer w(out, kova::json::Layout::indented);
  w.begin_object();
  w.key("format").string(e.format);
  w.key("formatVersion").integer(e.format_version);
  w.key("createdAt").instant(e.created_at);
  w.key("applicationVersion").string(e.application_version);
  w.key("payload");
  write_payload(w, e.payload);
  w.key("payloadSha256").string(e.payload_sha256);
  w.end_object();
  return out;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  // Each byte becomes two characters, high half first: AF gives index 10, 'a', then index 15, 'f'.
  // The 32-byte digest therefore fills 64 characters, the length verify_backup_envelope demands.
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 0x0F];
  }
  return out;
}

std::string payload_digest(const BackupPayload& payload) { return sha256_hex(serialize_backup_payload(payload)); }

// Parses only. The result may still carry another format, a bad digest or invalid content until
// verify_backup_envelope has accepted it.
std::expected<BackupEnvelope, kova::json::Error> read_backup_envelope(std::string_view bytes) {
  return kova::json::read_text<BackupEnvelope>(bytes);
}

// The format name is compared before the version, so a file of another kind is reported as
// InvalidBackup and only one bearing the right name can be reported as UnsupportedBackup. The
// digest comes last, over a payload that has already passed its content checks.
std::expected<void, StorageError> verify_backup_envelope(const BackupEnvelope& e) {
  if (e.format != format_name) return invalid();
  if (e.format_version != format_version) return fail(StorageErrorKind::UnsupportedBackup);
  if (auto v = validate_backup_version_text(e.application_version); !v) return v;
  const BackupPayload& p = e.payload;
  if (auto v = workspace::validate_workspace(p.workspace); !v) return v;
  if (auto v = settings::validate_settings(p.settings); !v) return v;
  // Repeats pass: a symbol key given twice fails the restore's insert (rolled back), and a
  // conversation id given twice merges through the conversation upsert.
  for (const auto& set : p.chart_drawings) {
    auto checked = drawings::check_drawing_set(set.symbol_key, set.drawings_json);
    // A failed check and a negative answer both end as InvalidBackup; the error that
    // check_drawing_set returned is not passed on.
    if (!checked || !*checked) return invalid();
  }
  for (const auto& record : p.ai_conversations) {
    if (!ai::check_conversation(ai::AiConversationDraft::from_record(record))) return invalid();
    // The two times are tested on the record itself, apart from the draft, and here they need only
    // be non-empty.
    if (record.created_at.empty() || record.updated_at.empty()) return invalid();
  }
  const std::string_view stated = e.payload_sha256;
  if (stated.size() != 64) return invalid();
  for (char c : stated) {
    if (!is_hex_digit(c)) return invalid();
  }
  // Only over the records written again: a file whose records gained a default verifies when
  // its digest covers the filled-in form, whatever its own text held.
  if (equal_ignoring_ascii_case(stated, payload_digest(p))) return {};
  return invalid();
}

// The summary holds 32-bit counts, so each size is compared with that limit before it is narrowed;
// too large a count is an error, not a wrapped number. The byte length is taken from the caller as
// given.
std::expected<BackupSummary, StorageError> backup_payload_counts(const BackupEnvelope& e, std::uint64_t byte_length) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  const auto& p = e.payload;
  if (p.workspace.dashboards.size() > max) return invalid();
  std::uint64_t widgets = 0;
  for (const auto& d : p.workspace.dashboards) {
    // The sum is kept in 64 bits and tested after each dashboard. With 4294967290 widgets so far,
    // 10 more make 4294967300, which is over 4294967295 and refused, where a 32-bit sum would have
    // wrapped to 4.
    widgets += d.widgets.size();
    if (d.widgets.size() > max || widgets > max) return invalid();
  }
  if (p.settings.custom_color_themes.size() > max) return invalid();
  BackupSummary s;
  s.created_at = e.created_at;
  s.application_version = e.application_version;
  s.dashboard_count = static_cast<std::uint32_t>(p.workspace.dashboards.size());
  s.widget_count = static_cast<std::uint32_t>(widgets);
  s.custom_palette_count = static_cast<std::uint32_t>(p.settings.custom_color_themes.size());
  s.byte_length = byte_length;
  return s;
}

namespace {

// The temporaries this process is writing at the moment: never taken for leftovers.
std::mutex writing_mutex;
// Guarded by writing_mutex. Entries are compared as text, so a temporary's path must be spelled
// the way the directory walk in remove_stale_temporaries spells it.
std::set<std::string, std::less<>> writing;

// Keeps one path in the writing set for as long as the object lives. The constructor takes the
// lock as proof that the caller holds it and does not lock again; the destructor locks for itself,
// so a mark must not be destroyed while its thread holds writing_mutex. Copying is barred because
// the first copy to die would unmark a file still being written.
struct WritingMark {
  // Made under the lock that the temporary was created under, so that no sweep sees it unmarked.
  WritingMark(std::string path, const std::lock_guard<std::mutex>&) : path_(std::move(path)) { writing.insert(path_); }
  ~WritingMark() {
    std::lock_guard lock(writing_mutex);
    writing.erase(path_);
  }
  WritingMark(const WritingMark&) = delete;
  WritingMark& operator=(const WritingMark&) = delete;

 private:
  std::string path_;
};

// Empty text is not a number here, and signs are refused too, which from_chars would otherwise
// accept as a minus.
bool all_digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// No write takes this long: a temporary this old is a leftover even if its process id was reused.
constexpr auto leftover_age = std::chrono::hours(1);

// Removes ".<name>.<pid>.<n>.tmp" files that an interrupted write left beside the
// destination: their writer is gone (or they are older than any write), and they are not a
// write of this process in flight. They hold a whole workspace and the AI conversations.
void remove_stale_temporaries(const std::filesystem::path& directory, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".";
  const auto now = std::chrono::system_clock::now();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // The 4 is the length of ".tmp". Demanding a longer name than prefix and suffix together keeps
    // the subtraction below from wrapping and leaves at least one character between them.
    if (file.size() <= prefix.size() + 4 || !file.starts_with(prefix) || !file.ends_with(".tmp")) continue;
    // For the name "a.x", the file ".a.x.812.3.tmp" has 14 characters and a prefix of 5, so the
    // middle is the 5 characters "812.3": process id 812, counter 3.
    const std::string_view middle = std::string_view(file).substr(prefix.size(), file.size() - prefix.size() - 4);
    const auto dot = middle.find('.');
    // The part after the first dot must be digits alone, which spares the temporaries of a longer
    // name. For "a.x", the file ".a.x.9.812.3.tmp" leaves "9.812.3", and "812.3" is not a number.
    if (dot == std::string_view::npos || !all_digits(middle.substr(0, dot)) || !all_digits(middle.substr(dot + 1)))
      continue;
    const std::string path = it->path().string();
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is skipped rather than judged by the age
    // or type of its target.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    long long pid = 0;
    const auto pid_text = middle.substr(0, dot);
    const bool parsed = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid).ec == std::errc{};
    bool stale = false;
    // For this process's own id the set decides and age plays no part: an unmarked file is a
    // leftover of a finished write or of an earlier process that had the same id.
    if (parsed && pid == ::getpid()) {
      std::lock_guard lock(writing_mutex);
      stale = !writing.contains(path);
    } else {
      // Signal 0 delivers nothing and only asks whether the process exists. ESRCH means it is
      // gone; a refusal for lack of permission means it is alive. The range tests must come first,
      // since an id of 0 would address a process group and one too large for pid_t would change in
      // the cast.
      const bool owner_gone = !parsed || pid <= 0 || pid > std::numeric_limits<pid_t>::max() ||
                              (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
      stale = owner_gone || now - std::chrono::system_clock::from_time_t(st.st_mtime) > leftover_age;
    }
    // The result is ignored: a leftover that can't be removed stays for a later sweep and does not
    // stop the backup.
    if (stale) ::unlink(path.c_str());
  }
}

}  // namespace

// The sweep runs before the new temporary exists. The bytes then go to the temporary, and the
// destination is replaced only by the commit at the end, so a failure before that returns without
// having replaced it.
std::expected<void, StorageError> write_backup_file(const std::filesystem::path& destination, std::string_view bytes) {
  const std::string name = destination.filename().string();
  if (name.empty() || !valid_utf8(name)) return invalid();
  const std::filesystem::path directory = destination.parent_path();
  remove_stale_temporaries(directory, name);

  // Declared in this order so that file is destroyed before mark, and the path stays marked until
  // the replacement object is gone. Both sit outside the locked block because the mark's
  // destructor takes the same mutex.
  std::optional<WritingMark> mark;
  std::optional<kova::atomic_file::FileReplacement> file;
  {
    // Creating the temporary and marking it form one step under the lock. Between the two, a sweep
    // on another thread would find a file with this process's id and no mark, and would unlink it.
    std::lock_guard lock(writing_mutex);
    // Readable by the user only: a backup holds the workspace, the settings and the conversations.
    auto begun = kova::atomic_file::FileReplacement::begin(
        destination, {.mode = 0600, .prefix = "." + name + "." + std::to_string(::getpid()) + ".", .suffix = ".tmp"});
    if (!begun) return fail(StorageErrorKind::BackupIo);
    mark.emplace(begun->temporary_path().string(), lock);
    file.emplace(std::move(*begun));
  }
  if (!file->write(bytes)) return fail(StorageErrorKind::BackupIo);
  struct stat st {};
  // A destination that doesn't exist yet makes stat fail, and the write goes on. stat follows
  // links, so a link to a directory is refused just as the directory would be.
  if (::stat(destination.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(StorageErrorKind::BackupIo);
  if (!file->commit()) return fail(StorageErrorKind::BackupIo);
  return {};
}

std::expected<Instant, StorageError> restore_backup_contents(Store& store, const workspace::WorkspaceDocument& ws,
                                                             const kova::domain::ApplicationSettings& doc,
                                                             const std::vector<drawings::ChartDrawingSet>& sets,
                                                             const std::vector<ai::AiConversationRecord>& conversations) {
  // Validated here as well as in verify_backup_envelope, because this function can be called with
  // contents that did not come from an envelope.
  if (auto v = workspace::validate_workspace(ws); !v) return std::unexpected(v.error());
  if (auto v = settings::validate_settings(doc); !v) return std::unexpected(v.error());
  // One instant serves the workspace rows, the settings row and the return value, so the caller
  // gets the very time that was stored.
  const Instant restored_at = now();
  const std::string restored_text = time_text(restored_at);
  const std::string settings_json = kova::domain::serialize_application_settings(doc);
  auto done = store.with_connection([&](Connection& c) {
    // All four writes share one transaction: an error returned from any of them fails the whole
    // restore, so a new workspace is never left beside old settings or conversations.
    return c.transaction([&]() -> std::expected<void, StorageError> {
      if (auto r = workspace::write_workspace(c, ws, restored_text); !r) return r;
      if (auto r = drawings::restore_chart_drawings(c, sets); !r) return r;
      if (auto r = ai::restore_ai_conversations(c, conversations); !r) return r;
      // The settings live in a single row with id 1, so this inserts it into a store that has none
      // and overwrites it otherwise.
      auto r = c.execute(
          "INSERT INTO application_settings(singleton_id, settings_json, updated_at) VALUES (1, ?1, ?2) "
          "ON CONFLICT(singleton_id) DO UPDATE SET settings_json=excluded.settings_json, "
          "updated_at=excluded.updated_at",
          {settings_json, restored_text});
      if (!r) return std::unexpected(std::move(r.error()));
      return {};
    });
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return restored_at;
}

std::expected<BackupSummary, StorageError> export_backup(Store& store, std::string_view destination,
                                                         std::string_view application_version,
                                                         const workspace::WorkspaceDocument& ws,
                                                         const kova::domain::ApplicationSettings& doc) {
  // The arguments are checked before the store is read, so a bad path or version costs no queries.
  if (auto v = workspace::validate_workspace(ws); !v) return std::unexpected(v.error());
  if (auto v = settings::validate_settings(doc); !v) return std::unexpected(v.error());
  if (auto v = validate_backup_version_text(application_version); !v) return std::unexpected(v.error());
  auto path = validate_backup_path(destination);
  if (!path) return std::unexpected(std::move(path.error()));
  BackupEnvelope e;
  e.created_at = now();
  auto sets = drawings::all_drawing_sets(store);
  if (!sets) return std::unexpected(std::move(sets.error()));
  auto conversations = ai::all_conversations(store);
  if (!conversations) return std::unexpected(std::move(conversations.error()));
  e.format = std::string(format_name);
  e.format_version = format_version;
  e.application_version = std::string(application_version);
  e.payload = BackupPayload{ws, doc, std::move(*sets), std::move(*conversations)};
  // Must follow the assembly of the whole payload and precede the serialization below, which
  // copies this value into the file.
  e.payload_sha256 = payload_digest(e.payload);
  const std::string text = serialize_backup_envelope(e);
  // A file over the limit could never be restored: refused as invalid, and nothing is written.
  if (text.size() > max_file_bytes) return std::unexpected(StorageError::backup_too_large(text.size()));
  if (auto w = write_backup_file(*path, text); !w) return std::unexpected(w.error());
  return backup_payload_counts(e, text.size());
}

namespace {

struct SourceBytes {
  std::string bytes;
  std::uint64_t size = 0;  // the file's size as its descriptor reported it
};

// Opens the source once and works on that descriptor only: a path swapped for a device, a FIFO
// or a growing file between the check and the read can no longer feed the read. At most the
// limit plus one byte is read, so a file that grew is refused, never held whole.
std::expected<SourceBytes, StorageError> read_backup_source(const std::filesystem::path& path) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return fail(StorageErrorKind::BackupIo);
  // Not opened at all unless it looks like a regular file: opening a device can have effects.
  if (!S_ISREG(named.st_mode)) return invalid();
  // Non-blocking: a FIFO swapped in after the check must not hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(StorageErrorKind::BackupIo);
  // Closes the descriptor on every way out from here on, including the early error returns.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  // Type and size are taken again from the descriptor, since the path may have come to name
  // another file since the first stat. An empty file is refused here too.
  if (::fstat(fd, &opened) != 0) return fail(StorageErrorKind::BackupIo);
  if (!S_ISREG(opened.st_mode) || opened.st_size <= 0 ||
      static_cast<std::uint64_t>(opened.st_size) > max_file_bytes)
    return invalid();
  SourceBytes source;
  source.size = static_cast<std::uint64_t>(opened.st_size);
  // The spare byte reveals growth. For a reported size of 100 the buffer holds 101: a file that
  // grew to 150 yields 101 bytes and one cut to 80 yields 80, and neither equals 100.
  source.bytes.resize(source.size + 1);
  std::size_t got = 0;
  while (got < source.bytes.size()) {
    const ssize_t n = ::read(fd, source.bytes.data() + got, source.bytes.size() - got);
    // A read interrupted by a signal is simply repeated; got has not moved, so no data is lost or
    // doubled.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(StorageErrorKind::BackupIo);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file that grew (or shrank) while it was read is not the file that was checked.
  if (got != source.size) return invalid();
  source.bytes.resize(got);
  return source;
}

}  // namespace

// Path, bytes, structure, content and digest, and counts are settled in that order before the
// store is changed. The restore is the last step that can return an error.
std::expected<RestoredBackup, StorageError> import_backup(Store& store, std::string_view source) {
  auto path = validate_backup_path(source);
  if (!path) return std::unexpected(std::move(path.error()));
  auto read = read_backup_source(*path);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string& bytes = read->bytes;
  auto envelope = read_backup_envelope(bytes);
  if (!envelope) return invalid();
  if (auto v = verify_backup_envelope(*envelope); !v) return std::unexpected(v.error());
  // Counted before the restore, so that a count too large for the summary is refused while the
  // store is still untouched.
  auto summary = backup_payload_counts(*envelope, read->size);
  if (!summary) return std::unexpected(std::move(summary.error()));
  auto& p = envelope->payload;
  auto restored_at = restore_backup_contents(store, p.workspace, p.settings, p.chart_drawings, p.ai_conversations);
  if (!restored_at) return std::unexpected(std::move(restored_at.error()));
  // The restore took the payload by const reference, so workspace and settings are still whole and
  // can be moved out to the caller here.
  return RestoredBackup{*restored_at, std::move(*summary), std::move(p.workspace), std::move(p.settings)};
}

}  // namespace kova::storage::backup
