// Charset decoding of feeds and pages as the Encoding Standard reads them: a label names an
// encoding by the standard's table; the multi-byte encodings have decoders of their own
// (feed_decoders), the single-byte ones a table of their upper bytes taken from the ICU converter
// with their mapping, and UTF-16 ICU's converter; U+FFFD for what an encoding does not define.
// A feed finds its encoding as XML does, a page as the HTML standard's sniffing does.
#include "charset.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "feed_decoders.hpp"
#include "kova/libicu/library.hpp"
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

// The encodings of the Encoding Standard, in its order.
enum class Encoding : unsigned char {
  Utf8, Ibm866, Iso8859_2, Iso8859_3, Iso8859_4, Iso8859_5, Iso8859_6, Iso8859_7, Iso8859_8, Iso8859_8I,
  Iso8859_10, Iso8859_13, Iso8859_14, Iso8859_15, Iso8859_16, Koi8R, Koi8U, Macintosh, Windows874, Windows1250,
  Windows1251, Windows1252, Windows1253, Windows1254, Windows1255, Windows1256, Windows1257, Windows1258,
  XMacCyrillic, Gbk, Gb18030, Big5, EucJp, Iso2022Jp, ShiftJis, EucKr, Replacement, Utf16Be, Utf16Le,
  XUserDefined,
};
constexpr std::size_t kEncodings = static_cast<std::size_t>(Encoding::XUserDefined) + 1;

// Their names in the standard, in its order.
constexpr std::array<std::string_view, kEncodings> kNames{
    "UTF-8",          "IBM866",       "ISO-8859-2",   "ISO-8859-3",  "ISO-8859-4",     "ISO-8859-5",
    "ISO-8859-6",     "ISO-8859-7",   "ISO-8859-8",   "ISO-8859-8-I", "ISO-8859-10",   "ISO-8859-13",
    "ISO-8859-14",    "ISO-8859-15",  "ISO-8859-16",  "KOI8-R",      "KOI8-U",         "macintosh",
    "windows-874",    "windows-1250", "windows-1251", "windows-1252", "windows-1253",  "windows-1254",
    "windows-1255",   "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic", "GBK",
    "gb18030",        "Big5",         "EUC-JP",       "ISO-2022-JP", "Shift_JIS",      "EUC-KR",
    "replacement",    "UTF-16BE",     "UTF-16LE",     "x-user-defined"};

struct Label {
  std::string_view label;
  Encoding encoding;
};

constexpr Label kLabels[] = {
#include "../data/encoding_labels.inc"
};
static_assert(std::size(kLabels) == 228);

// How an encoding is decoded. Single-byte encodings read a table of their 128 upper bytes, made
// once from the ICU converter that has the standard's mapping (with the bytes where it still
// differs set right); multi-byte ones have their own decoders.
enum class Way : unsigned char { Utf8, SingleByte, MultiByte, Utf16, XUserDefined, Replacement };

struct Decoding {
  Way way;
  const char* converter = nullptr;  // ICU's name of the converter with the standard's mapping
  MultiByte multi_byte = MultiByte::Gb18030;
};

constexpr std::array<Decoding, kEncodings> kDecodings{{
    {Way::Utf8, nullptr},
    {Way::SingleByte, "ibm-866_P100-1995"},
    {Way::SingleByte, "ibm-912_P100-1995"},
    {Way::SingleByte, "ibm-913_P100-2000"},
    {Way::SingleByte, "ibm-914_P100-1995"},
    {Way::SingleByte, "ibm-915_P100-1995"},
    {Way::SingleByte, "ibm-1089_P100-1995"},
    {Way::SingleByte, "ibm-9005_X110-2007"},  // with the euro, the drachma and the ypogegrammeni
    {Way::SingleByte, "ibm-5012_P100-1999"},
    {Way::SingleByte, "ibm-5012_P100-1999"},  // the same bytes as ISO-8859-8, in logical order
    {Way::SingleByte, "iso-8859_10-1998"},
    {Way::SingleByte, "ibm-921_P100-1995"},
    {Way::SingleByte, "iso-8859_14-1998"},
    {Way::SingleByte, "ibm-923_P100-1998"},
    {Way::SingleByte, nullptr},  // ICU has no ISO-8859-16: its own table
    {Way::SingleByte, "ibm-878_P100-1996"},
    {Way::SingleByte, "ibm-1168_P100-2002"},
    {Way::SingleByte, "macos-0_2-10.2"},
    {Way::SingleByte, "windows-874-2000"},
    {Way::SingleByte, "ibm-5346_P100-1998"},
    {Way::SingleByte, "ibm-5347_P100-1998"},
    {Way::SingleByte, nullptr},  // windows-1252: its own table
    {Way::SingleByte, "ibm-5349_P100-1998"},
    {Way::SingleByte, "ibm-5350_P100-1998"},
    {Way::SingleByte, "ibm-9447_P100-2002"},
    {Way::SingleByte, "ibm-9448_X100-2005"},
    {Way::SingleByte, "ibm-9449_P100-2002"},
    {Way::SingleByte, "ibm-5354_P100-1998"},
    {Way::SingleByte, "macos-7_3-10.2"},
    {Way::MultiByte, nullptr, MultiByte::Gb18030},  // GBK is decoded as gb18030, which it is a part of
    {Way::MultiByte, nullptr, MultiByte::Gb18030},
    {Way::MultiByte, nullptr, MultiByte::Big5},
    {Way::MultiByte, nullptr, MultiByte::EucJp},
    {Way::MultiByte, nullptr, MultiByte::Iso2022Jp},
    {Way::MultiByte, nullptr, MultiByte::ShiftJis},
    {Way::MultiByte, nullptr, MultiByte::EucKr},
    {Way::Replacement, nullptr},
    {Way::Utf16, "UTF-16BE"},
    {Way::Utf16, "UTF-16LE"},
    {Way::XUserDefined, nullptr},
}};

// Bytes where the chosen converter does not give the standard's character (U+FFFD: the standard
// defines none there).
struct ByteFix {
  Encoding encoding;
  unsigned char byte;
  char32_t c;
};
constexpr ByteFix kByteFixes[] = {
    {Encoding::Koi8U, 0xAE, 0x045E}, {Encoding::Koi8U, 0xBE, 0x040E},
    {Encoding::Windows874, 0xDB, 0xFFFD}, {Encoding::Windows874, 0xDC, 0xFFFD},
    {Encoding::Windows874, 0xDD, 0xFFFD}, {Encoding::Windows874, 0xDE, 0xFFFD},
    {Encoding::Windows874, 0xFC, 0xFFFD}, {Encoding::Windows874, 0xFD, 0xFFFD},
    {Encoding::Windows874, 0xFE, 0xFFFD}, {Encoding::Windows874, 0xFF, 0xFFFD},
    {Encoding::Windows1253, 0xAA, 0xFFFD}, {Encoding::Windows1255, 0xCA, 0x05BA},
};

// 0xA0 to 0xFF of ISO-8859-16 (0x80 to 0x9F are the C1 controls).
constexpr std::array<char16_t, 96> kIso8859_16High{
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

// The encoding a label names after ASCII white space is trimmed and letters lowered; none for
// a label the standard does not know.
std::optional<Encoding> encoding_of(std::string_view label) {
  constexpr std::string_view kAsciiWhiteSpace = "\t\n\f\r ";
  const auto first = label.find_first_not_of(kAsciiWhiteSpace);
  if (first == std::string_view::npos) return std::nullopt;
  const std::string key = text::to_ascii_lower(label.substr(first, label.find_last_not_of(kAsciiWhiteSpace) + 1 - first));
  const auto* end = std::end(kLabels);
  const auto* at = std::lower_bound(std::begin(kLabels), end, std::string_view(key),
                                    [](const Label& l, std::string_view k) { return l.label < k; });
  if (at == end || at->label != key) return std::nullopt;
  return at->encoding;
}

// A byte sequence the encoding does not define, or a character it cannot map, reads as U+FFFD.
// The context is the ICU table the converter came from.
void to_replacement(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t,
                    UConverterCallbackReason reason, UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close or clone: nothing to write
  *status = U_ZERO_ERROR;
  const UChar c = 0xFFFD;
  static_cast<const libicu::Library*>(context)->cnv_cb_to_u_write_uchars(args, &c, 1, 0, status);
}

struct CloseConverter {
  const libicu::Library* icu;
  void operator()(UConverter* c) const noexcept { icu->cnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, CloseConverter>;

// ICU's converter of that name, replacing what it cannot read; none when ICU has no such one.
Converter open_converter(const libicu::Library& icu, const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(icu.cnv_open(name, &status), CloseConverter{&icu});
  if (U_FAILURE(status) || !converter) return Converter(nullptr, CloseConverter{&icu});
  icu.cnv_set_to_u_call_back(converter.get(), to_replacement, &icu, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return Converter(nullptr, CloseConverter{&icu});
  return converter;
}

// The text through ICU's converter of that name; none when ICU cannot open it.
std::optional<std::u16string> convert_wide(const libicu::Library& icu, std::string_view bytes, const char* name) {
  const Converter converter = open_converter(icu, name);
  if (!converter) return std::nullopt;
  // Room for a unit per byte; a text that needs more is measured and converted again.
  std::u16string wide(bytes.size() + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  auto length = icu.cnv_to_uchars(converter.get(), wide.data(), static_cast<std::int32_t>(wide.size()), bytes.data(),
                                  static_cast<std::int32_t>(bytes.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
    wide.assign(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    length = icu.cnv_to_uchars(converter.get(), wide.data(), static_cast<std::int32_t>(wide.size()), bytes.data(),
                               static_cast<std::int32_t>(bytes.size()), &status);
  }
  if (U_FAILURE(status) || length < 0) return std::nullopt;
  wide.resize(static_cast<std::size_t>(length));
  return wide;
}

std::optional<std::string> convert(const libicu::Library& icu, std::string_view bytes, const char* name) {
  auto wide = convert_wide(icu, bytes, name);
  if (!wide) return std::nullopt;
  std::string out = libicu::to_utf8(icu, *wide);
  // Unpaired surrogates of a UTF-16 text come out as U+FFFD already; this keeps the promise
  // whatever a converter lets through.
  if (!text::is_valid_utf8(out)) out = text::to_valid_utf8(out);
  return out;
}

using HighBytes = std::array<char32_t, 128>;

// The characters of 0x80 to 0xFF in a single-byte encoding; none when its converter is missing.
std::optional<HighBytes> make_high_bytes(const libicu::Library* icu, Encoding encoding) {
  HighBytes high{};
  if (encoding == Encoding::Windows1252) {
    for (unsigned b = 0x80; b <= 0xFF; ++b) high[b - 0x80] = windows_1252_char(static_cast<unsigned char>(b));
    return high;
  }
  if (encoding == Encoding::Iso8859_16) {
    for (unsigned b = 0x80; b < 0xA0; ++b) high[b - 0x80] = b;
    for (unsigned b = 0xA0; b <= 0xFF; ++b) high[b - 0x80] = kIso8859_16High[b - 0xA0];
    return high;
  }
  if (icu == nullptr) return std::nullopt;
  const Converter converter = open_converter(*icu, kDecodings[static_cast<std::size_t>(encoding)].converter);
  if (!converter) return std::nullopt;
  for (unsigned b = 0x80; b <= 0xFF; ++b) {
    const char byte = static_cast<char>(b);
    std::array<UChar, 4> wide{};
    UErrorCode status = U_ZERO_ERROR;
    icu->cnv_reset(converter.get());
    const auto n =
        icu->cnv_to_uchars(converter.get(), wide.data(), static_cast<std::int32_t>(wide.size()), &byte, 1, &status);
    high[b - 0x80] = U_FAILURE(status) || n != 1 ? char32_t{0xFFFD} : char32_t{wide[0]};
  }
  for (const auto& fix : kByteFixes) {
    if (fix.encoding == encoding) high[fix.byte - 0x80] = fix.c;
  }
  return high;
}

// Each table is made once, the first time a text in its encoding is read.
const std::optional<HighBytes>& high_bytes(const libicu::Library* icu, Encoding encoding) {
  static std::array<std::once_flag, kEncodings> made;
  static std::array<std::optional<HighBytes>, kEncodings> tables;
  const auto at = static_cast<std::size_t>(encoding);
  std::call_once(made[at], [&] { tables[at] = make_high_bytes(icu, encoding); });
  return tables[at];
}

std::string single_byte_to_utf8(std::string_view bytes, const HighBytes& high) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      text::append_utf8(out, high[b - 0x80]);
    }
  }
  return out;
}

// Whether the encoding is read through one of ICU's converters.
bool through_icu(Encoding encoding) {
  const Decoding& how = kDecodings[static_cast<std::size_t>(encoding)];
  return (how.way == Way::SingleByte || how.way == Way::Utf16) && how.converter != nullptr;
}

// The bytes in the encoding as UTF-8; none when the encoding reads no text (replacement) or its
// converter cannot be had. `icu` is there for the encodings through_icu names.
std::optional<std::string> decode(const libicu::Library* icu, std::string_view bytes, Encoding encoding) {
  const Decoding& how = kDecodings[static_cast<std::size_t>(encoding)];
  switch (how.way) {
    case Way::Utf8: return text::is_valid_utf8(bytes) ? std::string(bytes) : text::to_valid_utf8(bytes);
    case Way::SingleByte: {
      const auto& high = high_bytes(icu, encoding);
      if (!high) return std::nullopt;
      return single_byte_to_utf8(bytes, *high);
    }
    case Way::MultiByte: return decode_multi_byte(bytes, how.multi_byte);
    case Way::Utf16:
      if (icu == nullptr) return std::nullopt;
      return convert(*icu, bytes, how.converter);
    case Way::XUserDefined: {
      std::string out;
      for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
          out.push_back(ch);
        } else {
          text::append_utf8(out, 0xF780 + (b - 0x80));
        }
      }
      return out;
    }
    case Way::Replacement: return std::nullopt;
  }
  return std::nullopt;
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

// The HTML standard's sniffing of a page's encoding.

bool is_html_space(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
bool is_ascii_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }

// The label a <meta> content value (its letters lowered) gives after "charset=", as the standard
// extracts it.
std::optional<std::string_view> content_label(std::string_view s) {
  for (std::size_t from = 0;;) {
    const std::size_t word = s.find("charset", from);
    if (word == std::string_view::npos) return std::nullopt;
    std::size_t at = word + 7;
    while (at < s.size() && is_html_space(static_cast<unsigned char>(s[at]))) ++at;
    if (at == s.size() || s[at] != '=') {
      from = at;
      continue;
    }
    ++at;
    while (at < s.size() && is_html_space(static_cast<unsigned char>(s[at]))) ++at;
    if (at == s.size()) return std::nullopt;
    if (s[at] == '"' || s[at] == '\'') {
      const std::size_t close = s.find(s[at], at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      return s.substr(at + 1, close - at - 1);
    }
    const std::size_t end = s.find_first_of("\t\n\f\r ;", at);
    return s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  }
}

// The prescan of the first bytes for a <meta> naming an encoding. Running out of bytes inside
// a tag, a comment or an attribute ends it with none.
class Prescan {
 public:
  explicit Prescan(std::string_view bytes) : b_(bytes) {}

  // The label of the <meta> whose encoding run() answered, as written there (letters lowered).
  const std::string& label() const { return label_; }

  std::optional<Encoding> run() {
    using namespace std::string_view_literals;
    if (b_.starts_with("<\0?\0x\0"sv)) return Encoding::Utf16Le;
    if (b_.starts_with("\0<\0?\0x"sv)) return Encoding::Utf16Be;
    for (at_ = 0; at_ < b_.size(); ++at_) {
      if (b_[at_] != '<') continue;
      const std::string_view rest = b_.substr(at_);
      if (rest.starts_with("<!--")) {
        // To the '>' of the first "-->", which may share the opening's dashes.
        const std::size_t close = b_.find("-->", at_ + 2);
        if (close == std::string_view::npos) return std::nullopt;
        at_ = close + 2;
      } else if (rest.size() > 5 && text::to_ascii_lower(rest.substr(0, 5)) == "<meta" &&
                 (is_html_space(byte(at_ + 5)) || rest[5] == '/')) {
        at_ += 6;
        const auto found = meta();
        if (ran_out_) return std::nullopt;
        if (found) return found;
      } else if (rest.size() > 1 && rest[0] == '<' &&
                 (is_ascii_alpha(byte(at_ + 1)) || (rest[1] == '/' && rest.size() > 2 && is_ascii_alpha(byte(at_ + 2))))) {
        // Another tag: its attributes are passed over, so that none is taken for a <meta>.
        const std::size_t name_end = b_.find_first_of("\t\n\f\r >", at_);
        if (name_end == std::string_view::npos) return std::nullopt;
        at_ = name_end;
        while (attribute()) {
        }
        if (ran_out_) return std::nullopt;
      } else if (rest.starts_with("<!") || rest.starts_with("</") || rest.starts_with("<?")) {
        const std::size_t close = b_.find('>', at_ + 1);
        if (close == std::string_view::npos) return std::nullopt;
        at_ = close;
      }
    }
    return std::nullopt;
  }

 private:
  struct Attribute {
    std::string name, value;  // letters lowered
  };

  unsigned char byte(std::size_t i) const { return static_cast<unsigned char>(b_[i]); }
  // Whether there is a byte at the position; if not, the prescan has run out.
  bool more() {
    if (at_ < b_.size()) return true;
    ran_out_ = true;
    return false;
  }

  // The attributes of a <meta> from the position: the encoding it names, when it is one that
  // says so (a charset, or a content with an http-equiv of content-type).
  std::optional<Encoding> meta() {
    std::vector<std::string> names;
    bool got_pragma = false;
    enum class Need { Unknown, Pragma, NoPragma } need = Need::Unknown;
    bool charset_given = false;
    std::optional<Encoding> charset;
    while (auto a = attribute()) {
      if (std::find(names.begin(), names.end(), a->name) != names.end()) continue;
      names.push_back(a->name);
      if (a->name == "http-equiv") {
        got_pragma = got_pragma || a->value == "content-type";
      } else if (a->name == "content") {
        const auto label = content_label(a->value);
        if (const auto named = label ? encoding_of(*label) : std::nullopt; named && !charset_given) {
          charset_given = true;
          charset = named;
          label_ = std::string(*label);
          need = Need::Pragma;
        }
      } else if (a->name == "charset") {
        charset_given = true;
        charset = encoding_of(a->value);
        label_ = a->value;
        need = Need::NoPragma;
      }
    }
    if (ran_out_ || need == Need::Unknown || (need == Need::Pragma && !got_pragma) || !charset) return std::nullopt;
    // What a page in single bytes declares cannot be UTF-16; x-user-defined is read as windows-1252.
    if (*charset == Encoding::Utf16Be || *charset == Encoding::Utf16Le) return Encoding::Utf8;
    if (*charset == Encoding::XUserDefined) return Encoding::Windows1252;
    return charset;
  }

  // The next attribute of a tag from the position, as the standard gets one; none at the tag's
  // '>' or when the bytes ran out.
  std::optional<Attribute> attribute() {
    while (more() && (is_html_space(byte(at_)) || b_[at_] == '/')) ++at_;
    if (ran_out_ || b_[at_] == '>') return std::nullopt;
    Attribute a;
    for (;; ++at_) {
      if (!more()) return std::nullopt;
      const char c = b_[at_];
      if (c == '=' && !a.name.empty()) {
        ++at_;
        return value(std::move(a));
      }
      if (is_html_space(static_cast<unsigned char>(c))) break;
      if (c == '/' || c == '>') return a;
      a.name += ascii_lower(c);
    }
    while (more() && is_html_space(byte(at_))) ++at_;
    if (ran_out_) return std::nullopt;
    if (b_[at_] != '=') return a;
    ++at_;
    return value(std::move(a));
  }

  std::optional<Attribute> value(Attribute a) {
    while (more() && is_html_space(byte(at_))) ++at_;
    if (ran_out_) return std::nullopt;
    const char first = b_[at_];
    if (first == '"' || first == '\'') {
      for (++at_; more(); ++at_) {
        if (b_[at_] == first) {
          ++at_;
          return a;
        }
        a.value += ascii_lower(b_[at_]);
      }
      return std::nullopt;
    }
    if (first == '>') return a;
    for (; more(); ++at_) {
      const char c = b_[at_];
      if (is_html_space(static_cast<unsigned char>(c)) || c == '>') return a;
      a.value += ascii_lower(c);
    }
    return std::nullopt;
  }

  std::string_view b_;
  std::size_t at_ = 0;
  bool ran_out_ = false;
  std::string label_;
};

// The label of an XML declaration at the very start, as the HTML standard reads one when no
// <meta> names an encoding.
std::optional<std::string_view> xml_declaration_label(std::string_view b) {
  if (!b.starts_with("<?xml")) return std::nullopt;
  const std::size_t end = b.find('>');
  if (end == std::string_view::npos) return std::nullopt;
  std::size_t at = text::to_ascii_lower(b.substr(0, end)).find("encoding", 5);
  if (at == std::string::npos) return std::nullopt;
  at += 8;
  while (at < b.size() && is_html_space(static_cast<unsigned char>(b[at]))) ++at;
  if (at == b.size() || b[at] != '=') return std::nullopt;
  ++at;
  while (at < b.size() && is_html_space(static_cast<unsigned char>(b[at]))) ++at;
  if (at == b.size() || (b[at] != '"' && b[at] != '\'')) return std::nullopt;
  const std::size_t close = b.find(b[at], at + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view label = b.substr(at + 1, close - at - 1);
  if (std::any_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; })) {
    return std::nullopt;
  }
  return label;
}

// The encoding that declaration names; UTF-16 there is read as UTF-8.
std::optional<Encoding> xml_declaration_encoding(std::string_view b) {
  const auto label = xml_declaration_label(b);
  const auto named = label ? encoding_of(*label) : std::nullopt;
  if (named == Encoding::Utf16Be || named == Encoding::Utf16Le) return Encoding::Utf8;
  return named;
}

// The bytes the prescan reads: the standard advises the first 1,024.
constexpr std::size_t kPrescanBytes = 1024;

struct Sniffed {
  Encoding encoding;
  std::size_t mark = 0;     // the byte-order mark's length, left out of the text
  bool valid_utf8 = false;  // the bytes were found UTF-8 throughout already
};

Sniffed sniff_page(std::string_view bytes, std::string_view http_charset) {
  using namespace std::string_view_literals;
  if (bytes.starts_with("\xEF\xBB\xBF"sv)) return {Encoding::Utf8, 3};
  if (bytes.starts_with("\xFE\xFF"sv)) return {Encoding::Utf16Be, 2};
  if (bytes.starts_with("\xFF\xFE"sv)) return {Encoding::Utf16Le, 2};
  if (const auto transport = encoding_of(http_charset)) return {*transport};
  const std::string_view head = bytes.substr(0, kPrescanBytes);
  if (const auto declared = Prescan(head).run()) return {*declared};
  if (const auto declared = xml_declaration_encoding(head)) return {*declared};
  // Nothing names one. Bytes that hold past ASCII and are UTF-8 throughout are UTF-8: the
  // standard lets a reader detect the encoding before its default, and a legacy page's high
  // bytes almost never form UTF-8, while most pages written today are UTF-8 unlabelled or not.
  if (text::is_valid_utf8(bytes) &&
      std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return {Encoding::Utf8, 0, true};
  }
  return {Encoding::Windows1252};
}

// Whether the encoding reads every ASCII byte as itself.
bool keeps_ascii(Encoding encoding) {
  return encoding != Encoding::Utf16Be && encoding != Encoding::Utf16Le && encoding != Encoding::Iso2022Jp &&
         encoding != Encoding::Replacement;
}
}  // namespace

char32_t windows_1252_char(unsigned char b) noexcept {
  if (b >= 0x80 && b <= 0x9F) return kWindows1252High[b - 0x80];
  return b;
}

std::optional<std::string> feed_to_utf8(std::string_view bytes, std::string_view http_charset) {
  if (const auto mark = wide_form(bytes)) {
    const std::string_view rest = bytes.substr(mark->length);
    if (std::string_view(mark->charset) == "UTF-8") return text::to_valid_utf8(rest);
    const libicu::Library* icu = libicu::loaded();
    if (icu == nullptr) return std::nullopt;  // no converter at all: no text read
    if (auto utf8 = convert(*icu, rest, mark->charset)) return std::move(*utf8);
    return text::to_valid_utf8(rest);
  }
  // The HTTP label, else the document's own declaration; a label the standard does not know
  // is passed over for the next one. A declaration read in single bytes that names UTF-16
  // cannot be true of them (a wide document starts with a mark or a wide "<"): UTF-8 then.
  auto encoding = encoding_of(http_charset);
  if (!encoding) {
    encoding = encoding_of(declared_encoding(bytes));
    if (encoding == Encoding::Utf16Be || encoding == Encoding::Utf16Le) encoding = Encoding::Utf8;
  }
  const Encoding chosen = encoding.value_or(Encoding::Utf8);
  const libicu::Library* icu = through_icu(chosen) ? libicu::loaded() : nullptr;
  if (through_icu(chosen) && icu == nullptr) return std::nullopt;  // no converter at all: no text read
  if (auto utf8 = decode(icu, bytes, chosen)) return utf8;
  if (encoding == Encoding::Replacement) return std::nullopt;
  return text::to_valid_utf8(bytes);  // a converter missing from ICU's data: read as UTF-8
}

}  // namespace kova::provider::news::detail

namespace kova::provider::news::detail {

std::string_view page_encoding(std::string_view bytes, std::string_view http_charset) {
  return kNames[static_cast<std::size_t>(sniff_page(bytes, http_charset).encoding)];
}

std::optional<std::string> unreadable_label(std::string_view bytes, std::string_view http_charset) {
  if (sniff_page(bytes, http_charset).encoding != Encoding::Replacement) return std::nullopt;
  // Sniffed so, the label came from the header, else the <meta>, else the XML declaration.
  std::string label;
  if (encoding_of(http_charset)) {
    label = std::string(http_charset);
  } else {
    Prescan prescan(bytes.substr(0, kPrescanBytes));
    if (prescan.run()) {
      label = prescan.label();
    } else {
      label = std::string(xml_declaration_label(bytes.substr(0, kPrescanBytes)).value_or(""));
    }
  }
  constexpr std::string_view kAsciiWhiteSpace = "\t\n\f\r ";
  const auto first = label.find_first_not_of(kAsciiWhiteSpace);
  if (first == std::string::npos) return std::string(kNames[static_cast<std::size_t>(Encoding::Replacement)]);
  return text::to_ascii_lower(label.substr(first, label.find_last_not_of(kAsciiWhiteSpace) + 1 - first));
}

std::optional<std::string_view> page_text(std::string_view bytes, std::string_view http_charset,
                                          std::string& storage) {
  const Sniffed sniffed = sniff_page(bytes, http_charset);
  const std::string_view rest = bytes.substr(sniffed.mark);
  const Encoding encoding = sniffed.encoding;
  if (encoding == Encoding::Utf8) {
    if (sniffed.valid_utf8 || text::is_valid_utf8(rest)) return rest;
    storage = text::to_valid_utf8(rest);
    return storage;
  }
  if (keeps_ascii(encoding) && std::all_of(rest.begin(), rest.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return rest;
  }
  if (encoding == Encoding::Replacement) {
    storage = rest.empty() ? "" : "\uFFFD";
    return storage;
  }
  const libicu::Library* icu = through_icu(encoding) ? libicu::loaded() : nullptr;
  if (through_icu(encoding) && icu == nullptr) return std::nullopt;  // no converter at all: no text read
  auto decoded = decode(icu, rest, encoding);
  if (!decoded) return std::nullopt;  // a converter missing from ICU's data
  storage = std::move(*decoded);
  return storage;
}

}  // namespace kova::provider::news::detail
