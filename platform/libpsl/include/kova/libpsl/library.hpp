// libpsl (the public suffix list), opened on first use rather than linked: a process that never
// keeps a page's cookies does not load it, nor the Unicode libraries behind it, before main. For
// the components that ask the list (their sources only; never a public header).
#pragma once

#include <libpsl.h>

#include <expected>
#include <string>

namespace kova::libpsl {

// The libpsl entry points in use, resolved once, together; each is the function of the same
// name with the "psl_" prefix.
struct Library {
  decltype(&::psl_builtin) builtin;
  decltype(&::psl_is_public_suffix) is_public_suffix;
  decltype(&::psl_latest) latest;
};

// Opens libpsl and resolves every entry point the first time it is asked (thread-safe); the same
// answer afterwards. The error names the library or the missing entry points.
const std::expected<const Library*, std::string>& load();

// Opens a named library in its place: the loader's own failure paths under test.
std::expected<const Library*, std::string> open(const char* file);

}  // namespace kova::libpsl
