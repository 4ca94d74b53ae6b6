// Frames and fields: the writer's output read back, frames cut from a byte stream at any
// split, and every malformed frame or field with the failure it gives.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kova/tws/messages.hpp"
#include "kova/tws/wire.hpp"

using namespace kova;
using namespace kova::tws;

namespace {

// Fields each ended by a NUL, as the host writes them.
std::string p(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (auto f : fields) {
    out.append(f);
    out.push_back('\0');
  }
  return out;
}

// The length is four bytes, most significant first, and counts the payload but not itself: the
// five bytes of "53" and "1" with their NULs get 00 00 00 05.
std::string with_length(std::string_view payload) {
  std::string out(4, '\0');
  const auto n = payload.size();
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>((n >> 16) & 0xFF);
  out[2] = static_cast<char>((n >> 8) & 0xFF);
  out[3] = static_cast<char>(n & 0xFF);
  return out + std::string(payload);
}

TEST(TwsWire, WriterPutsLengthAndNulEndedFields) {
  FieldWriter w;
  // The absent number still takes a field, a lone NUL, so the payload is 3 + 4 + 2 + 4 + 1 = 14
  // bytes.
  const std::string frame = w.integer(17).text("DU1").boolean(true).number(0.1).optional_number(std::nullopt).finish();
  EXPECT_EQ(frame, with_length(p({"17", "DU1", "1", "0.1", ""})));
}

// The short decimal path gives the very double the general parser gives, edge digits included.
TEST(TwsWire, ShortDecimalsReadAsTheGeneralParserReadsThem) {
  // The last text lies halfway between two doubles, where the spacing is 1, and rounds to the even
  // 4503599627370498.
  std::vector<std::string> texts = {"0", "-0", "1.", ".5", "0.001", "100", "-2.45", "999999999999999",
                                    "9999999999999999", "0.1234567890123456789012", "123456.789012345", "1e5",
                                    "00012.5000", "-.75", "1.7976931348623157E308", "4503599627370497.5"};
  // A fixed seed gives the same texts on each run; it must not be zero, since the shifts and xors
  // below would then yield only zeros.
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const int digits = 1 + static_cast<int>(x % 16);
    // The remainder has at most 15 digits, so substr simply returns it whole when more are asked
    // for.
    std::string t = std::to_string(x % 1000000000000000ull).substr(0, static_cast<std::size_t>(digits));
    // The point may land at either end: "245" becomes ".245", "2.45", "24.5" or "245.". The sign
    // goes in afterwards to stay in front.
    const std::size_t point = (x >> 20) % (t.size() + 1);
    t.insert(point, ".");
    if ((x >> 40) & 1) t.insert(0, "-");
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    double expected = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), expected);
    // from_chars stops quietly at the first character it cannot use, so success also requires that
    // it reached the end.
    const bool whole = ec == std::errc() && end == t.data() + t.size();
    auto got = parse_double(t);
    ASSERT_EQ(got.has_value(), whole) << t;
    if (whole) {
      // Negative zero equals zero under ==, so only the sign bit tells "-0" from "0".
      ASSERT_EQ(std::signbit(*got), std::signbit(expected)) << t;
      ASSERT_EQ(*got, expected) << t;
    }
  }
}

TEST(TwsWire, NumbersKeepTheirExactTextBothWays) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {{0.1, "0.1"},          {150.25, "150.25"},   {-3, "-3"},
                        {1e21, "1e+21"},       {0.30000000000000004, "0.30000000000000004"},
                        {kUnsetDouble, "1.7976931348623157e+308"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(double_text(c.value), c.text);
    EXPECT_EQ(parse_double(c.text), c.value);
  }
  // The host's own spellings.
  EXPECT_EQ(parse_double("1.7976931348623157E308"), kUnsetDouble);
  EXPECT_TRUE(std::isinf(*parse_double("Infinity")));
  // NaN compares unequal even to itself, hence isnan.
  EXPECT_TRUE(std::isnan(*parse_double("NaN")));
  EXPECT_FALSE(parse_double("1,5"));
  EXPECT_FALSE(parse_double(""));
}

TEST(TwsWire, HandshakeOffersTheVersionRange) {
  // The explicit size keeps the literal from ending at its first NUL: 4 bytes of "API" and NUL, 4
  // of length, 9 of version text.
  EXPECT_EQ(handshake_bytes(), std::string("API\0\0\0\0\x09v100..176", 17));
}

TEST(TwsWire, FramesComeOutWhateverTheSplit) {
  std::string stream = with_length(p({"9", "1", "7"})) + with_length(p({"53", "1"}));
  // The stream is 10 + 9 bytes, so the cuts fall inside both lengths, inside both payloads,
  // between the frames (10), and at the ends, where one part is empty.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    FrameBuffer buffer;
    std::vector<std::string> payloads;
    for (std::string_view part : {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
      buffer.append(part);
      // One append can complete both frames, so next() is called until it succeeds with nothing
      // inside, which means more bytes are needed.
      for (;;) {
        auto next = buffer.next();
        ASSERT_TRUE(next);
        if (!*next) break;
        payloads.emplace_back(**next);
      }
    }
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0], p({"9", "1", "7"}));
    EXPECT_EQ(buffer.buffered(), 0u);
  }
}

TEST(TwsWire, OversizedAndEmptyFramesAreRefused) {
  FrameBuffer over;
  // The four length bytes alone bring the refusal; no payload has arrived.
  over.append(std::string("\x01\x00\x00\x01", 4));  // 16 MiB + 1
  auto a = over.next();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text, "a frame of 16777217 bytes is over the limit");

  FrameBuffer at_limit;
  at_limit.append(std::string("\x01\x00\x00\x00", 4));
  auto b = at_limit.next();
  ASSERT_TRUE(b);
  EXPECT_FALSE(*b);  // waits for the 16 MiB

  FrameBuffer empty;
  empty.append(std::string(4, '\0'));
  EXPECT_FALSE(empty.next());
}

TEST(TwsWire, MalformedFieldsFailTheMessage) {
  struct Case {
    std::string payload;
    std::string error;
  };
  // Fields are numbered from 1, the message id included, so "seven" after "9" and "1" is field 3.
  const Case cases[] = {
      {p({"x"}), "the message id: field 1 is not an integer"},
      {p({"9", "1"}), "message 9: the message ended after 2 fields"},
      {p({"9", "1"}) + "7", "message 9: field 3 is not ended"},
      {p({"9", "1", "seven"}), "message 9: field 3 is not an integer"},
      {p({"9", "1", "99999999999"}), "message 9: field 3 is out of range"},
      {p({"2", "6", "5", "0", "ten"}), "message 2: field 5 is not a decimal"},
      {p({"1", "6", "5", "1", "1,5", "1", "0"}), "message 1: field 5 is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto m = decode_message(c.payload, kMaxVersion);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text, c.error);
  }
}

TEST(TwsWire, SizesAreExactAndTheUnsetSizeIsAbsent) {
  // An absent size is not a failure: the reader must still be ok when the result is empty.
  auto read = [](std::string text) {
    const std::string field = text + std::string(1, '\0');
    FieldReader r(field);
    auto d = r.decimal();
    EXPECT_TRUE(r.ok()) << text;
    return d;
  };
  EXPECT_EQ(read("100")->to_string(), "100");
  EXPECT_EQ(read("0.30000000000000004")->to_string(), "0.30000000000000004");
  EXPECT_EQ(read("1E-7")->to_plain_string(), "0.0000001");
  EXPECT_FALSE(read(""));
  EXPECT_FALSE(read("170141183460469231731687303715884105727"));
}

TEST(TwsWire, UnknownMessagesAreSkippedNotFailed) {
  auto m = decode_message(p({"45", "6", "1", "49", "0.5"}), kMaxVersion);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<UnknownMsg>(*m).id, 45);
}

TEST(TwsWire, ManagedAccountListsSplitOnCommas) {
  EXPECT_EQ(split_accounts("DU111,DU222"), (std::vector<std::string>{"DU111", "DU222"}));
  // Spaces and an empty entry between commas are kept, but the final comma adds no entry: three
  // results, not four.
  EXPECT_EQ(split_accounts(" DU111 ,,DU222,"), (std::vector<std::string>{" DU111 ", "", "DU222"}));
  EXPECT_TRUE(split_accounts("").empty());
}

}  // namespace
