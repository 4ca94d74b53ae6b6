// gumbo (the HTML parser), opened on first use rather than linked: a process that never reads a
// page or an item's HTML does not load it before main. For the components that parse HTML
// (their sources only; never a public header).
#pragma once

#include <gumbo.h>

#include <expected>
#include <string>

namespace kova::libgumbo {

// The gumbo entry points in use, resolved once, together; each function is the one of the same
// name with the "gumbo_" prefix, and the two data entries are gumbo's own constants.
struct Library {
  decltype(&::gumbo_parse_with_options) parse_with_options;
  decltype(&::gumbo_destroy_output) destroy_output;
  decltype(&::gumbo_normalized_tagname) normalized_tagname;
  decltype(&::gumbo_tagn_enum) tagn_enum;
  decltype(&::gumbo_get_attribute) get_attribute;
  const GumboOptions* default_options;   // kGumboDefaultOptions
  const GumboStringPiece* empty_string;  // kGumboEmptyString
};

// Opens gumbo and resolves every entry point the first time it is asked (thread-safe); the same
// answer afterwards. The error names the library or the missing entry points.
const std::expected<const Library*, std::string>& load();

// Opens a named library in its place: the loader's own failure paths under test.
std::expected<const Library*, std::string> open(const char* file);

// The text a command gives for a failed load: "the HTML library could not be opened: <reason>".
std::string unavailable_text(const std::string& reason);

}  // namespace kova::libgumbo
