/*
 * Fills a table of gumbo's functions and data from a shared library opened at run time, and hands
 * out one process-wide result of doing so.
 */
#include "kova/libgumbo/library.hpp"

#include <memory>

#include "kova/dynlib/library.hpp"

namespace kova::libgumbo {

std::expected<const Library*, std::string> open(const char* file) {
  auto opened = dynlib::Library::open(file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto lib = std::make_unique<Library>();
  // A name that is not found is reported only by finish(), so one error can list several missing
  // entries.
  opened->resolve("gumbo_parse_with_options", lib->parse_with_options);
  opened->resolve("gumbo_destroy_output", lib->destroy_output);
  opened->resolve("gumbo_normalized_tagname", lib->normalized_tagname);
  opened->resolve("gumbo_tagn_enum", lib->tagn_enum);
  opened->resolve("gumbo_get_attribute", lib->get_attribute);
  opened->resolve("kGumboDefaultOptions", lib->default_options);
  opened->resolve("kGumboEmptyString", lib->empty_string);
  if (auto resolved = opened->finish(); !resolved) return std::unexpected(std::move(resolved.error()));
  return lib.release();  // kept for the rest of the process, as the library is
}

// The static is initialised once, even under concurrent first calls, and a failure is kept too:
// later calls do not try again.
const std::expected<const Library*, std::string>& load() {
  // gumbo's ABI 1 soname, as the runtime package installs it.
  static const std::expected<const Library*, std::string> loaded = open("libgumbo.so.1");
  return loaded;
}

std::string unavailable_text(const std::string& reason) { return "the HTML library could not be opened: " + reason; }

}  // namespace kova::libgumbo
