// SipHash-1-3 with both key halves zero: short, stable fingerprints and ids (not a secret MAC).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kova::hash {

// Fed in pieces; the result depends only on the bytes written, not on how they were split.
class SipHash13 {
 public:
  SipHash13();
  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace kova::hash
