// SipHash-1-3 with zero keys.
#include "kova/hash/siphash.hpp"

namespace kova::hash {

namespace {
// Needs b from 1 to 63: at 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
}  // namespace

SipHash13::SipHash13()
    : v0_(0x736f6d6570736575ULL), v1_(0x646f72616e646f6dULL), v2_(0x6c7967656e657261ULL), v3_(0x7465646279746573ULL) {}

void SipHash13::compress(std::uint64_t m) {
  v3_ ^= m;
  // One compression round (SipHash-1-3).
  v0_ += v1_;
  v1_ = rotl(v1_, 13);
  v1_ ^= v0_;
  v0_ = rotl(v0_, 32);
  v2_ += v3_;
  v3_ = rotl(v3_, 16);
  v3_ ^= v2_;
  v0_ += v3_;
  v3_ = rotl(v3_, 21);
  v3_ ^= v0_;
  v2_ += v1_;
  v1_ = rotl(v1_, 17);
  v1_ ^= v2_;
  v2_ = rotl(v2_, 32);
  v0_ ^= m;
}

void SipHash13::write(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    // The first byte goes lowest whatever the host's byte order: 0x01 then 0x02 gives 0x0201. A
    // partial word waits in tail_ for the next call.
    tail_ |= static_cast<std::uint64_t>(b) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  length_ += bytes.size();
}

void SipHash13::write(std::string_view bytes) {
  write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::uint64_t SipHash13::finish() const {
  // Works on a copy, so more bytes can be written after a call.
  SipHash13 s = *this;
  // At most seven bytes are pending, in bits 0 to 55, which leaves the top byte free for the
  // length modulo 256.
  std::uint64_t b = ((length_ & 0xFF) << 56) | s.tail_;
  s.compress(b);
  s.v2_ ^= 0xFF;
  for (int i = 0; i < 3; ++i) {
    s.v0_ += s.v1_;
    s.v1_ = rotl(s.v1_, 13);
    s.v1_ ^= s.v0_;
    s.v0_ = rotl(s.v0_, 32);
    s.v2_ += s.v3_;
    s.v3_ = rotl(s.v3_, 16);
    s.v3_ ^= s.v2_;
    s.v0_ += s.v3_;
    s.v3_ = rotl(s.v3_, 21);
    s.v3_ ^= s.v0_;
    s.v2_ += s.v1_;
    s.v1_ = rotl(s.v1_, 17);
    s.v1_ ^= s.v2_;
    s.v2_ = rotl(s.v2_, 32);
  }
  return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

}  // namespace kova::hash
