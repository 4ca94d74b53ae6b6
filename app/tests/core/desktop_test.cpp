// The desktop front end under a virtual X server and a German desktop locale: the window opens,
// the page's call of bootstrap reaches the backend, its answer is shown, a snapshot of the window
// is not blank, and numbers stay in the C locale.
#include <cairo.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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
  // The close went the graceful way: the page was told, the fallback finished, the window went.
  EXPECT_NE(log.find("event=frontend_shutdown_requested"), std::string::npos) << log;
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

}  // namespace
}  // namespace kova::app
