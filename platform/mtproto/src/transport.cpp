// Intermediate framing, plain messages and message ids.
#include "kova/mtproto/transport.hpp"

#include "kova/mtproto/tl.hpp"

namespace kova::mtproto {

// Puts a four-byte little-endian length before each payload and cuts the incoming stream back into
// packets, however the bytes were split on arrival. PacketReader keeps an unfinished tail in
// buffer_ between feeds and ignores all input after one invalid length. Plain messages carry a
// zero key id, a message id and an exact body length.
Bytes frame_packet(ByteView payload) {
  TlWriter w;
  w.u32(static_cast<std::uint32_t>(payload.size())).raw(payload);
  return w.take();
}

std::vector<Packet> PacketReader::feed(ByteView bytes) {
  std::vector<Packet> out;
  if (broken_) return out;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  while (buffer_.size() - at >= 4) {
    const std::size_t length = buffer_[at] | (std::size_t{buffer_[at + 1]} << 8) | (std::size_t{buffer_[at + 2]} << 16) |
                               (std::size_t{buffer_[at + 3]} << 24);
    // After a bad length the next packet's start is unknown, so the stream cannot be picked up
    // again.
    if (length > kMaxPacketBytes || length < 4 || length % 4 != 0) {
      broken_ = true;
      out.emplace_back(BrokenStream{});
      buffer_.clear();
      return out;
    }
    if (buffer_.size() - at - 4 < length) break;
    const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(at + 4);
    // Four bytes are too short for a message and carry a signed error code.
    if (length == 4) {
      TlReader r(ByteView(&*begin, 4));
      out.emplace_back(TransportError{*r.i32()});
    } else {
      out.emplace_back(Bytes(begin, begin + static_cast<std::ptrdiff_t>(length)));
    }
    at += 4 + length;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

Bytes plain_message(std::int64_t msg_id, ByteView body) {
  TlWriter w;
  w.u64(0).i64(msg_id).u32(static_cast<std::uint32_t>(body.size())).raw(body);
  return w.take();
}

std::optional<PlainMessage> read_plain_message(ByteView packet) {
  TlReader r(packet);
  const auto key_id = r.u64();
  const auto msg_id = r.i64();
  const auto length = r.u32();
  if (!key_id || *key_id != 0 || !msg_id || !length || *length != r.remaining()) return std::nullopt;
  auto body = r.raw(*length);
  if (!body) return std::nullopt;
  return PlainMessage{*msg_id, std::move(*body)};
}

std::int64_t MessageIds::next(std::int64_t unix_nanos) {
  const std::int64_t seconds = unix_nanos / 1'000'000'000;
  // For 1.5 seconds, seconds is 1 and fraction 500000000, which scales to 2147483648, half of the
  // low 32 bits.
  const std::int64_t fraction = unix_nanos % 1'000'000'000;
  // The fraction of the second in the low 32 bits, the two lowest bits clear.
  std::int64_t id = (seconds << 32) | ((fraction * 4294967296LL / 1'000'000'000) & ~std::int64_t{3});
  // If the clock stalls or steps back, ids still rise, and adding 4 keeps the two lowest bits
  // clear.
  if (id <= last_) id = last_ + 4;
  last_ = id;
  return id;
}

}  // namespace kova::mtproto
