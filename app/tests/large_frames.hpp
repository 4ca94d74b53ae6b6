// The large frames an outside stream may send, for the end-to-end tests of the streams: each is
// well-formed JSON whose elements are the cheapest to write and the dearest to hold as a tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kova::app::large_frames {

// "[e,e,...,e]" of at most `bytes` bytes.
inline std::string array_of(std::string_view element, std::size_t bytes) {
  std::string out = "[";
  out.reserve(bytes);
  out += element;
  while (out.size() + element.size() + 2 <= bytes) {
    out += ',';
    out += element;
  }
  out += ']';
  return out;
}

// The message padded with blanks after its end to `bytes` bytes (still one JSON document).
inline std::string padded(std::string message, std::size_t bytes) {
  if (message.size() < bytes) message.append(bytes - message.size(), ' ');
  return message;
}

// What a peer sends as frames of one byte each: 10 MiB of them (refused whatever the stream's
// cap), and 1,000 of them (a message read whole).
inline constexpr std::size_t kOneByteFlood = 10u * 1024 * 1024;
inline constexpr std::size_t kManyFragments = 1000;

// 10 MB of [1,1,...], just under 16 MiB of [{},{},...], and ten of 1 MB of [1,1,...].
inline std::vector<std::string> issue_frames() {
  std::vector<std::string> out;
  out.push_back(array_of("1", 10'000'000));
  out.push_back(array_of("{}", 16u * 1024 * 1024 - 1));
  for (int i = 0; i < 10; ++i) out.push_back(array_of("1", 1'000'000));
  return out;
}

}  // namespace kova::app::large_frames
