#include "kova/libpsl/library.hpp"

#include <memory>

#include "kova/dynlib/library.hpp"

namespace kova::libpsl {

std::expected<const Library*, std::string> open(const char* file) {
  auto opened = dynlib::Library::open(file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto lib = std::make_unique<Library>();
  opened->resolve("psl_builtin", lib->builtin);
  opened->resolve("psl_is_public_suffix", lib->is_public_suffix);
  opened->resolve("psl_latest", lib->latest);
  if (auto resolved = opened->finish(); !resolved) return std::unexpected(std::move(resolved.error()));
  return lib.release();  // kept for the rest of the process, as the library is
}

const std::expected<const Library*, std::string>& load() {
  // libpsl's ABI 5 soname, as the runtime package installs it.
  static const std::expected<const Library*, std::string> loaded = open("libpsl.so.5");
  return loaded;
}

}  // namespace kova::libpsl
