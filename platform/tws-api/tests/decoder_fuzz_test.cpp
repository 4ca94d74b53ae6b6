// The frame buffer and the message decoder over seeded random input made of the pieces the
// protocol uses: nothing crashes or reads past its input, and every frame either decodes or
// fails with a text. (A seeded stand-in for a fuzzing engine this compiler lacks.)
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kova/tws/messages.hpp"
#include "kova/tws/wire.hpp"

using namespace kova::tws;

namespace {

std::string random_payload(std::mt19937& rng) {
  static const std::vector<std::string> ids{"1", "2", "3", "4", "5", "9", "10", "11", "15", "21", "52", "53", "55",
                                            "57", "58", "59", "61", "62", "63", "64", "101", "102", "45", "-1", "x"};
  static const std::vector<std::string> pieces{
      "", "0", "1", "-1", "2", "7", "100", "150.25", "1.7976931348623157E308", "NaN", "Infinity", "-2", "DU111",
      "AAPL", "STK", "OPT", "LMT", "MKT", "PEG BENCH", "Submitted", "None", "3", "170141183460469231731687303715884105727",
      "1e-7", "abc", "2147483647", "99999999999", "\xC3\xA9", " ", ","};
  std::string out = ids[rng() % ids.size()];
  out.push_back('\0');
  const int n = static_cast<int>(rng() % 200);
  for (int i = 0; i < n; ++i) {
    out += pieces[rng() % pieces.size()];
    if (rng() % 50 != 0) out.push_back('\0');  // now and then a field is left unended
  }
  return out;
}

TEST(TwsDecoderOnRandomInput, DecodesOrFailsWithAText) {
  std::mt19937 rng(20260105);
  std::size_t decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string payload = random_payload(rng);
    for (int sv : {100, 130, 150, 176}) {
      auto m = decode_message(payload, sv);
      if (m) {
        ++decoded;
      } else {
        EXPECT_FALSE(m.error().text.empty());
      }
    }
  }
  EXPECT_GT(decoded, 0u);
}

TEST(TwsDecoderOnRandomInput, FrameBufferNeverReadsPastItsBytes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    FrameBuffer buffer;
    std::string bytes;
    const int n = static_cast<int>(rng() % 64);
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(rng() % 4 == 0 ? rng() % 256 : rng() % 8));
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t take = std::min<std::size_t>(bytes.size() - at, 1 + rng() % 9);
      buffer.append(std::string_view(bytes).substr(at, take));
      at += take;
      for (;;) {
        auto next = buffer.next();
        if (!next || !*next) break;
        EXPECT_LE((*next)->size(), kMaxFrameBytes);
      }
    }
  }
}

}  // namespace
