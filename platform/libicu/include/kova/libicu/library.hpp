// ICU's common library (character properties, case mapping, converters, IDNA), opened on first
// use rather than linked: a process that reads no feed, page or non-ASCII name does not map it,
// nor its 30 MB of data, before main. For the components that use it (their sources only; never
// a public header). Only ICU's C headers are seen, and only for their types and constants: every
// call goes through the table, so nothing binds to the library at link time.
#pragma once

#ifndef U_SHOW_CPLUSPLUS_API
#define U_SHOW_CPLUSPLUS_API 0
#endif

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/uidna.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <expected>
#include <string>
#include <string_view>

namespace kova::libicu {

// The ICU entry points in use, resolved once, together; each is ICU's C function of the same
// name in camel case (has_binary_property is u_hasBinaryProperty, cnv_open ucnv_open, ...), of
// the version the headers are.
struct Library {
  decltype(&::u_hasBinaryProperty) has_binary_property;
  decltype(&::u_charType) char_type;
  decltype(&::u_strFromUTF8WithSub) str_from_utf8_with_sub;
  decltype(&::u_strToUTF8WithSub) str_to_utf8_with_sub;
  decltype(&::u_strToLower) str_to_lower;
  decltype(&::u_strToUpper) str_to_upper;
  decltype(&::ucnv_open) cnv_open;
  decltype(&::ucnv_close) cnv_close;
  decltype(&::ucnv_reset) cnv_reset;
  decltype(&::ucnv_setToUCallBack) cnv_set_to_u_call_back;
  decltype(&::ucnv_toUChars) cnv_to_uchars;
  decltype(&::ucnv_cbToUWriteUChars) cnv_cb_to_u_write_uchars;
  decltype(&::uidna_openUTS46) idna_open_uts46;
  decltype(&::uidna_nameToASCII_UTF8) idna_name_to_ascii_utf8;
};

// The soname of the common library of the headers' major version ("libicuuc.so.72").
extern const char* const kSoname;

// Opens ICU and resolves every entry point the first time it is asked (thread-safe); the same
// answer afterwards. The error names the library and the loader's reason, or the missing entry
// points.
const std::expected<const Library*, std::string>& load();

// The table for a command that needs it; the error is the command's to report as it stands:
// "the Unicode library could not be opened: " and the loader's reason.
std::expected<const Library*, std::string> needed();

// The table when it is open (or opens now); none when it cannot be, for the helpers below a
// command that has asked needed() first.
const Library* loaded() noexcept;

// Opens a named library in its place: the loader's own failure paths under test.
std::expected<const Library*, std::string> open(const char* file);

// Full case mapping of UTF-8 text under the root locale (one character may become several, as
// "ß" becomes "SS"); an invalid sequence reads as U+FFFD.
std::string to_lower(const Library& icu, std::string_view utf8);
std::string to_upper(const Library& icu, std::string_view utf8);

// UTF-8 text as UTF-16 (an invalid sequence as U+FFFD), and back (an unpaired surrogate as
// U+FFFD).
std::u16string to_utf16(const Library& icu, std::string_view utf8);
std::string to_utf8(const Library& icu, std::u16string_view utf16);

}  // namespace kova::libicu
