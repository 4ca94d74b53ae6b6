// Charset decoding of feed documents: windows-1252 by its table, other charsets through ICU's
// converters with U+FFFD for what they cannot map.
#include "feed_charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>
#include <optional>

#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::news::detail {

namespace {

// 0x80 to 0x9F of windows-1252; the five it leaves undefined stand for themselves, as browsers
// decode them.
constexpr std::array<char16_t, 32> kWindows1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// What the label names, browsers' way: Latin-1 and ASCII labels are windows-1252, which
// differs from them only where they leave bytes undefined or unused.
enum class Road : unsigned char { Utf8, Windows1252, Wide, Converter };

Road road_of(std::string_view label) {
  static constexpr std::array<std::string_view, 3> kUtf8{"utf-8", "utf8", "unicode-1-1-utf-8"};
  static constexpr std::array<std::string_view, 17> kWindows1252{
      "windows-1252", "cp1252",   "x-cp1252",    "iso-8859-1", "iso8859-1",       "iso88591",
      "iso_8859-1",   "iso_8859-1:1987", "iso-ir-100", "latin1",  "l1",     "csisolatin1",
      "cp819",        "ibm819",   "us-ascii",    "ascii",      "ansi_x3.4-1968"};
  if (label.empty()) return Road::Utf8;
  for (auto l : kUtf8) {
    if (label == l) return Road::Utf8;
  }
  for (auto l : kWindows1252) {
    if (label == l) return Road::Windows1252;
  }
  if (label.starts_with("utf-16") || label.starts_with("utf-32") || label.starts_with("ucs-") ||
      label == "unicode" || label.starts_with("iso-10646")) {
    return Road::Wide;
  }
  return Road::Converter;
}

std::string windows_1252_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      text::append_utf8(out, windows_1252_char(b));
    }
  }
  return out;
}

// A byte sequence the charset does not define, or a character it cannot map, reads as U+FFFD.
void to_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                    UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close or clone: nothing to write
  *status = U_ZERO_ERROR;
  static constexpr UChar kReplacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

struct CloseConverter {
  void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};

// None when ICU knows no such charset.
std::optional<std::string> convert(std::string_view bytes, const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, CloseConverter> converter(ucnv_open(charset.c_str(), &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;
  ucnv_setToUCallBack(converter.get(), to_replacement, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString wide(bytes.data(), static_cast<std::int32_t>(bytes.size()), converter.get(), status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  wide.toUTF8String(out);
  // Unpaired surrogates of a UTF-16 text come out as U+FFFD already; this keeps the promise
  // whatever a converter lets through.
  if (!text::is_valid_utf8(out)) out = text::to_valid_utf8(out);
  return out;
}

// The encoding named by the XML declaration at the start of the bytes.
std::string declared_encoding(std::string_view bytes) {
  const std::string_view head = text::trim_start(bytes.substr(0, 512));
  if (!head.starts_with("<?xml")) return {};
  const std::string_view decl = head.substr(0, head.find("?>"));
  const auto at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  const std::size_t i = decl.find_first_of("\"'", at);
  if (i == std::string_view::npos) return {};
  const std::size_t end = decl.find(decl[i], i + 1);
  if (end == std::string_view::npos) return {};
  return std::string(decl.substr(i + 1, end - i - 1));
}

struct Mark {
  const char* charset;
  std::size_t length;
};

// A byte-order mark, or the first bytes of "<?" in a wide form without one.
std::optional<Mark> wide_form(std::string_view b) {
  auto starts = [&](std::string_view p) { return b.starts_with(p); };
  using namespace std::string_view_literals;
  if (starts("\xEF\xBB\xBF"sv)) return Mark{"UTF-8", 3};
  if (starts("\xFF\xFE\0\0"sv)) return Mark{"UTF-32LE", 4};
  if (starts("\0\0\xFE\xFF"sv)) return Mark{"UTF-32BE", 4};
  if (starts("\xFF\xFE"sv)) return Mark{"UTF-16LE", 2};
  if (starts("\xFE\xFF"sv)) return Mark{"UTF-16BE", 2};
  if (starts("\0\0\0<"sv)) return Mark{"UTF-32BE", 0};
  if (starts("<\0\0\0"sv)) return Mark{"UTF-32LE", 0};
  if (starts("\0<"sv)) return Mark{"UTF-16BE", 0};
  if (starts("<\0"sv)) return Mark{"UTF-16LE", 0};
  return std::nullopt;
}

}  // namespace

char32_t windows_1252_char(unsigned char b) noexcept {
  if (b >= 0x80 && b <= 0x9F) return kWindows1252High[b - 0x80];
  return b;
}

std::string feed_to_utf8(std::string_view bytes, std::string_view http_charset) {
  if (const auto mark = wide_form(bytes)) {
    const std::string_view rest = bytes.substr(mark->length);
    if (std::string_view(mark->charset) == "UTF-8") return text::to_valid_utf8(rest);
    if (auto utf8 = convert(rest, mark->charset)) return std::move(*utf8);
    return text::to_valid_utf8(rest);
  }
  std::string label = text::to_ascii_lower(text::trim(http_charset));
  if (label.empty()) label = text::to_ascii_lower(text::trim(declared_encoding(bytes)));
  switch (road_of(label)) {
    case Road::Utf8:
    case Road::Wide:  // the bytes are not wide (no mark, "<" in one byte): a wrong label
      break;
    case Road::Windows1252: return windows_1252_to_utf8(bytes);
    case Road::Converter:
      if (auto utf8 = convert(bytes, label)) return std::move(*utf8);
      break;  // a charset nobody knows: read as UTF-8
  }
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  return text::to_valid_utf8(bytes);
}

}  // namespace kova::provider::news::detail
