// The TWS socket protocol's framing: a 4-byte big-endian length, then text fields each ended
// by a NUL byte. Writers build frames; the frame buffer cuts a byte stream into frames; the
// field reader takes one frame's fields apart. Numbers never go through the C locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kova/decimal/decimal.hpp"

namespace kova::tws {

// The versions this client speaks: the host answers one of them in the handshake.
inline constexpr int kMinVersion = 100;
inline constexpr int kMaxVersion = 176;

// Server versions where fields or requests appear (only those inside the spoken range).
namespace version {
inline constexpr int kFractionalPositions = 101;
inline constexpr int kPeggedToBenchmark = 102;
inline constexpr int kModelsSupport = 103;
inline constexpr int kExtOperator = 105;
inline constexpr int kSoftDollarTier = 106;
inline constexpr int kMdSizeMultiplier = 110;
inline constexpr int kCashQty = 111;
inline constexpr int kSmartComponents = 114;
inline constexpr int kAggGroup = 121;
inline constexpr int kUnderlyingInfo = 122;
inline constexpr int kMarketRules = 126;
inline constexpr int kMarketCapPrice = 131;
inline constexpr int kRealExpirationDate = 134;
inline constexpr int kLastLiquidity = 136;
inline constexpr int kDecisionMaker = 138;
inline constexpr int kMifidExecution = 139;
inline constexpr int kAutoPriceForHedge = 141;
inline constexpr int kWhatIfExtFields = 142;
inline constexpr int kOrderContainer = 145;
inline constexpr int kDPegOrders = 148;
inline constexpr int kCompletedOrders = 150;
inline constexpr int kPriceMgmtAlgo = 151;
inline constexpr int kStockType = 152;
inline constexpr int kPriceBasedVolatility = 156;
inline constexpr int kDuration = 158;
inline constexpr int kPostToAts = 160;
inline constexpr int kAutoCancelParent = 162;
inline constexpr int kSizeRules = 164;
inline constexpr int kAdvancedOrderReject = 166;
inline constexpr int kManualOrderTime = 169;
inline constexpr int kPegBestPegMidOffsets = 170;
inline constexpr int kBondIssuerId = 176;
inline constexpr int kFaProfileDesupport = 177;  // above the range: the FA profile field stays
}  // namespace version

// The largest frame accepted from a host; a longer one ends the session.
inline constexpr std::size_t kMaxFrameBytes = 16u * 1024 * 1024;

// The value the protocol writes for an unset double.
inline constexpr double kUnsetDouble = 1.7976931348623157e308;

// Builds one frame: fields appended in order, the length put in front by finish().
class FieldWriter {
 public:
  FieldWriter();
  FieldWriter& text(std::string_view value);
  FieldWriter& integer(std::int64_t value);
  FieldWriter& boolean(bool value) { return integer(value ? 1 : 0); }
  // Shortest round-trip form; a non-finite value is written as the protocol's words.
  FieldWriter& number(double value);
  // An unset value is an empty field.
  FieldWriter& optional_number(std::optional<double> value);
  FieldWriter& optional_integer(std::optional<std::int64_t> value);
  FieldWriter& decimal(const Decimal& value);
  FieldWriter& optional_decimal(const std::optional<Decimal>& value);
  // The frame with its length prefix; the writer is left empty.
  std::string finish();

 private:
  std::string out_;
};

// The handshake's opening bytes: "API\0" and the framed version range "v<min>..<max>".
std::string handshake_bytes(int min_version = kMinVersion, int max_version = kMaxVersion);

// A frame that is not the protocol.
struct FrameError {
  std::string text;
  bool operator==(const FrameError&) const = default;
};

// Cuts a byte stream into frames. Append what the socket delivered, then take frames until
// none is complete.
class FrameBuffer {
 public:
  void append(std::string_view bytes);
  // The next whole frame's payload (valid until the next append or next call), none while
  // the frame is still incomplete, or an error for a frame over the limit or an empty one.
  std::expected<std::optional<std::string_view>, FrameError> next();
  std::size_t buffered() const { return data_.size() - start_; }

 private:
  std::string data_;
  std::size_t start_ = 0;
};

// Reads the NUL-ended fields of one payload. A failed read marks the reader; every later read
// then fails too, so a decoder checks once at the end.
class FieldReader {
 public:
  explicit FieldReader(std::string_view payload) : rest_(payload) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  bool at_end() const { return rest_.empty(); }
  std::size_t fields_read() const { return count_; }

  std::string_view view() {
    // Most fields are a few bytes: a plain scan finds their end sooner than a library call,
    // which takes over for the long ones.
    const char* const begin = rest_.data();
    const std::size_t size = rest_.size();
    const std::size_t scan = size < 16 ? size : 16;
    for (std::size_t n = 0; n < scan; ++n) {
      if (begin[n] == '\0') return take(n);
    }
    return view_past(scan);
  }
  std::string text() { return std::string(view()); }
  void skip(std::size_t n = 1);
  // Empty is 0; anything but an optional sign and digits fails.
  std::int32_t int32() {
    const std::int64_t v = int64();
    if (v >= INT32_MIN && v <= INT32_MAX) [[likely]] return static_cast<std::int32_t>(v);
    return out_of_range();
  }
  std::int64_t int64() {
    const std::string_view v = view();
    // Most fields are short unsigned numbers: read them here, the rest in full.
    if (!v.empty() && v.size() <= 18) {
      std::int64_t quick = 0;
      for (const char c : v) {
        if (c < '0' || c > '9') return int64_slow(v);
        quick = quick * 10 + (c - '0');
      }
      return quick;
    }
    return int64_slow(v);
  }
  // Empty is none; the protocol's unset integer (2147483647) also.
  std::optional<std::int32_t> optional_int32();
  // "1" or any non-zero integer is true; empty is false.
  bool boolean();
  // Empty is 0.
  double number();
  // Empty, the unset double and non-finite values are none.
  std::optional<double> optional_number();
  // Like optional_number, but a field that is not a number is none, not a failure (texts the
  // host fills with words).
  std::optional<double> lenient_number();
  // Sizes: exact decimal text; empty or the unset value (too large for the decimal) is none.
  std::optional<Decimal> decimal();

 private:
  std::string_view take(std::size_t n) {
    const std::string_view out(rest_.data(), n);
    rest_.remove_prefix(n + 1);
    ++count_;
    return out;
  }
  // The field's end past the first `scanned` bytes, or the failure of a field that has none.
  std::string_view view_past(std::size_t scanned);
  std::int64_t int64_slow(std::string_view v);
  std::int32_t out_of_range();
  void fail(std::string what);
  std::string_view rest_;
  std::string error_;
  std::size_t count_ = 0;
};

// The shortest round-trip text of a double, "." as the separator.
std::string double_text(double value);
// A double from protocol text ("1.5", "1.7976931348623157E308", "Infinity", "NaN").
std::optional<double> parse_double(std::string_view text);

}  // namespace kova::tws
