// Package specs, the protected packages, pip's list, and pip run as a contained child.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/read.hpp"
#include "kova/python/runtime.hpp"
#include "kova/text/utf8.hpp"

namespace kova::python::runtime {

namespace {

// Plain ranges and not std::isalnum, which depends on the locale and is undefined for negative
// char values such as the bytes of UTF-8 text.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_operator(char c) { return c == '!' || c == '<' || c == '=' || c == '>' || c == '~'; }
bool is_name_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }
// '!' is an operator character too. The operator loop in check_package_spec runs first, so a '!'
// counts as part of the version only after another version character, as in "a==1!2".
bool is_version_char(char c) {
  return is_ascii_alnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '.';
}

}  // namespace

// Accepts a name, or a name followed by one or two operator characters and a version. Spaces
// inside, commas, brackets, slashes and '@' fit none of the sets, so extras, lists of constraints
// and addresses are refused. The result is a view into the caller's text, trimmed, and lives no
// longer than that text.
std::optional<std::string_view> check_package_spec(std::string_view spec) {
  const std::string_view s = text::trim(spec);
  if (s.empty() || s.size() > 128) return std::nullopt;
  // The first character must be a letter or digit, so a spec beginning with '-' cannot reach pip
  // as an option.
  if (!is_ascii_alnum(s[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && is_name_char(s[i])) ++i;
  if (i == s.size()) return s;
  if (!is_operator(s[i])) return std::nullopt;
  // For "numpy>=1.2" the name ends at index 5, two operators move i to 7, and "1.2" is checked as
  // the version. "a===1" has three operators and is refused, and "numpy>=" is refused because
  // nothing follows them.
  std::size_t ops = 0;
  while (i < s.size() && is_operator(s[i])) {
    ++i;
    ++ops;
  }
  if (ops > 2 || i == s.size()) return std::nullopt;
  for (; i < s.size(); ++i)
    if (!is_version_char(s[i])) return std::nullopt;
  return s;
}

// Expects what check_package_spec accepted, where the first operator character ends the name:
// "numpy>=0" gives "numpy", and a spec without an operator comes back whole.
std::string_view spec_name(std::string_view checked_spec) {
  std::size_t i = 0;
  while (i < checked_spec.size() && !is_operator(checked_spec[i])) ++i;
  return checked_spec.substr(0, i);
}

// Compares the whole name after folding case and '_' to '-': "NumPy" is protected, "numpy-x" is
// not. A spec with a version would match nothing, so it must go through spec_name first.
bool is_protected_package(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kProtected{"pip", "setuptools", "wheel", "numpy", "pandas",
                                                              "matplotlib"};
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return std::find(kProtected.begin(), kProtected.end(), folded) != kProtected.end();
}

namespace {

// One element of the array that pip prints with --format=json.
struct PipRow {
  std::string name;
  std::string version;
};

const json::Record<PipRow>& json_record(std::type_identity<PipRow>) {
  using json::field;
  static const json::Record<PipRow> r{"Row", {field<&PipRow::name>("name"), field<&PipRow::version>("version")}};
  return r;
}

}  // namespace

// The packages come back sorted by name without regard to ASCII case: "Zlib", "attrs", "Babel"
// become "attrs", "Babel", "Zlib". One row that cannot be read fails the whole list.
std::expected<std::vector<PythonPackage>, json::Error> read_pip_list(std::string_view text) {
  auto rows = json::read_text<std::vector<PipRow>>(text);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::pair<std::string, PythonPackage>> keyed;
  keyed.reserve(rows->size());
  for (auto& row : *rows) {
    // The key is a copy, because the name itself is moved into the package below and must keep its
    // spelling.
    std::string key = row.name;
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Must be asked before the next statement moves row.name away.
    const bool shipped = is_protected_package(row.name);
    keyed.emplace_back(std::move(key), PythonPackage{std::move(row.name), std::move(row.version), shipped});
  }
  // Stable, so names that differ only in case keep the order pip gave them.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PythonPackage> out;
  out.reserve(keyed.size());
  for (auto& [k, p] : keyed) out.push_back(std::move(p));
  return out;
}

// Walks the lines from the last to the first and returns the first that is not blank, since pip's
// closing line is the one that tells the failure. "Looking\nERROR: x\r\n\n" gives "ERROR: x".
// Spaces around the line are kept; only the CR goes.
std::string pip_failure_message(std::string_view err) {
  // Lines split at LF; a CR just before it goes with it; a final LF opens no further line.
  if (err.ends_with('\n')) err.remove_suffix(1);
  while (true) {
    const auto nl = err.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? err : err.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::trim(line).empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    err = err.substr(0, nl);
  }
  return "pip failed with no output";
}

namespace {

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // A first guess only: a single bad byte becomes the three bytes of U+FFFD, so the text can
  // outgrow its input.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_char(bytes, pos);
    // next_char moves pos past what it read. A U+FFFD that was not spelled out in the input stands
    // for bytes that could not be decoded.
    if (c == 0xFFFD && bytes.substr(start, pos - start) != "\xEF\xBF\xBD") {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

// `failure` is set when polling itself failed; out and err then hold only what had been read by
// that time.
struct Collected {
  std::string out, err;
  std::optional<std::string> failure;
};

// Reads both pipes to their ends (blocking; runs on the blocking pool).
Collected drain(int out_fd, int err_fd) {
  Collected c;
  // Both pipes are polled together: reading one to its end first could leave the child blocked on
  // the other once that is full.
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::string buffer(64 * 1024, '\0');
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      c.failure = io_text(std::error_code(errno, std::system_category()));
      break;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      // Any event counts, not only POLLIN: a hang-up without data must lead to the read that
      // returns 0 and retires the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        // poll ignores negative descriptors, so -1 retires this pipe while the other is still
        // read. The descriptor is not closed here; its owner is in run_child.
        fds[i].fd = -1;
        continue;
      }
      (i == 0 ? c.out : c.err).append(buffer.data(), static_cast<std::size_t>(got));
    }
  }
  return c;
}

async::Task<Collected> drain_task(int out_fd, int err_fd) {
  co_return co_await async::run_blocking([out_fd, err_fd] { return drain(out_fd, err_fd); });
}

}  // namespace

// Runs the command to its end and returns its status and both outputs as valid UTF-8. An exit with
// a failure status is still an outcome, which the caller has to check; an error means the child
// could not be started or read, or was cancelled.
async::Task<std::expected<ChildOutcome, RuntimeError>> run_child(process::Command command,
                                                                 async::CancellationToken token,
                                                                 process::GroupTracker* tracker) {
  if (token.is_cancelled()) co_return std::unexpected(RuntimeError::cancelled());
  // Whatever the caller set for the two outputs is replaced, since the draining below needs both
  // pipes.
  command.out = process::Stdio::Pipe;
  command.err = process::Stdio::Pipe;
  auto child = process::spawn(command, tracker);
  if (!child) co_return std::unexpected(RuntimeError::unpack(child.error().text()));
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  // The draining starts before the wait: a child whose output fills a pipe would block and never
  // exit. The task gets bare descriptors, so `out` and `err` must stay alive in this frame until
  // it is joined.
  auto drained = async::spawn(drain_task(out.get(), err.get()));
  bool cancelled = false;
  for (;;) {
    // Asked before try_wait, so a run that ended just as it was cancelled is reported as
    // cancelled.
    if (token.is_cancelled()) {
      cancelled = true;
      break;
    }
    if (child->try_wait()) break;
    // Sleeps for 20 ms, or less when the token is cancelled, so cancelling does not wait out the
    // interval.
    auto slept = co_await token.run_until_cancelled(async::sleep_for(std::chrono::milliseconds(20)));
    (void)slept;
  }
  if (cancelled) {
    // Nothing of the run may go on writing once the caller hears it was cancelled.
    child->kill();
  }
  // The drain ends when both pipes reach their ends, which needs every process holding a write end
  // to have closed it. It is joined on the cancelled path too, since it is still using the
  // descriptors.
  auto collected = co_await drained.join();
  if (cancelled) co_return std::unexpected(RuntimeError::cancelled());
  if (!collected) co_return std::unexpected(RuntimeError::unpack(std::string(collected.error().text())));
  if (collected->failure) co_return std::unexpected(RuntimeError::unpack(*collected->failure));
  ChildOutcome outcome;
  // Without a cancel the loop is left only when try_wait had a status, so the dereference relies
  // on it giving that status again.
  outcome.status = *child->try_wait();
  outcome.out = lossy_utf8(collected->out);
  outcome.err = lossy_utf8(collected->err);
  co_return outcome;
}

// Takes the interpreter itself and does not ask for the runtime's status; pip_install does that
// first.
async::Task<std::expected<std::string, RuntimeError>> pip_install_packages(fs::path interpreter,
                                                                           std::vector<std::string> specs,
                                                                           async::CancellationToken token,
                                                                           process::GroupTracker* tracker) {
  process::Command command;
  command.program = std::move(interpreter);
  // --no-input keeps pip from asking questions that nobody would answer.
  command.args = {"-m", "pip", "install", "--no-input", "--disable-pip-version-check"};
  command.args.insert(command.args.end(), specs.begin(), specs.end());
  auto outcome = co_await run_child(std::move(command), token, tracker);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (outcome->status.success()) co_return std::move(outcome->out);
  // pip's errors run over many lines, so only the last line with text is passed on.
  co_return std::unexpected(RuntimeError::unpack(pip_failure_message(outcome->err)));
}

// The arguments are taken by value: a coroutine's frame keeps its own copies across suspensions,
// where a reference could outlive what it refers to.
async::Task<std::expected<std::string, RuntimeError>> pip_install(fs::path data_root, std::vector<std::string> specs,
                                                                  async::CancellationToken token,
                                                                  process::GroupTracker* tracker) {
  auto status = installed_runtime(data_root);
  // Points into `status`, which must therefore stay alive as long as `ready` is used.
  const auto* ready = std::get_if<Ready>(&status);
  if (!ready) co_return std::unexpected(RuntimeError::unpack("no runtime is installed to install into"));
  co_return co_await pip_install_packages(ready->interpreter, std::move(specs), std::move(token), tracker);
}

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace

async::Task<std::expected<std::vector<PythonPackage>, RuntimeError>> pip_list(fs::path data_root,
                                                                              async::CancellationToken token,
                                                                              process::GroupTracker* tracker) {
  auto status = installed_runtime(data_root);
  const auto* ready = std::get_if<Ready>(&status);
  if (!ready) co_return std::unexpected(RuntimeError::unpack("no runtime is installed"));
  process::Command command;
  command.program = ready->interpreter;
  command.args = {"-m", "pip", "list", "--format=json", "--disable-pip-version-check"};
  // Only stdout is parsed below, so notices that pip writes to stderr cannot spoil the JSON.
  auto outcome = co_await run_child(std::move(command), std::move(token), tracker);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (!outcome->status.success()) co_return std::unexpected(RuntimeError::unpack(trimmed(outcome->err)));
  auto list = read_pip_list(outcome->out);
  if (!list) co_return std::unexpected(RuntimeError::unpack(list.error().text()));
  co_return std::move(*list);
}

async::Task<std::expected<std::string, RuntimeError>> pip_uninstall(fs::path data_root, std::string name,
                                                                    async::CancellationToken token,
                                                                    process::GroupTracker* tracker) {
  // The name passes the same check as a spec to install, so it cannot begin with '-' and be taken
  // as an option. `checked` is a view into `name`, which this frame holds to the end.
  auto checked = check_package_spec(name);
  if (!checked) co_return std::unexpected(RuntimeError::unpack(name + " is not a package name"));
  // The guard looks at the name part, so "numpy>=0" is refused like "numpy".
  if (is_protected_package(spec_name(*checked))) {
    co_return std::unexpected(RuntimeError::unpack(
        std::string(*checked) + " came with the runtime and VUV needs it. Reset the runtime to start over."));
  }
  auto status = installed_runtime(data_root);
  const auto* ready = std::get_if<Ready>(&status);
  if (!ready) co_return std::unexpected(RuntimeError::unpack("no runtime is installed"));
  process::Command command;
  command.program = ready->interpreter;
  // Without --yes pip asks for confirmation before it removes anything.
  command.args = {"-m", "pip", "uninstall", "--yes", "--disable-pip-version-check", std::string(*checked)};
  auto outcome = co_await run_child(std::move(command), std::move(token), tracker);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (!outcome->status.success()) co_return std::unexpected(RuntimeError::unpack(trimmed(outcome->err)));
  co_return trimmed(outcome->out);
}

}  // namespace kova::python::runtime
