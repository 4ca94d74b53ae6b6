// The desktop front end under a virtual X server and a German desktop locale: the window opens,
// the page's call of bootstrap reaches the backend, its answer is shown, a snapshot of the window
// is not blank, numbers stay in the C locale, and the close takes the graceful road. Pages of the
// tests' own (KOVA_TEST_PAGE) then try the bridge as a hostile or a flooded page would.
#include <cairo.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/testkit/fake_server.hpp"
#include "python/python_fixtures.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

// Exit code, with standard output and error together in the file.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out) {
  std::map<std::string, std::string> vars;
  for (const auto& e : env) vars[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  auto outcome = test_support::run_to_exit(argv, vars, out.parent_path());
  std::ofstream(out) << outcome.out << outcome.err;
  return outcome.exit_code;
}

bool has_program(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

TEST(Desktop, PageCallsBootstrapAndShowsTheAnswer) {
  if (!has_program("xvfb-run") || !has_program("Xvfb")) GTEST_SKIP() << "no Xvfb installed";
  test_support::TempDir tmp_dir("kova-desktop");
  const fs::path tmp = tmp_dir.path();
  std::vector<std::string> base_env = {"HOME=" + tmp.string(), "PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + (tmp / "xdg").string(),
                                       "XDG_RUNTIME_DIR=" + tmp.string()};
  const std::string screen = "-screen 0 1600x1000x24";
  if (run({"xvfb-run", "-a", "-s", screen, "true"}, base_env, tmp / "probe-x.txt") != 0) {
    GTEST_SKIP() << "Xvfb cannot start here";
  }
  std::vector<std::string> env = base_env;
  env.push_back("KOVA_APP_ENV=test");
  env.push_back("KOVA_DATA_DIR=" + (tmp / "root").string());
  env.push_back("KOVA_SHELL=gtk");
  env.push_back("KOVA_GTK_PROBE=" + tmp.string());
  // A desktop language with a decimal comma: the window speaks it, numbers keep the point.
  env.push_back("LANG=de_DE.UTF-8");
  // Software rendering: a virtual X server has no GPU.
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
  int code = run({"timeout", "90", "xvfb-run", "-a", "-s", screen, test_support::kova_executable().string()}, env, tmp / "kova.txt");
  std::string log = read_file(tmp / "kova.txt");
  EXPECT_EQ(code, 0) << log;

  std::string page = read_file(tmp / "page.txt");
  EXPECT_NE(page.find("Kova Zirurur"), std::string::npos) << page << "\n" << log;
  EXPECT_NE(page.find("version 0.4.82"), std::string::npos) << page;
  EXPECT_NE(page.find("test"), std::string::npos) << page;
  EXPECT_NE(page.find("sqliteStorage"), std::string::npos) << page;
  // The close went the graceful way: the page was told, handed its state to prepare_shutdown,
  // which finished the application, and the window went without the fallback.
  EXPECT_NE(log.find("event=frontend_shutdown_requested"), std::string::npos) << log;
  EXPECT_NE(log.find("event=graceful_shutdown_completed"), std::string::npos) << log;
  EXPECT_EQ(log.find("event=shutdown_fallback_started"), std::string::npos) << log;
  EXPECT_NE(log.find("event=window_destroyed"), std::string::npos) << log;
  const std::string locale = read_file(tmp / "locale.txt");
  EXPECT_NE(locale.find("numeric=C\n"), std::string::npos) << locale;
  EXPECT_NE(locale.find("messages=de_DE.UTF-8\n"), std::string::npos) << locale << " (scripts/install-deps makes it)";

  // A blank page is one colour; the answer shown gives text in several.
  cairo_surface_t* img = cairo_image_surface_create_from_png((tmp / "snapshot.png").c_str());
  ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS) << "no snapshot";
  cairo_surface_flush(img);
  int w = cairo_image_surface_get_width(img), h = cairo_image_surface_get_height(img);
  int stride = cairo_image_surface_get_stride(img);
  const unsigned char* data = cairo_image_surface_get_data(img);
  EXPECT_GE(w, 960);
  EXPECT_GE(h, 640);
  std::set<std::uint32_t> colours;
  std::size_t not_background = 0;
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      std::uint32_t px = row[x] & 0xFFFFFF;
      if (colours.size() < 4096) colours.insert(px);
      if (px != 0x121212) ++not_background;
    }
  }
  cairo_surface_destroy(img);
  EXPECT_GT(colours.size(), 16u);
  EXPECT_GT(not_background, static_cast<std::size_t>(w) * h / 200);  // more than 0.5 % drawn
}

// A page of the test's own in place of the least page, in a window under Xvfb: it runs its
// script, puts its findings as JSON into #root and says it is ready; the probe then closes the
// window, which the page ends at once.
class TestPage {
 public:
  TestPage() {
    env_ = {"HOME=" + tmp().string(), "PATH=" + (tmp() / "bin").string() + ":/usr/bin:/bin",
            "XDG_DATA_HOME=" + (tmp() / "xdg").string(), "XDG_RUNTIME_DIR=" + tmp().string()};
    usable_ = has_program("xvfb-run") && has_program("Xvfb") &&
              run({"xvfb-run", "-a", "-s", kScreen, "true"}, env_, tmp() / "probe-x.txt") == 0;
    // The user's browser: a stand-in that notes the address it was given.
    fs::create_directories(tmp() / "bin");
    std::ofstream(tmp() / "bin" / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << (tmp() / "opened.txt").string() << "'\n";
    fs::permissions(tmp() / "bin" / "xdg-open", fs::perms::owner_all);
  }

  bool usable() const { return usable_; }
  const fs::path& tmp() const { return dir_.path(); }
  fs::path data_root() const { return tmp() / "root"; }

  struct Outcome {
    int code = -1;
    std::string log;
    std::string text;   // the page's #root
    json::Value found;  // what the page put there, read as JSON
  };

  // `script` runs as an async function body with `ipc` (the bridge) and `done(findings)`.
  Outcome run_page(const std::string& script, const std::string& app_env = "test") {
    const std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><pre id=\"root\"></pre><script>\n"
        "const ipc = window.__KOVA_IPC__;\n"
        "const done = (found) => { document.getElementById('root').textContent = JSON.stringify(found); "
        "document.body.dataset.ready = '1'; };\n"
        "const settle = (p) => p.then((ok) => ({ ok }), (error) => ({ error: typeof error === 'string' ? error : JSON.stringify(error) }));\n"
        "window.addEventListener('kova-shutdown-requested', () => ipc.invoke('plugin:window|destroy'));\n"
        "(async () => {\n" + script + "\n})().catch((e) => done({ failed: String(e && e.stack || e) }));\n"
        "</script></body></html>\n";
    std::ofstream(tmp() / "page.html") << html;
    std::vector<std::string> env = env_;
    for (const char* e : {"KOVA_SHELL=gtk", "WEBKIT_DISABLE_COMPOSITING_MODE=1", "LIBGL_ALWAYS_SOFTWARE=1"}) env.push_back(e);
    env.push_back("KOVA_APP_ENV=" + app_env);
    if (app_env == "test") env.push_back("KOVA_DATA_DIR=" + data_root().string());
    env.push_back("KOVA_GTK_PROBE=" + tmp().string());
    env.push_back("KOVA_TEST_PAGE=" + (tmp() / "page.html").string());
    Outcome out;
    fs::remove(tmp() / "page.txt");
    out.code = run({"timeout", "150", "xvfb-run", "-a", "-s", kScreen, test_support::kova_executable().string()}, env,
                   tmp() / "kova.txt");
    out.log = read_file(tmp() / "kova.txt");
    out.text = read_file(tmp() / "page.txt");
    auto found = json::parse(out.text);
    if (found) out.found = std::move(*found);
    return out;
  }

  std::string opened() const { return read_file(tmp() / "opened.txt"); }

 private:
  static constexpr const char* kScreen = "-screen 0 1600x1000x24";
  test_support::TempDir dir_{"kova-desktop-page"};
  std::vector<std::string> env_;
  bool usable_ = false;
};

std::string text_at(const json::Value& v, std::string_view key) {
  const json::Value* f = v.is_object() ? v.find(key) : nullptr;
  return f == nullptr ? std::string("<none>") : f->is_string() ? f->as_string() : json::to_string(*f);
}

// Outside the test environment a test page is never shown: the window shows the UI.
TEST(Desktop, ATestPageIsShownOnlyInTheTestEnvironment) {
  TestPage page;
  if (!page.usable()) GTEST_SKIP() << "no Xvfb here";
  auto outcome = page.run_page("done({ shown: 'the test page' });", "development");
  EXPECT_EQ(outcome.code, 0) << outcome.log;
  EXPECT_NE(outcome.log.find("event=test_page_ignored"), std::string::npos) << outcome.log;
  EXPECT_NE(outcome.text.find("Kova Zirurur"), std::string::npos) << outcome.text;
  EXPECT_EQ(outcome.text.find("the test page"), std::string::npos) << outcome.text;
}

// Calls that are not calls are answered with an error, a call too large never leaves the page,
// and neither the page's own scripts nor a frame of another origin reaches the message handler.
TEST(Desktop, EveryBridgeCallIsAnsweredAndNoFrameReachesTheHandler) {
  TestPage page;
  if (!page.usable()) GTEST_SKIP() << "no Xvfb here";
  testkit::FakeServer foreign;
  foreign.route("GET", "/frame.html",
                testkit::Reply::text("<!doctype html><script>parent.postMessage({webkit: typeof window.webkit, "
                                     "ipc: typeof window.__KOVA_IPC__}, '*');</script>",
                                     "text/html"));
  auto outcome = page.run_page(R"(
    const bad = await Promise.all([
      ipc.invoke(123), ipc.invoke(null), ipc.invoke(), ipc.invoke({ a: 1 }),
      ipc.invoke('get_health', { s: '\ud800' }),
    ].map(settle));
    const large = await settle(ipc.invoke('get_health', { s: 'x'.repeat(33 << 20) }));
    const health = await settle(ipc.invoke('get_health'));
    // An answer whose text holds a quote and a backslash reaches the page as it was written.
    const quoted = await settle(ipc.invoke("it's \\ here"));
    const frame = await new Promise((resolve) => {
      window.addEventListener('message', (e) => resolve(e.data), { once: true });
      const f = document.createElement('iframe');
      f.src = ')" + foreign.base_url() + R"(/frame.html';
      document.body.append(f);
    });
    done({ bad, large, quoted, healthOk: !!(health.ok && health.ok.subsystems), webkit: typeof window.webkit, frame });
  )");
  ASSERT_EQ(outcome.code, 0) << outcome.log;
  const json::Value& found = outcome.found;
  ASSERT_TRUE(found.is_object()) << outcome.log;
  const json::Value* bad = found.find("bad");
  ASSERT_TRUE(bad != nullptr && bad->is_array()) << json::to_string(found);
  ASSERT_EQ(bad->as_array().size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(text_at(bad->as_array()[i], "error"), R"(a call needs a "cmd" string)") << i;
  // Half a surrogate pair, as JSON.stringify escapes it: refused by the JSON reader, and answered.
  EXPECT_NE(text_at(bad->as_array()[4], "error").find("hex escape"), std::string::npos) << json::to_string(found);
  EXPECT_NE(text_at(*found.find("large"), "error").find("call too large"), std::string::npos) << json::to_string(found);
  EXPECT_EQ(text_at(found, "healthOk"), "true");
  EXPECT_EQ(text_at(*found.find("quoted"), "error"), "Command it's \\ here not allowed by ACL");
  EXPECT_EQ(text_at(found, "webkit"), "undefined");
  EXPECT_EQ(text_at(*found.find("frame"), "webkit"), "undefined") << json::to_string(found);
  EXPECT_EQ(text_at(*found.find("frame"), "ipc"), "undefined");
}

// A reload while a kernel writes to a channel and calls are in flight: the new document's calls,
// whose ids are the old one's again, get their own answers, and its channel of the old one's id
// hears nothing. The main window does not leave the application's origin: the address goes to
// the user's browser. Past the bound of channels a call is refused with a clear error.
TEST(Desktop, ANewDocumentTakesNothingMeantForTheOneBefore) {
  TestPage page;
  if (!page.usable()) GTEST_SKIP() << "no Xvfb here";
  test_support::install_test_runtime(page.data_root(), python_test::fixture("fake_pip.py"));
  testkit::FakeServer foreign;
  foreign.route("GET", "/away.html", testkit::Reply::text("<!doctype html><p>away</p>", "text/html"));
  const std::string away = foreign.base_url() + "/away.html";
  auto outcome = page.run_page(R"(
    const until = (test) => new Promise((resolve) => { const t = setInterval(() => { if (test()) { clearInterval(t); resolve(); } }, 20); });
    if (sessionStorage.getItem('phase') !== 'second') {
      sessionStorage.setItem('phase', 'second');
      const heard = [];
      const events = new ipc.Channel((m) => heard.push(m));
      await ipc.invoke('python_start_kernel', { widgetId: 'w1', events });
      await until(() => heard.some((m) => m.kind === 'status' && m.state === 'idle'));
      await ipc.invoke('python_execute', { widgetId: 'w1', request: { cellId: 'q1',
        code: 'import time\nfor i in range(100000):\n    print(i, flush=True)\n    time.sleep(0.002)\n' } });
      await until(() => heard.some((m) => m.kind === 'stream'));
      for (let i = 0; i < 200; ++i) ipc.invoke('get_health');
      location.reload();
      return;
    }
    const heard = [];
    const first = new ipc.Channel((m) => heard.push(m));
    const answers = await Promise.all(Array.from({ length: 200 }, () => settle(ipc.invoke('load_application_settings'))));
    const foreignAnswers = answers.filter((a) => !a.ok || a.ok.subsystems !== undefined).length;
    // Time for the old document's kernel output to come, were it to come here.
    for (let i = 0; i < 100; ++i) await ipc.invoke('get_health');
    location.href = ')" + away + R"(';
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const stayed = location.href.startsWith('kova://localhost/');
    const health = await settle(ipc.invoke('get_health'));
    // The bound of channels: each subscription keeps its channel until the window ends.
    let refused = null;
    for (let i = 0; i < 5000 && refused === null; ++i) {
      const r = await settle(ipc.invoke('subscribe_order_alerts', { onEvent: new ipc.Channel() }));
      if (r.error !== undefined) refused = { at: i, error: r.error };
    }
    done({ foreignAnswers, heard: heard.length, stayed, healthOk: !!health.ok, refused });
  )");
  ASSERT_EQ(outcome.code, 0) << outcome.log;
  const json::Value& found = outcome.found;
  ASSERT_TRUE(found.is_object()) << outcome.log;
  EXPECT_EQ(text_at(found, "foreignAnswers"), "0") << json::to_string(found);
  EXPECT_EQ(text_at(found, "heard"), "0");
  EXPECT_EQ(text_at(found, "stayed"), "true");
  EXPECT_EQ(text_at(found, "healthOk"), "true");
  EXPECT_EQ(page.opened(), away + "\n") << outcome.log;
  const json::Value* refused = found.find("refused");
  ASSERT_TRUE(refused != nullptr && refused->is_object()) << json::to_string(found);
  // The old document's kernel channel, which its kernel still writes to, no longer counts.
  EXPECT_EQ(text_at(*refused, "at"), "4096");
  EXPECT_EQ(text_at(*refused, "error"), "too many channels open in this window: the limit is 4096");
}

// The processes of kova's WebKit (their environment names this test's data root) still alive.
std::vector<pid_t> webkit_processes_of(const fs::path& data_root) {
  std::vector<pid_t> found;
  const std::string mark = "KOVA_DATA_DIR=" + data_root.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string comm = read_file(entry.path() / "comm");
    if (!comm.starts_with("WebKit")) continue;
    std::string environ = read_file(entry.path() / "environ");
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    if ((environ + "\n").find(mark + "\n") != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Kernels flooding a page that appends every text: each kernel's texts come complete and in
// order, an answer asked for mid-flood comes before the flood ends, and no process of kova's
// WebKit outlives it for long.
TEST(Desktop, AFloodOfKernelOutputLeavesAnswersPromptAndEveryTextInOrder) {
  TestPage page;
  if (!page.usable()) GTEST_SKIP() << "no Xvfb here";
  test_support::install_test_runtime(page.data_root(), python_test::fixture("fake_pip.py"));
  auto outcome = page.run_page(R"(
    const kernels = 3, lines = 40000;
    const out = document.createElement('div');
    document.body.append(out);
    const state = Array.from({ length: kernels }, () => ({ next: 0, wrong: 0, idle: false, finished: false }));
    let healthBeforeEnd = null;
    const channels = state.map((s, k) => new ipc.Channel((m) => {
      if (m.kind === 'status' && m.state === 'idle') s.idle = true;
      if (m.kind === 'finished') s.finished = true;
      if (m.kind !== 'stream') return;
      out.append(document.createTextNode(m.text));
      for (const line of m.text.split('\n')) {
        if (line === '') continue;
        if (line !== String(s.next)) s.wrong += 1;
        s.next = Number(line) + 1;
      }
      if (healthBeforeEnd === null && s.next > lines / 10) {
        healthBeforeEnd = 'asked';
        ipc.invoke('get_health').then(() => { healthBeforeEnd = state.every((t) => t.finished) ? 'after' : 'before'; });
      }
    }));
    const until = (test) => new Promise((resolve) => { const t = setInterval(() => { if (test()) { clearInterval(t); resolve(); } }, 20); });
    for (let k = 0; k < kernels; ++k) await ipc.invoke('python_start_kernel', { widgetId: 'k' + k, events: channels[k] });
    await until(() => state.every((s) => s.idle));
    for (let k = 0; k < kernels; ++k)
      await ipc.invoke('python_execute', { widgetId: 'k' + k, request: { cellId: 'c' + k,
        code: 'for i in range(' + lines + '):\n    print(i)\n' } });
    await until(() => state.every((s) => s.finished));
    await until(() => healthBeforeEnd !== 'asked');
    done({ state, healthBeforeEnd });
  )");
  ASSERT_EQ(outcome.code, 0) << outcome.log;
  const json::Value& found = outcome.found;
  ASSERT_TRUE(found.is_object()) << outcome.log;
  const json::Value* state = found.find("state");
  ASSERT_TRUE(state != nullptr && state->is_array()) << json::to_string(found);
  for (const auto& s : state->as_array()) {
    EXPECT_EQ(text_at(s, "next"), "40000") << json::to_string(found);
    EXPECT_EQ(text_at(s, "wrong"), "0");
  }
  EXPECT_EQ(text_at(found, "healthBeforeEnd"), "before");
  EXPECT_TRUE(testkit::wait_until([&] { return webkit_processes_of(page.data_root()).empty(); }, std::chrono::seconds(10)))
      << "WebKit processes left: " << webkit_processes_of(page.data_root()).size();
}

}  // namespace
}  // namespace kova::app
