// The Encoding Standard's index files (data/encoding-indexes), read as the tests' own tables of
// a pointer's code point, so that a decoder is held to the standard rather than to itself.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kova::provider::news::test_support {

using EncodingIndex = std::map<std::uint32_t, char32_t>;

// The index named `name` ("jis0208", "euc-kr", ...), read once: a pointer, a tab and a code point
// in hex a line; '#' starts a comment.
inline const EncodingIndex& encoding_index(const std::string& name) {
  static std::map<std::string, EncodingIndex> read;
  auto [at, fresh] = read.try_emplace(name);
  if (!fresh) return at->second;
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/../data/encoding-indexes/index-" + name + ".tsv");
  EXPECT_TRUE(in) << name;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab = line.find('\t');
    at->second[static_cast<std::uint32_t>(std::stoul(line.substr(0, tab)))] =
        static_cast<char32_t>(std::stoul(line.substr(tab + 1), nullptr, 16));
  }
  return at->second;
}

}  // namespace kova::provider::news::test_support
