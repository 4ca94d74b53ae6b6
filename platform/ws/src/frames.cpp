// The frame reader and the client's frame heads.
#include "frames.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include <openssl/rand.h>

#include "kova/text/utf8.hpp"

namespace kova::ws::detail {

namespace {

// Close codes a peer may send: the defined ones, and those of applications and registrations.
bool valid_close_code(std::uint16_t code) {
  // 1004 to 1006 fall between the two ranges and are refused: 1005 and 1006 only report a state
  // locally and never travel in a frame.
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000;
}

}  // namespace

// The span covers the whole free tail, so it can be longer than `n`. Bytes written there count as
// buffered only after commit(), and a later call may move or reallocate the buffer, so an earlier
// span must not be kept.
std::span<char> FrameReader::room(std::size_t n) {
  if (pos_ == end_) {
    pos_ = 0;
    end_ = 0;
  }
  if (buffer_.size() - end_ < n) {
    // What is left of the buffered bytes goes to the front before the buffer grows.
    if (pos_ > 0) {
      // Source and destination can overlap, which memcpy does not allow.
      std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (buffer_.size() - end_ < n) buffer_.resize(end_ + n);
  }
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void FrameReader::append(std::string_view bytes) {
  auto space = room(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

// Only builds the step: the reader's state is not reset, so a Failed step ends the use of this
// reader.
ReadStep FrameReader::fail(std::uint16_t code, std::string what) {
  ReadStep out;
  out.kind = ReadStep::Kind::Failed;
  out.code = code;
  out.data = std::move(what);
  return out;
}

// The payload is a view into the buffer, so what the step keeps of it is copied before the next
// room() can move those bytes.
ReadStep FrameReader::control(Opcode op, std::string_view payload) {
  ReadStep out;
  switch (op) {
    case Opcode::Ping:
      out.kind = ReadStep::Kind::Ping;
      out.data = std::string(payload);
      return out;
    case Opcode::Pong: out.kind = ReadStep::Kind::Pong; return out;
    default: break;
  }
  out.kind = ReadStep::Kind::Close;
  // A close frame without a code is legal; the code stays 0 to tell it from one that was sent.
  if (payload.empty()) return out;
  if (payload.size() == 1) return fail(1002, "a close frame of one byte");
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  // The code comes high byte first: 0x03 0xE8 gives 1000.
  out.code = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  if (!valid_close_code(out.code)) return fail(1002, "a close frame with the code " + std::to_string(out.code));
  payload.remove_prefix(2);
  if (!text::is_valid_utf8(payload)) return fail(1007, "a close reason that is not UTF-8");
  out.data = std::string(payload);
  return out;
}

ReadStep FrameReader::next() {
  for (;;) {
    if (!in_frame_) {
      const std::size_t available = end_ - pos_;
      // An empty step means NeedBytes. Nothing has been consumed yet, so the same head is parsed
      // again from its start once more bytes are in.
      if (available < 2) return {};
      const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
      const bool fin = (p[0] & 0x80) != 0;
      const unsigned op_bits = p[0] & 0x0F;
      std::size_t head = 2;
      std::uint64_t length = p[1] & 0x7F;
      if (length == 126) {
        head = 4;
        if (available < head) return {};
        length = (std::uint64_t{p[2]} << 8) | p[3];
        if (length < 126) return fail(1002, "a frame length not in its shortest form");
      } else if (length == 127) {
        head = 10;
        if (available < head) return {};
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
        if ((length >> 63) != 0) return fail(1002, "a frame length over 63 bits");
        if (length < 65536) return fail(1002, "a frame length not in its shortest form");
      }
      if ((p[0] & 0x70) != 0) return fail(1002, "a frame with reserved bits set");
      if ((p[1] & 0x80) != 0) return fail(1002, "a masked frame from the server");
      // Control frames may come between the fragments of a message, so this branch leaves the
      // message state untouched.
      if ((op_bits & 0x8) != 0) {
        const auto op = static_cast<Opcode>(op_bits);
        if (op != Opcode::Close && op != Opcode::Ping && op != Opcode::Pong) {
          return fail(1002, "a frame of the unknown opcode " + std::to_string(op_bits));
        }
        if (!fin) return fail(1002, "a fragmented control frame");
        if (length > 125) return fail(1002, "a control frame over 125 bytes");
        // A control frame is taken whole or not at all; its limit of 125 bytes keeps this wait
        // small.
        if (available < head + length) return {};
        const std::string_view payload(buffer_.data() + pos_ + head, static_cast<std::size_t>(length));
        pos_ += head + static_cast<std::size_t>(length);
        return control(op, payload);
      }
      if (op_bits == static_cast<unsigned>(Opcode::Continuation)) {
        if (!in_message_) return fail(1002, "a continuation frame outside a message");
      } else if (op_bits == static_cast<unsigned>(Opcode::Text) || op_bits == static_cast<unsigned>(Opcode::Binary)) {
        if (in_message_) return fail(1002, "a new message before the last one ended");
        in_message_ = true;
        text_ = op_bits == static_cast<unsigned>(Opcode::Text);
        refused_ = false;
        refused_for_fragments_ = false;
        size_ = 0;
        fragments_ = 0;
        message_.clear();
      } else {
        return fail(1002, "a frame of the unknown opcode " + std::to_string(op_bits));
      }
      // A data frame's head is consumed at once and its payload in pieces, so in_frame_ makes the
      // next call resume in the payload.
      pos_ += head;
      in_frame_ = true;
      frame_fin_ = fin;
      frame_left_ = length;
      // Frames are counted by their heads, so empty ones count too: with a limit of 1024, the
      // 1025th refuses the message. The first limit passed decides the reason reported.
      if (++fragments_ > limits_.max_message_fragments && !refused_) {
        refused_ = true;
        refused_for_fragments_ = true;
        // Swapping frees the memory at once, where clear() would keep the capacity.
        std::string().swap(message_);
      }
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, end_ - pos_));
    if (take > 0) {
      // Counting goes on after a refusal, so the Refused step can report the full size. The check
      // comes before the append, so message_ never holds more than the limit.
      size_ += take;
      if (!refused_ && size_ > limits_.max_message_bytes) {
        refused_ = true;
        std::string().swap(message_);
      }
      if (!refused_) message_.append(buffer_.data() + pos_, take);
      pos_ += take;
      frame_left_ -= take;
    }
    if (frame_left_ > 0) return {};
    in_frame_ = false;
    if (!frame_fin_) continue;
    in_message_ = false;
    ReadStep out;
    out.text = text_;
    out.bytes = size_;
    out.fragments = fragments_;
    if (refused_) {
      out.kind = ReadStep::Kind::Refused;
      out.too_many_fragments = refused_for_fragments_;
      return out;
    }
    // Checked on the whole message, because a fragment may end in the middle of a character.
    if (text_ && !text::is_valid_utf8(message_)) return fail(1007, "a text message that is not UTF-8");
    out.kind = ReadStep::Kind::Message;
    out.data = std::exchange(message_, std::string());
    return out;
  }
}

// The longest head fills `out` exactly: 2 bytes, 8 of length and 4 of key. A length of 300 is
// written as 0xFE 0x01 0x2C. FIN is set on each frame, so a message goes out unfragmented.
std::size_t client_frame_head(Opcode op, std::uint64_t length, const std::uint8_t (&key)[4], std::uint8_t (&out)[14]) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>(0x80 | static_cast<unsigned>(op));
  if (length < 126) {
    out[n++] = static_cast<std::uint8_t>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out[n++] = 0x80 | 126;
    out[n++] = static_cast<std::uint8_t>(length >> 8);
    out[n++] = static_cast<std::uint8_t>(length);
  } else {
    out[n++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<std::uint8_t>(length >> shift);
  }
  for (const std::uint8_t k : key) out[n++] = k;
  return n;
}

void random_mask_key(std::uint8_t (&key)[4]) noexcept {
  if (RAND_bytes(key, sizeof key) == 1) return;
  // The generator failed: a key nobody outside can name is all the protocol needs of it.
  thread_local std::mt19937 fallback{std::random_device{}()};
  const auto bits = static_cast<std::uint32_t>(fallback());
  for (int i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// Masking twice with one key restores the bytes. The key starts over at each call, so a payload
// masked in pieces must be split at multiples of 4.
void mask_bytes(std::span<char> bytes, const std::uint8_t (&key)[4]) noexcept {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(static_cast<std::uint8_t>(bytes[i]) ^ key[i & 3]);
  }
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string out;
  if (code == 0) return out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  // With the code's 2 bytes, 123 bytes of reason reach the 125 a control frame may carry.
  out.append(reason.substr(0, 123));
  return out;
}

}  // namespace kova::ws::detail
