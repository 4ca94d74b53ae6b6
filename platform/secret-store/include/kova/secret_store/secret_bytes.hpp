// A byte buffer for secrets: guarded memory that is zeroed when released and never printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kova::secret_store {

// Move-only. The bytes live in their own guarded allocation (guard pages, locked against
// swapping where the system allows it); the allocation is overwritten with zeros when the
// buffer is released, moved from or wiped. No formatter or stream operator exists on purpose.
class SecretBytes {
 public:
  SecretBytes() = default;
  // n zero bytes. An empty buffer holds no allocation.
  explicit SecretBytes(std::size_t n);
  static SecretBytes copy_of(std::span<const std::uint8_t> bytes);
  static SecretBytes copy_of(std::string_view text);

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  // False when an allocation of a non-empty size failed.
  bool valid() const noexcept { return size_ == 0 || data_ != nullptr; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  std::span<std::uint8_t> bytes() noexcept { return {data_, size_}; }
  // The bytes as text (no copy); valid while the buffer lives.
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  // Constant-time comparison.
  bool equals(std::span<const std::uint8_t> other) const noexcept;

  // Zeroes and releases the allocation; the buffer is empty afterwards.
  void wipe() noexcept;
  // Makes the bytes read-only for the rest of their life (keys that never change).
  void make_read_only() noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool read_only_ = false;
};

// Overwrites memory the compiler may not elide (plain strings that briefly held a secret).
void wipe_memory(void* data, std::size_t size) noexcept;

}  // namespace kova::secret_store
