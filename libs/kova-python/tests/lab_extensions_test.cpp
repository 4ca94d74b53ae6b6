// The runtime's JupyterLab extensions: listed from package.json, files served only from inside.
#include <gtest/gtest.h>

#include "kova/python/runtime.hpp"
#include "runtime_fixture.hpp"

namespace kova::python::runtime {
namespace {

using test::Scratch;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string package_json(std::string_view load) {
  return R"({"name":"x","jupyterlab":{"_build":{"load":)" + std::string(load) + "}}}";
}

TEST(LabExtensions, ListedByFolderNameWithTheirLoadEntries) {
  Scratch s;
  const fs::path home = s.dir / "home";
  const fs::path ext = home / "share/jupyter/labextensions";
  EXPECT_TRUE(lab_extensions(home).empty());
  write(ext / "ipywidgets_ext/package.json", package_json(R"("static/remoteEntry.abc.js")"));
  write(ext / "b-ext/package.json", package_json(R"("/static/a.js")"));
  write(ext / "@scoped/inner/package.json", package_json(R"("static/x.js")"));
  write(ext / "numeric/package.json", package_json("5"));
  write(ext / "climber/package.json", package_json(R"("../x.js")"));
  write(ext / "broken/package.json", "{not json");
  write(ext / "nofile/readme", "x");
  write(ext / "a-file", "x");
  auto list = lab_extensions(home);
  EXPECT_EQ(list, (std::map<std::string, std::string>{{"b-ext", "/static/a.js"},
                                                       {"ipywidgets_ext", "static/remoteEntry.abc.js"}}));
}

TEST(LabExtensions, FilesAreServedFromInsideOnly) {
  Scratch s;
  const fs::path home = s.dir / "home";
  const fs::path ext = home / "share/jupyter/labextensions";
  write(ext / "myext/static/a.js", "console.log(1)");
  write(s.dir / "secret.txt", "secret");
  fs::create_directory_symlink(s.dir, ext / "myext/out");
  EXPECT_EQ(lab_extension_file(home, "myext/static/a.js"), "console.log(1)");
  EXPECT_EQ(lab_extension_file(home, "//myext/static/a.js"), "console.log(1)");
  EXPECT_FALSE(lab_extension_file(home, "myext/../../../etc/passwd"));
  EXPECT_FALSE(lab_extension_file(home, ""));
  EXPECT_FALSE(lab_extension_file(home, "myext/out/secret.txt"));
  EXPECT_FALSE(lab_extension_file(home, "myext/static"));
  EXPECT_FALSE(lab_extension_file(s.dir / "none", "myext/static/a.js"));
  EXPECT_EQ(extension_relative_path("/a/./b"), "a/./b");
  EXPECT_FALSE(extension_relative_path("./a"));
  EXPECT_FALSE(extension_relative_path("///"));
}

}  // namespace
}  // namespace kova::python::runtime
