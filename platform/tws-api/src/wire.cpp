// Frames and fields of the TWS socket protocol.
#include "kova/tws/wire.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "kova/tws/error.hpp"

namespace kova::tws {

namespace {

// Writes the length over four bytes that must already be there, high byte first. For 5000, which
// is 0x1388, the bytes are 00 00 13 88.
void put_length(std::string& frame, std::size_t at, std::size_t length) {
  frame[at] = static_cast<char>((length >> 24) & 0xFF);
  frame[at + 1] = static_cast<char>((length >> 16) & 0xFF);
  frame[at + 2] = static_cast<char>((length >> 8) & 0xFF);
  frame[at + 3] = static_cast<char>(length & 0xFF);
}

// The value 2147483647 means "not set" on the wire; optional_int32() turns it into nullopt.
constexpr std::int32_t kUnsetInteger = std::numeric_limits<std::int32_t>::max();

// True for an optional sign followed by digits and points with at least one digit: "-12.5" passes,
// while "-" and "1e5" do not. decimal() uses it to tell a plain number that is too large from
// other text.
bool looks_numeric(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = text.front() == '-' || text.front() == '+' ? 1 : 0;
  bool digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.') {
      return false;
    }
  }
  return digit;
}

}  // namespace

// The sentence is put together for the ServerVersion kind only; other kinds return the text stored
// in them.
std::string error_text(const Error& error) {
  if (error.kind == Error::Kind::ServerVersion) {
    return "this host speaks version " + std::to_string(error.actual_version) + " and " +
           std::to_string(error.required_version) + " is needed for " + error.feature;
  }
  return error.text;
}

Error server_version_error(int required, int actual, std::string feature) {
  Error e;
  e.kind = Error::Kind::ServerVersion;
  e.required_version = required;
  e.actual_version = actual;
  e.feature = std::move(feature);
  // Must come last, because error_text() reads the kind, versions and feature set above.
  e.text = error_text(e);
  return e;
}

std::string double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

namespace {

// Plain decimals of up to 15 significant digits: the digits as an exact integer divided by an
// exact power of ten, which rounds once and so gives the same double as a full parse.
std::optional<double> short_plain_double(std::string_view text) {
  // 1e22 is the largest power of ten that a double holds exactly, which is why more than 22
  // fraction digits are refused below.
  static constexpr double kPowers[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  bool negative = false;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  std::uint64_t mantissa = 0;
  int digits = 0, fraction = 0;
  bool point = false, any = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      any = true;
      // Zeros after the point still move the scale. For "0.05" the first zero is skipped, the
      // second makes fraction 1, and the 5 makes mantissa 5 and fraction 2, so the result is 5 /
      // 100.
      if (mantissa == 0 && c == '0') {
        if (point) ++fraction;
        continue;  // leading zeros carry no significant digit
      }
      // Fifteen digits stay below 2^53, so the mantissa converts to double without rounding. A
      // sixteenth hands the text to the full parse.
      if (++digits > 15) return std::nullopt;
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      if (point) ++fraction;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  // Text without a digit, such as "-" or ".", is refused here.
  if (!any || fraction > 22) return std::nullopt;
  const double value = static_cast<double>(mantissa) / kPowers[fraction];
  return negative ? -value : value;
}

}  // namespace

// Tries the exact short path, then from_chars, which must use up the whole text: "1.5x" gives
// nullopt. from_chars also takes "inf" and "nan", so a caller that needs a finite value has to
// check for it. The leading plus is removed because from_chars does not accept one.
std::optional<double> parse_double(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  if (auto quick = short_plain_double(text)) return quick;
  double out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Reserves the four length bytes that finish() fills in once the size is known.
FieldWriter::FieldWriter() { out_.assign(4, '\0'); }

// The NUL ends the field, so an empty value is a lone NUL and still holds its place. A value must
// not contain a NUL itself, or it would read as two fields.
FieldWriter& FieldWriter::text(std::string_view value) {
  out_.append(value);
  out_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::integer(std::int64_t value) {
  // The longest int64 text is 20 characters including the sign, so to_chars cannot run out of
  // room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
  out_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::number(double value) { return text(double_text(value)); }

// Both nullopt and kUnsetDouble go out as an empty field; zero is a real value and is written as a
// number.
FieldWriter& FieldWriter::optional_number(std::optional<double> value) {
  if (!value || *value == kUnsetDouble) return text("");
  return number(*value);
}

FieldWriter& FieldWriter::optional_integer(std::optional<std::int64_t> value) {
  if (!value) return text("");
  return integer(*value);
}

FieldWriter& FieldWriter::decimal(const Decimal& value) { return text(value.to_plain_string()); }

FieldWriter& FieldWriter::optional_decimal(const std::optional<Decimal>& value) {
  if (!value) return text("");
  return decimal(*value);
}

// The length leaves out its own four bytes: the fields "61" and "1" make a 5-byte body in a 9-byte
// frame. Afterwards the placeholder is laid again, so the writer can start another frame.
std::string FieldWriter::finish() {
  std::string frame = std::move(out_);
  put_length(frame, 0, frame.size() - 4);
  out_.assign(4, '\0');
  return frame;
}

// The opening bytes are "API", a NUL, a four-byte length and the version range, which has no
// closing NUL. For 100 and 176 the range is "v100..176", so the length is 9 and the whole is 17
// bytes.
std::string handshake_bytes(int min_version, int max_version) {
  const std::string range = "v" + std::to_string(min_version) + ".." + std::to_string(max_version);
  std::string out("API", 3);
  out.push_back('\0');
  const std::size_t at = out.size();
  out.append(4, '\0');
  put_length(out, at, range.size());
  out.append(range);
  return out;
}

// Erasing or growing data_ can move its bytes, so views handed out by next() must be finished with
// before this is called.
void FrameBuffer::append(std::string_view bytes) {
  // Drop what was consumed before growing, so the buffer holds at most one partial frame
  // besides the new bytes.
  if (start_ > 0 && (start_ == data_.size() || start_ > (1u << 16))) {
    data_.erase(0, start_);
    start_ = 0;
  }
  data_.append(bytes);
}

// An empty optional means that more bytes are needed; nothing is consumed, so the call can be
// repeated after append(). An error does not move start_ either, so the same bad header is met
// again on the next call. A returned payload is a view into data_, not a copy.
std::expected<std::optional<std::string_view>, FrameError> FrameBuffer::next() {
  const std::size_t have = data_.size() - start_;
  if (have < 4) return std::optional<std::string_view>{};
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + start_);
  const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  // Checked before waiting for the body, so an oversized announcement fails on its header alone
  // instead of being buffered.
  if (length > kMaxFrameBytes) {
    return std::unexpected(FrameError{"a frame of " + std::to_string(length) + " bytes is over the limit"});
  }
  if (length == 0) return std::unexpected(FrameError{"an empty frame"});
  if (have < 4 + length) return std::optional<std::string_view>{};
  std::string_view payload(data_.data() + start_ + 4, length);
  start_ += 4 + length;
  return std::optional<std::string_view>(payload);
}

// The first failure is kept, as later ones would only follow from it. Clearing rest_ leaves
// nothing more to read.
void FieldReader::fail(std::string what) {
  if (error_.empty()) error_ = std::move(what);
  rest_ = {};
}

// The first scanned bytes of rest_ are taken as already searched without finding a NUL, so the
// search resumes after them; scanned must not exceed rest_.size(). A failure returns an empty
// view, just as an empty field does, so only ok() tells the two apart.
std::string_view FieldReader::view_past(std::size_t scanned) {
  if (!ok()) return {};
  if (rest_.empty()) {
    fail("the message ended after " + std::to_string(count_) + " fields");
    return {};
  }
  const void* nul = std::memchr(rest_.data() + scanned, '\0', rest_.size() - scanned);
  if (nul == nullptr) {
    fail("field " + std::to_string(count_ + 1) + " is not ended");
    return {};
  }
  return take(static_cast<std::size_t>(static_cast<const char*>(nul) - rest_.data()));
}

void FieldReader::skip(std::size_t n) {
  for (std::size_t i = 0; i < n && ok(); ++i) (void)view();
}

// An empty field counts as 0 and not as a failure. Trailing characters or a value beyond 64 bits
// fail the message.
std::int64_t FieldReader::int64_slow(std::string_view v) {
  if (v.empty() || !ok()) return 0;
  if (v.front() == '+') v.remove_prefix(1);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) {
    fail("field " + std::to_string(count_) + " is not an integer");
    return 0;
  }
  return out;
}

std::int32_t FieldReader::out_of_range() {
  fail("field " + std::to_string(count_) + " is out of range");
  return 0;
}

// Empty and 2147483647 both give nullopt without failing the message, whereas 2147483648 is out of
// range and fails it.
std::optional<std::int32_t> FieldReader::optional_int32() {
  std::string_view v = view();
  if (v.empty() || !ok()) return std::nullopt;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size() || out < std::numeric_limits<std::int32_t>::min() ||
      out > std::numeric_limits<std::int32_t>::max()) {
    fail("field " + std::to_string(count_) + " is not an integer");
    return std::nullopt;
  }
  if (out == kUnsetInteger) return std::nullopt;
  return static_cast<std::int32_t>(out);
}

// Takes the words "true" and "false" or an integer, where anything but 0 is true. Empty is false,
// and other text such as "yes" fails the message.
bool FieldReader::boolean() {
  std::string_view v = view();
  if (v.empty() || !ok()) return false;
  if (v == "true") return true;
  if (v == "false") return false;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) {
    fail("field " + std::to_string(count_) + " is not a flag");
    return false;
  }
  return out != 0;
}

// Empty reads as 0. Infinite and unset values pass through as they are, unlike in
// optional_number().
double FieldReader::number() {
  std::string_view v = view();
  if (v.empty() || !ok()) return 0;
  auto d = parse_double(v);
  if (!d) {
    fail("field " + std::to_string(count_) + " is not a number");
    return 0;
  }
  return *d;
}

// Empty, non-finite and unset values all become nullopt; text that is no number fails the message.
std::optional<double> FieldReader::optional_number() {
  std::string_view v = view();
  if (v.empty() || !ok()) return std::nullopt;
  auto d = parse_double(v);
  if (!d) {
    fail("field " + std::to_string(count_) + " is not a number");
    return std::nullopt;
  }
  if (!std::isfinite(*d) || *d == kUnsetDouble) return std::nullopt;
  return d;
}

// Like optional_number(), but malformed text also becomes nullopt, so the fields after it can
// still be read.
std::optional<double> FieldReader::lenient_number() {
  std::string_view v = view();
  if (v.empty() || !ok()) return std::nullopt;
  auto d = parse_double(v);
  if (!d || !std::isfinite(*d) || *d == kUnsetDouble) return std::nullopt;
  return d;
}

// The order of attempts matters: a plain parse, then the check for an overflowing plain number,
// which counts as unset, and the scientific parse only when an exponent letter is present. What is
// left fails the message.
std::optional<Decimal> FieldReader::decimal() {
  std::string_view v = view();
  if (v.empty() || !ok()) return std::nullopt;
  auto plain = Decimal::parse(v);
  if (plain) return *plain;
  if (plain.error() == DecimalError::Overflow && looks_numeric(v)) return std::nullopt;  // the unset size
  if (v.find_first_of("eE") != std::string_view::npos) {
    if (auto sci = Decimal::parse_scientific(v)) return *sci;
  }
  fail("field " + std::to_string(count_) + " is not a decimal");
  return std::nullopt;
}

}  // namespace kova::tws
