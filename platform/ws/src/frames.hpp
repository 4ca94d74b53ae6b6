// The client's side of the frame layer once the upgrade is done: a reader that goes through every
// frame already buffered in one synchronous pass, and the frame heads of what the client writes.
// A message costs its bytes however it is framed: each frame costs a few comparisons, and only
// running out of buffered bytes costs a read of the socket. A message of more frames than a real
// peer sends is refused as an oversized one is: dropped as it arrives, and the next one read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kova::ws::detail {

enum class Opcode : std::uint8_t { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

struct FrameLimits {
  std::size_t max_message_bytes = 16u * 1024 * 1024;
  std::size_t max_message_fragments = 1024;
};

// What the reader stopped at.
struct ReadStep {
  enum class Kind : std::uint8_t {
    NeedBytes,  // everything buffered is taken: read the socket
    Message,    // a whole message: text tells its kind, data holds it
    Refused,    // a message over a limit went by, dropped: bytes and fragments say how large it was
    Ping,       // data: the payload to answer with
    Pong,
    Close,      // the peer's close frame: code (0 when it sent none) and its reason in data
    Failed,     // the peer broke the protocol: data says how, code is the close code to answer with
  };
  Kind kind = Kind::NeedBytes;
  bool text = false;
  std::string data;
  std::uint16_t code = 0;
  std::uint64_t bytes = 0;
  std::uint64_t fragments = 0;
  bool too_many_fragments = false;  // Refused for its frames rather than its bytes
};

class FrameReader {
 public:
  explicit FrameReader(FrameLimits limits) : limits_(limits) {}

  // Room after the buffered bytes for at least `n` more.
  std::span<char> room(std::size_t n);
  void commit(std::size_t n) noexcept { end_ += n; }
  void append(std::string_view bytes);
  std::size_t buffered() const noexcept { return end_ - pos_; }

  // Takes frames from the buffer up to the first that the caller acts on, or to its end.
  ReadStep next();

 private:
  ReadStep fail(std::uint16_t code, std::string what);
  ReadStep control(Opcode op, std::string_view payload);

  FrameLimits limits_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;

  // The data frame being read and the message it belongs to.
  bool in_frame_ = false;
  bool frame_fin_ = false;
  std::uint64_t frame_left_ = 0;
  bool in_message_ = false;
  bool text_ = false;
  bool refused_ = false;
  bool refused_for_fragments_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t fragments_ = 0;
  std::string message_;
};

// The head of one client frame (always masked with `key`): its bytes in `out`, their count returned.
std::size_t client_frame_head(Opcode op, std::uint64_t length, const std::uint8_t (&key)[4], std::uint8_t (&out)[14]);

// A fresh key for one frame, from the TLS library's generator (the peer must not guess it).
void random_mask_key(std::uint8_t (&key)[4]) noexcept;

// XORs the bytes with the key, as a client's payload goes out.
void mask_bytes(std::span<char> bytes, const std::uint8_t (&key)[4]) noexcept;

// A close frame's payload: the code (none when 0) and a reason of at most 123 bytes.
std::string close_payload(std::uint16_t code, std::string_view reason);

}  // namespace kova::ws::detail
