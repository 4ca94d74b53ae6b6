// Guarded secret buffers on libsodium's allocator.
#include "kova/secret_store/secret_bytes.hpp"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace kova::secret_store {

namespace {
bool sodium_ready() {
  // sodium_init returns 1 when the library is already set up, so both 0 and 1 count as ready. The
  // static keeps the first result for later calls.
  static const bool ready = sodium_init() >= 0;
  return ready;
}
}  // namespace

SecretBytes::SecretBytes(std::size_t n) {
  if (n == 0 || !sodium_ready()) {
    return;
  }
  data_ = static_cast<std::uint8_t*>(sodium_malloc(n));
  size_ = n;
  if (data_ != nullptr) {
    // sodium_malloc fills fresh memory with a nonzero pattern, so zeros have to be written here.
    std::memset(data_, 0, n);
  }
}

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
  SecretBytes out(bytes.size());
  if (out.data_ != nullptr) {
    std::memcpy(out.data_, bytes.data(), bytes.size());
  }
  return out;
}

SecretBytes SecretBytes::copy_of(std::string_view text) {
  return copy_of(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      read_only_(std::exchange(other.read_only_, false)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old buffer goes first; overwriting the pointer would leave its secret allocated with no
    // owner.
    wipe();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    read_only_ = std::exchange(other.read_only_, false);
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

bool SecretBytes::equals(std::span<const std::uint8_t> other) const noexcept {
  if (other.size() != size_) {
    return false;
  }
  if (size_ == 0) {
    return true;
  }
  // The comparison takes the same time wherever the contents differ; only a length mismatch
  // returns early.
  return sodium_memcmp(data_, other.data(), size_) == 0;
}

void SecretBytes::wipe() noexcept {
  if (data_ != nullptr) {
    // Zeroing a read-only page would fault, so write access comes back first. The fields reset
    // below turn a second call, such as the destructor's after an explicit wipe, into a no-op.
    if (read_only_) {
      sodium_mprotect_readwrite(data_);
    }
    sodium_memzero(data_, size_);
    sodium_free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  read_only_ = false;
}

void SecretBytes::make_read_only() noexcept {
  if (data_ != nullptr && !read_only_) {
    // The flag follows the actual protection: if the call fails, the buffer stays writable and
    // usable.
    read_only_ = sodium_mprotect_readonly(data_) == 0;
  }
}

void wipe_memory(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) {
    sodium_memzero(data, size);
  }
}

}  // namespace kova::secret_store
