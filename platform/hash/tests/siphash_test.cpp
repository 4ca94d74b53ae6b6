// SipHash-1-3 with zero keys: known values, and the same value however the bytes are split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/hash/siphash.hpp"

namespace {

using kova::hash::SipHash13;

std::uint64_t of(std::string_view text) {
  SipHash13 h;
  h.write(text);
  return h.finish();
}

TEST(SipHash13, KnownValues) {
  struct Case {
    std::string_view text;
    std::uint64_t value;
  };
  // Lengths around one 8-byte word: none, a tail only, a whole word, a word and a tail.
  const Case cases[] = {
      {"", 0xd1fba762150c532cULL},         {"a", 0x407448d2b89b1813ULL},
      {"abcdefg", 0x6db12aae9070f506ULL},  {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"abcdefghi", 0xf89b34a3d11eb6e5ULL}, {"The quick brown fox jumps over the lazy dog", 0x8df676d3d00c451eULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(of(c.text), c.value);
  }
  std::vector<std::uint8_t> counting(24);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  SipHash13 h;
  h.write(counting);
  EXPECT_EQ(h.finish(), 0x31185a47af932f3aULL);
}

TEST(SipHash13, SplitWritesAndRepeatedFinish) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    SipHash13 h;
    h.write(std::string_view(text).substr(0, cut));
    h.write(std::string_view(text).substr(cut));
    EXPECT_EQ(h.finish(), of(text));
    // finish() leaves the state as it was.
    EXPECT_EQ(h.finish(), of(text));
  }
}

}  // namespace
