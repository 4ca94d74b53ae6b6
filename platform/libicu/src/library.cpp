#include "kova/libicu/library.hpp"

#include <cstdint>
#include <memory>

#include "kova/dynlib/library.hpp"

// ICU's C names carry the version of the headers ("u_strToLower_72"): the names looked up are
// made the same way, so that the table follows the ICU the headers come from.
#define KOVA_ICU_TEXT_(x) #x
#define KOVA_ICU_TEXT(x) KOVA_ICU_TEXT_(x)
#if U_DISABLE_RENAMING
#define KOVA_ICU_NAME(name) #name
#else
#define KOVA_ICU_NAME(name) #name KOVA_ICU_TEXT(U_ICU_VERSION_SUFFIX)
#endif

namespace kova::libicu {

const char* const kSoname = "libicuuc.so." KOVA_ICU_TEXT(U_ICU_VERSION_MAJOR_NUM);

std::expected<const Library*, std::string> open(const char* file) {
  auto opened = dynlib::Library::open(file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto lib = std::make_unique<Library>();
  opened->resolve(KOVA_ICU_NAME(u_hasBinaryProperty), lib->has_binary_property);
  opened->resolve(KOVA_ICU_NAME(u_charType), lib->char_type);
  opened->resolve(KOVA_ICU_NAME(u_strFromUTF8WithSub), lib->str_from_utf8_with_sub);
  opened->resolve(KOVA_ICU_NAME(u_strToUTF8WithSub), lib->str_to_utf8_with_sub);
  opened->resolve(KOVA_ICU_NAME(u_strToLower), lib->str_to_lower);
  opened->resolve(KOVA_ICU_NAME(u_strToUpper), lib->str_to_upper);
  opened->resolve(KOVA_ICU_NAME(ucnv_open), lib->cnv_open);
  opened->resolve(KOVA_ICU_NAME(ucnv_close), lib->cnv_close);
  opened->resolve(KOVA_ICU_NAME(ucnv_reset), lib->cnv_reset);
  opened->resolve(KOVA_ICU_NAME(ucnv_setToUCallBack), lib->cnv_set_to_u_call_back);
  opened->resolve(KOVA_ICU_NAME(ucnv_toUChars), lib->cnv_to_uchars);
  opened->resolve(KOVA_ICU_NAME(ucnv_cbToUWriteUChars), lib->cnv_cb_to_u_write_uchars);
  opened->resolve(KOVA_ICU_NAME(uidna_openUTS46), lib->idna_open_uts46);
  opened->resolve(KOVA_ICU_NAME(uidna_nameToASCII_UTF8), lib->idna_name_to_ascii_utf8);
  if (auto resolved = opened->finish(); !resolved) return std::unexpected(std::move(resolved.error()));
  return lib.release();  // kept for the rest of the process, as the library is
}

const std::expected<const Library*, std::string>& load() {
  static const std::expected<const Library*, std::string> loaded = open(kSoname);
  return loaded;
}

std::expected<const Library*, std::string> needed() {
  const auto& lib = load();
  if (!lib) return std::unexpected("the Unicode library could not be opened: " + lib.error());
  return *lib;
}

const Library* loaded() noexcept {
  const auto& lib = load();
  return lib ? *lib : nullptr;
}

std::u16string to_utf16(const Library& icu, std::string_view utf8) {
  // A UTF-8 text never has fewer bytes than its UTF-16 form has units, U+FFFD for a bad byte
  // included.
  std::u16string out(utf8.size(), u'\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  icu.str_from_utf8_with_sub(out.data(), static_cast<std::int32_t>(out.size()), &length, utf8.data(),
                             static_cast<std::int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status) || length < 0) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string to_utf8(const Library& icu, std::u16string_view utf16) {
  // At most three bytes for each unit: a pair of surrogates is four for two.
  std::string out(utf16.size() * 3, '\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  icu.str_to_utf8_with_sub(out.data(), static_cast<std::int32_t>(out.size()), &length, utf16.data(),
                           static_cast<std::int32_t>(utf16.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status) || length < 0) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

namespace {

using CaseMapping = decltype(&::u_strToLower);

std::string mapped(const Library& icu, CaseMapping map, std::string_view utf8) {
  const std::u16string wide = to_utf16(icu, utf8);
  if (wide.empty()) return {};
  // The same length mostly; a mapping that grows is measured and done again.
  std::u16string out(wide.size() + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = map(out.data(), static_cast<std::int32_t>(out.size()), wide.data(),
                            static_cast<std::int32_t>(wide.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
    out.assign(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    length = map(out.data(), static_cast<std::int32_t>(out.size()), wide.data(), static_cast<std::int32_t>(wide.size()),
                 "", &status);
  }
  if (U_FAILURE(status) || length < 0) return {};
  out.resize(static_cast<std::size_t>(length));
  return to_utf8(icu, out);
}

}  // namespace

std::string to_lower(const Library& icu, std::string_view utf8) { return mapped(icu, icu.str_to_lower, utf8); }
std::string to_upper(const Library& icu, std::string_view utf8) { return mapped(icu, icu.str_to_upper, utf8); }

}  // namespace kova::libicu
