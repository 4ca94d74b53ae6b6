// The TCP intermediate transport: the four 0xee bytes once, then each packet as a little-endian
// 32-bit length and the payload. A 4-byte payload is a transport error code (negative).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "kova/mtproto/crypto.hpp"

namespace kova::mtproto {

inline constexpr std::array<std::uint8_t, 4> kIntermediateTag{0xee, 0xee, 0xee, 0xee};
// Packets larger than this are refused as a broken stream.
inline constexpr std::size_t kMaxPacketBytes = 16u * 1024 * 1024;

Bytes frame_packet(ByteView payload);

struct TransportError {
  std::int32_t code = 0;  // -404: the auth key is unknown to the server
  bool operator==(const TransportError&) const = default;
};
struct BrokenStream {
  bool operator==(const BrokenStream&) const = default;
};
using Packet = std::variant<Bytes, TransportError, BrokenStream>;

// Cuts the received bytes into packets as they arrive.
class PacketReader {
 public:
  // Appends bytes; answers the packets completed by them, in order. After a BrokenStream nothing
  // more is read.
  std::vector<Packet> feed(ByteView bytes);

 private:
  Bytes buffer_;
  bool broken_ = false;
};

// A plain (unencrypted) message of the key exchange: auth_key_id 0, msg_id, length, body.
Bytes plain_message(std::int64_t msg_id, ByteView body);
struct PlainMessage {
  std::int64_t msg_id = 0;
  Bytes body;
};
std::optional<PlainMessage> read_plain_message(ByteView packet);

// Client message ids: about unix time times 2^32, divisible by 4, strictly increasing.
class MessageIds {
 public:
  // `unix_nanos` is the corrected clock; an id never goes back even if the clock does.
  std::int64_t next(std::int64_t unix_nanos);

 private:
  std::int64_t last_ = 0;
};

}  // namespace kova::mtproto
