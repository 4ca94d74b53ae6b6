// Fresh record ids: SipHash-1-3 (zero keys) over the clock and a process-wide counter.
#include "kova/storage/ids.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>

namespace kova::storage {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

// SipHash-1-3 with both keys zero (the key words are then the bare constants).
static std::uint64_t siphash13_zero_key(const unsigned char* data, std::size_t size) {
  SipState s;
  const std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(data + i, 8));
  std::uint64_t last = static_cast<std::uint64_t>(size & 0xFF) << 56;
  last |= load_le(data + whole, size - whole);
  s.absorb(last);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string make_id(std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos_signed = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock before the epoch counts as 0; 64 bits of nanoseconds reach the year 2554, the upper
  // half of the 128-bit little-endian count is zero until then.
  const unsigned __int128 nanos = nanos_signed < 0 ? 0 : static_cast<unsigned __int128>(nanos_signed);
  const std::uint64_t value = counter.fetch_add(1, std::memory_order_relaxed);

  unsigned char bytes[24];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(nanos >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes[16 + i] = static_cast<unsigned char>(value >> (8 * i));
  return fmt::format("{}-{:016x}", prefix, siphash13_zero_key(bytes, sizeof bytes));
}

}  // namespace kova::storage
