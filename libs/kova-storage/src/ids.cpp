// Fresh record ids: SipHash-1-3 (zero keys) over the clock and a process-wide counter.
#include "kova/storage/ids.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>

#include "kova/hash/siphash.hpp"

namespace kova::storage {

std::string make_id(std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos_signed = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock before the epoch counts as 0; 64 bits of nanoseconds reach the year 2554, the upper
  // half of the 128-bit little-endian count is zero until then.
  const unsigned __int128 nanos = nanos_signed < 0 ? 0 : static_cast<unsigned __int128>(nanos_signed);
  const std::uint64_t value = counter.fetch_add(1, std::memory_order_relaxed);

  std::uint8_t bytes[24];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(nanos >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes[16 + i] = static_cast<std::uint8_t>(value >> (8 * i));
  hash::SipHash13 h;
  h.write(std::span<const std::uint8_t>(bytes, sizeof bytes));
  return fmt::format("{}-{:016x}", prefix, h.finish());
}

}  // namespace kova::storage
