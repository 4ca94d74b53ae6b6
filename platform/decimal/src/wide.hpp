// A fixed-size unsigned integer for the intermediate results that outgrow 128 bits.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "kova/decimal/decimal.hpp"

namespace kova::decimal_detail {

// 10^n for n in 0..38.
constexpr std::array<UInt128, 39> kPow10 = [] {
  std::array<UInt128, 39> table{};
  UInt128 value = 1;
  for (auto& entry : table) {
    entry = value;
    value *= 10;
  }
  return table;
}();

// (high * 2^64 + low) / divisor for high < divisor, so that the quotient fits 64 bits; the
// remainder goes to rest. One instruction on x86-64, where the compiler would call the library's
// 128-bit division.
inline std::uint64_t divide_128_by_64(std::uint64_t high, std::uint64_t low, std::uint64_t divisor,
                                      std::uint64_t& rest) noexcept {
#if defined(__x86_64__)
  std::uint64_t quotient;
  __asm__("divq %[d]" : "=a"(quotient), "=d"(rest) : [d] "rm"(divisor), "a"(low), "d"(high) : "cc");
  return quotient;
#else
  const UInt128 n = (static_cast<UInt128>(high) << 64) | low;
  rest = static_cast<std::uint64_t>(n % divisor);
  return static_cast<std::uint64_t>(n / divisor);
#endif
}

// 384 bits in 32-bit limbs, least significant first: holds a 96-bit magnitude times 10^86,
// more than any product, aligned sum or scaled dividend needs.
struct Wide {
  static constexpr int kLimbs = 12;
  std::array<std::uint32_t, kLimbs> limb{};

  static Wide from(UInt128 value) noexcept {
    Wide w;
    for (int i = 0; i < 4; ++i) {
      w.limb[i] = static_cast<std::uint32_t>(value >> (32 * i));
    }
    return w;
  }

  bool is_zero() const noexcept {
    for (auto l : limb) {
      if (l != 0) return false;
    }
    return true;
  }
  bool fits_96() const noexcept {
    for (int i = 3; i < kLimbs; ++i) {
      if (limb[i] != 0) return false;
    }
    return true;
  }
  // Bits needed to write the value.
  int bit_length() const noexcept {
    for (int i = kLimbs - 1; i >= 0; --i) {
      if (limb[i] != 0) return 32 * i + (32 - std::countl_zero(limb[i]));
    }
    return 0;
  }
  UInt128 low128() const noexcept {
    UInt128 v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 32) | limb[i];
    return v;
  }
  bool is_odd() const noexcept { return (limb[0] & 1U) != 0; }

  // Multiplies by factor (below 2^96); false when the product does not fit.
  bool mul(UInt128 factor) noexcept {
    const std::uint32_t f[3] = {static_cast<std::uint32_t>(factor), static_cast<std::uint32_t>(factor >> 32),
                                static_cast<std::uint32_t>(factor >> 64)};
    std::array<std::uint64_t, kLimbs + 3> acc{};
    for (int i = 0; i < kLimbs; ++i) {
      if (limb[i] == 0) continue;
      std::uint64_t carry = 0;
      for (int j = 0; j < 3; ++j) {
        const std::uint64_t cur = acc[i + j] + static_cast<std::uint64_t>(limb[i]) * f[j] + carry;
        acc[i + j] = cur & 0xffffffffU;
        carry = cur >> 32;
      }
      for (int k = i + 3; carry != 0; ++k) {
        const std::uint64_t cur = acc[k] + carry;
        acc[k] = cur & 0xffffffffU;
        carry = cur >> 32;
      }
    }
    for (int i = kLimbs; i < kLimbs + 3; ++i) {
      if (acc[i] != 0) return false;
    }
    for (int i = 0; i < kLimbs; ++i) limb[i] = static_cast<std::uint32_t>(acc[i]);
    return true;
  }

  // Multiplies by 10^n; false on overflow.
  bool mul_pow10(unsigned n) noexcept {
    while (n > 0) {
      const unsigned step = n > 28 ? 28 : n;
      if (!mul(kPow10[step])) return false;
      n -= step;
    }
    return true;
  }

  // Adds a value below 2^96; false on overflow.
  bool add(UInt128 value) noexcept {
    std::uint64_t carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
      const std::uint64_t add_limb = i < 4 ? static_cast<std::uint32_t>(value >> (32 * i)) : 0;
      const std::uint64_t cur = static_cast<std::uint64_t>(limb[i]) + add_limb + carry;
      limb[i] = static_cast<std::uint32_t>(cur);
      carry = cur >> 32;
    }
    return carry == 0;
  }

  void add(const Wide& other) noexcept {
    std::uint64_t carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
      const std::uint64_t cur = static_cast<std::uint64_t>(limb[i]) + other.limb[i] + carry;
      limb[i] = static_cast<std::uint32_t>(cur);
      carry = cur >> 32;
    }
  }

  // this - other, with this >= other.
  void sub(const Wide& other) noexcept {
    std::int64_t borrow = 0;
    for (int i = 0; i < kLimbs; ++i) {
      std::int64_t cur = static_cast<std::int64_t>(limb[i]) - other.limb[i] - borrow;
      borrow = cur < 0 ? 1 : 0;
      if (cur < 0) cur += (std::int64_t{1} << 32);
      limb[i] = static_cast<std::uint32_t>(cur);
    }
  }

  // Divides by divisor (1 to 2^96 - 1) in place; returns the remainder.
  UInt128 divmod(UInt128 divisor) noexcept {
    int top = kLimbs - 1;
    while (top >= 0 && limb[top] == 0) --top;
    if ((divisor >> 64) == 0) {
      // Two limbs a step: the remainder stays below the divisor, so each quotient fits 64 bits.
      const auto d = static_cast<std::uint64_t>(divisor);
      std::uint64_t rem = 0;
      int i = top;
      for (; i >= 1; i -= 2) {
        const std::uint64_t pair = (static_cast<std::uint64_t>(limb[i]) << 32) | limb[i - 1];
        const std::uint64_t q = divide_128_by_64(rem, pair, d, rem);
        limb[i] = static_cast<std::uint32_t>(q >> 32);
        limb[i - 1] = static_cast<std::uint32_t>(q);
      }
      if (i == 0) {
        const std::uint64_t q = divide_128_by_64(rem >> 32, (rem << 32) | limb[0], d, rem);
        limb[0] = static_cast<std::uint32_t>(q);
      }
      return rem;
    }
    UInt128 rem = 0;
    for (int i = top; i >= 0; --i) {
      const UInt128 cur = (rem << 32) | limb[i];
      limb[i] = static_cast<std::uint32_t>(cur / divisor);
      rem = cur % divisor;
    }
    return rem;
  }

  friend int compare(const Wide& a, const Wide& b) noexcept {
    for (int i = kLimbs - 1; i >= 0; --i) {
      if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
    }
    return 0;
  }
};

}  // namespace kova::decimal_detail
