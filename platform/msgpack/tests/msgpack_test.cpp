// MessagePack: known encodings both ways, every header width, and the faults of a reader
// facing outside bytes (cut values, the unused byte, nesting beyond the limit, sizes that lie).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kova/msgpack/msgpack.hpp"

namespace {

using namespace kova::msgpack;

// Takes ints so that values above 0x7f can be listed without narrowing errors, and keeps zero
// bytes, which would end a C string.
std::string hex_bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The argument's type picks the alternative, so the cases spell it out: std::uint64_t{5} is what
// the reader yields for 5, and a plain int would not say which integer is meant.
Value of(auto v) {
  Value out;
  out.data = std::move(v);
  return out;
}

// The integer cases sit on the edges between forms: 127 is the last one-byte number and 128 the
// first to need 0xcc; -32 and -33 do the same on the negative side. A wrong comparison in the
// writer shows up here as a longer or cut encoding.
TEST(MsgpackWriter, WritesTheSmallestForm) {
  struct Case {
    const char* name;
    std::string written;
    std::string expected;
  };
  const Case cases[] = {
      {"positive fixint", Writer().integer(127).take(), hex_bytes({0x7f})},
      {"uint8", Writer().integer(128).take(), hex_bytes({0xcc, 0x80})},
      {"uint16", Writer().integer(256).take(), hex_bytes({0xcd, 0x01, 0x00})},
      {"uint32", Writer().integer(65536).take(), hex_bytes({0xce, 0x00, 0x01, 0x00, 0x00})},
      {"uint64", Writer().unsigned_integer(1ULL << 32).take(), hex_bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"negative fixint", Writer().integer(-32).take(), hex_bytes({0xe0})},
      {"int8", Writer().integer(-33).take(), hex_bytes({0xd0, 0xdf})},
      {"int16", Writer().integer(-129).take(), hex_bytes({0xd1, 0xff, 0x7f})},
      {"int32", Writer().integer(-32769).take(), hex_bytes({0xd2, 0xff, 0xff, 0x7f, 0xff})},
      {"int64", Writer().integer(std::numeric_limits<std::int64_t>::min()).take(),
       hex_bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"float64", Writer().float64(1.5).take(), hex_bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0})},
      {"nil true false", Writer().nil().boolean(true).boolean(false).take(), hex_bytes({0xc0, 0xc3, 0xc2})},
      {"fixstr", Writer().string("auth").take(), hex_bytes({0xa4, 'a', 'u', 't', 'h'})},
      {"str8", Writer().string(std::string(32, 'x')).take(), hex_bytes({0xd9, 32}) + std::string(32, 'x')},
      {"str16", Writer().string(std::string(256, 'x')).take(), hex_bytes({0xda, 1, 0}) + std::string(256, 'x')},
      {"bin8", Writer().binary("ab").take(), hex_bytes({0xc4, 2, 'a', 'b'})},
      {"fixarray", Writer().array_header(15).take(), hex_bytes({0x9f})},
      {"array16", Writer().array_header(16).take(), hex_bytes({0xdc, 0, 16})},
      {"array32", Writer().array_header(65536).take(), hex_bytes({0xdd, 0, 1, 0, 0})},
      {"fixmap", Writer().map_header(2).take(), hex_bytes({0x82})},
      {"map16", Writer().map_header(16).take(), hex_bytes({0xde, 0, 16})},
  };
  for (const auto& c : cases) {
    // The cases share one assertion line, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.expected);
  }
}

TEST(MsgpackReader, ReadsEveryFormat) {
  struct Case {
    const char* name;
    std::string bytes;
    Value expected;
  };
  // The expected types matter as much as the numbers: d0 05 is a signed form but must come back
  // unsigned. The float32 case uses 1.5 because it is exact in both widths.
  const Case cases[] = {
      {"positive fixint", hex_bytes({0x05}), of(std::uint64_t{5})},
      {"negative fixint", hex_bytes({0xff}), of(std::int64_t{-1})},
      {"int8 holding a positive number reads unsigned", hex_bytes({0xd0, 0x05}), of(std::uint64_t{5})},
      {"int16", hex_bytes({0xd1, 0xff, 0x7f}), of(std::int64_t{-129})},
      {"uint64 max", hex_bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       of(std::numeric_limits<std::uint64_t>::max())},
      {"float32", hex_bytes({0xca, 0x3f, 0xc0, 0, 0}), of(1.5)},
      {"float64", hex_bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}), of(1.5)},
      {"str8", hex_bytes({0xd9, 2, 'o', 'k'}), of(std::string("ok"))},
      {"str32", hex_bytes({0xdb, 0, 0, 0, 1, 'q'}), of(std::string("q"))},
      {"bin16", hex_bytes({0xc5, 0, 1, 0x00}), of(Binary{std::string(1, '\0')})},
      {"fixext1", hex_bytes({0xd4, 0x7f, 0x01}), of(Extension{127, std::string(1, '\x01')})},
      {"ext8", hex_bytes({0xc7, 3, 0xff, 'a', 'b', 'c'}), of(Extension{-1, "abc"})},
      {"array16 of nil", hex_bytes({0xdc, 0, 2, 0xc0, 0xc0}), of(Array{of(Nil{}), of(Nil{})})},
      {"map with a non-text key", hex_bytes({0x81, 0x01, 0xc3}), of(Map{{of(std::uint64_t{1}), of(true)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode(c.bytes);
    // Stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->value, c.expected);
    // Catches a reader that gets the value right but leaves pos_ short of or past its end, which
    // would misplace whatever is decoded next.
    EXPECT_EQ(decoded->consumed, c.bytes.size());
  }
}

// The tree holds integers the way the reader returns them, negative as int64_t and the rest as
// uint64_t; a positive int64_t would come back as the other alternative.
TEST(MsgpackReader, RoundTripsWhatTheWriterWrites) {
  // The sizes are chosen to leave the one-byte forms: -70000 needs four bytes, 1 << 40 eight, and
  // 40 letters exceed the 31 that fit a short string header. The eight-byte extension takes the
  // form without a length.
  Value tree = of(Map{
      {of(std::string("T")), of(std::string("q"))},
      {of(std::string("bp")), of(0.1)},
      {of(std::string("n")), of(std::int64_t{-70000})},
      {of(std::string("big")), of(std::uint64_t{1} << 40)},
      {of(std::string("list")), of(Array{of(std::string(40, 'z')), of(Binary{"\x01\x02"}), of(Extension{5, "12345678"})})},
  });
  const std::string bytes = Writer().value(tree).take();
  auto decoded = decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->value, tree);
  // Exact comparison is right here: a double's 64 bits are written and read back unchanged, so 0.1
  // isn't rounded.
  EXPECT_EQ(decoded->value.find("bp")->as_double(), 0.1);
  EXPECT_EQ(decoded->value.find("missing"), nullptr);
}

TEST(MsgpackReader, ReadsOneValueAndLeavesTheRest) {
  // The bytes behind the string are 0xc1, which would fail if the reader touched them, so success
  // shows that it stopped after two. The input is a temporary that is gone after this line; the
  // decoded value holds its own copy.
  auto decoded = decode(hex_bytes({0xa1, 'x', 0xc1, 0xc1}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->value, of(std::string("x")));
  EXPECT_EQ(decoded->consumed, 2u);
}

TEST(MsgpackReader, RefusesFaultyBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    DecodeErrorKind kind;
  };
  // The faults are placed at different depths: the 0xc1 inside the array has to travel up through
  // read_array, and the map fails after its key was read well. The lying array still gets one good
  // element, 0x01, and fails on the second.
  const Case cases[] = {
      {"nothing", "", DecodeErrorKind::Truncated},
      {"the unused byte", hex_bytes({0xc1}), DecodeErrorKind::InvalidByte},
      {"unused byte inside an array", hex_bytes({0x92, 0x01, 0xc1}), DecodeErrorKind::InvalidByte},
      {"text shorter than its header", hex_bytes({0xa5, 'a', 'b'}), DecodeErrorKind::Truncated},
      {"uint32 cut", hex_bytes({0xce, 0, 0}), DecodeErrorKind::Truncated},
      {"map missing its last value", hex_bytes({0x81, 0xa1, 'k'}), DecodeErrorKind::Truncated},
      // A header claiming four billion elements with none behind it must fail, not allocate.
      {"array32 that lies about its size", hex_bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}), DecodeErrorKind::Truncated},
      {"map32 that lies about its size", hex_bytes({0xdf, 0xff, 0xff, 0xff, 0xff}), DecodeErrorKind::Truncated},
      {"str32 that lies about its size", hex_bytes({0xdb, 0xff, 0xff, 0xff, 0xff, 'a'}), DecodeErrorKind::Truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode(c.bytes);
    // error() may be read only when there is no value, so the test has to stop if decoding
    // succeeded.
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, c.kind);
  }
}

TEST(MsgpackReader, NestingStopsAtTheLimit) {
  // Gives levels array headers followed by the number 1, so the header at index i is read at depth
  // i.
  const auto nested = [](std::size_t levels) {
    std::string bytes(levels, static_cast<char>(0x91));  // one-element arrays inside each other
    bytes.push_back(0x01);
    return bytes;
  };
  // Together with the next call this pins the default limit from both sides: 1024 levels pass and
  // 1025 don't.
  EXPECT_TRUE(decode(nested(1024)));
  auto too_deep = decode(nested(1025));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind, DecodeErrorKind::TooDeep);
  // The refused array is the one at index 1024, so the offset shows that the reader stepped back
  // to its header.
  EXPECT_EQ(too_deep.error().offset, 1024u);
  // Far deeper input is refused the same way, without exhausting the stack.
  EXPECT_EQ(decode(nested(1'000'000)).error().kind, DecodeErrorKind::TooDeep);
  // With a limit of 2 the arrays at depths 0 and 1 are accepted and the third is refused.
  EXPECT_EQ(decode(nested(3), 2).error().kind, DecodeErrorKind::TooDeep);
}

// These values stay below the cuts, so they show the plain form: strings in quotes, no spaces, and
// a map's key and value joined by a colon.
TEST(MsgpackDescribe, ShowsValuesShortly) {
  EXPECT_EQ(describe(of(std::string("text"))), "\"text\"");
  EXPECT_EQ(describe(of(Array{of(std::uint64_t{1}), of(Nil{}), of(-2.5)})), "[1,nil,-2.5]");
  EXPECT_EQ(describe(of(Map{{of(std::string("a")), of(true)}})), "{\"a\":true}");
}

}  // namespace
