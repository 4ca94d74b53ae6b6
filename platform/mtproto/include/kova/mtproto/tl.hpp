// TL, the binary form of MTProto objects: little-endian integers, 128/256-bit nonces, byte strings
// with their length prefix and padding to 4 bytes, and the boxed vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kova/mtproto/crypto.hpp"

namespace kova::mtproto {

inline constexpr std::uint32_t kVectorId = 0x1cb5c415;
inline constexpr std::uint32_t kBoolTrue = 0x997275b5;
inline constexpr std::uint32_t kBoolFalse = 0xbc799737;

class TlWriter {
 public:
  TlWriter& u32(std::uint32_t v);
  TlWriter& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  TlWriter& u64(std::uint64_t v);
  TlWriter& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
  // Raw bytes as they are (nonces: int128, int256).
  TlWriter& raw(ByteView bytes);
  // A TL byte string: a 1-byte length (or 254 and a 3-byte length), the bytes, padding to 4.
  TlWriter& bytes(ByteView bytes);
  TlWriter& string(std::string_view text);
  TlWriter& boolean(bool v) { return u32(v ? kBoolTrue : kBoolFalse); }
  // The boxed vector's id and count; the elements follow.
  TlWriter& vector_header(std::uint32_t count) { return u32(kVectorId).u32(count); }

  const Bytes& data() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads from a view; any read past the end fails that read and every later one.
class TlReader {
 public:
  explicit TlReader(ByteView in) : in_(in) {}
  std::optional<std::uint32_t> u32();
  std::optional<std::int32_t> i32();
  std::optional<std::uint64_t> u64();
  std::optional<std::int64_t> i64();
  std::optional<Bytes> raw(std::size_t n);
  std::optional<Bytes> bytes();
  std::optional<std::string> string();
  std::optional<bool> boolean();
  bool skip(std::size_t n);
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return failed_ ? 0 : in_.size() - pos_; }
  bool failed() const { return failed_; }

 private:
  bool need(std::size_t n);
  ByteView in_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace kova::mtproto
