// TL writer and reader.
#include "kova/mtproto/tl.hpp"

namespace kova::mtproto {

// Turns numbers and byte strings into TL's little-endian wire form and back. The writer appends to
// out_ and returns itself so that calls chain; the reader moves pos_ through in_ after need has
// confirmed the bytes are there. The first short or invalid read sets failed_, and later reads
// then yield nothing, so a caller may read several fields and check them together.
TlWriter& TlWriter::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}

TlWriter& TlWriter::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}

TlWriter& TlWriter::raw(ByteView bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

TlWriter& TlWriter::bytes(ByteView bytes) {
  // Sizes below 254 take one length byte; larger ones take the marker 254 and three length bytes,
  // so a size must fit in 24 bits.
  std::size_t header = 1;
  if (bytes.size() < 254) {
    out_.push_back(static_cast<std::uint8_t>(bytes.size()));
  } else {
    header = 4;
    out_.push_back(254);
    for (int i = 0; i < 3; ++i) out_.push_back(static_cast<std::uint8_t>(bytes.size() >> (8 * i)));
  }
  raw(bytes);
  // header now also counts the padding: 5 bytes of data make 1 + 5 = 6, so two zeros follow.
  while ((header + bytes.size()) % 4 != 0) {
    out_.push_back(0);
    ++header;
  }
  return *this;
}

TlWriter& TlWriter::string(std::string_view text) {
  return bytes(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool TlReader::need(std::size_t n) {
  // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could.
  if (failed_ || in_.size() - pos_ < n) {
    failed_ = true;
    return false;
  }
  return true;
}

std::optional<std::uint32_t> TlReader::u32() {
  if (!need(4)) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in_[pos_ + static_cast<std::size_t>(i)]) << (8 * i);
  pos_ += 4;
  return v;
}

std::optional<std::int32_t> TlReader::i32() {
  auto v = u32();
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::optional<std::uint64_t> TlReader::u64() {
  if (!need(8)) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in_[pos_ + static_cast<std::size_t>(i)]) << (8 * i);
  pos_ += 8;
  return v;
}

std::optional<std::int64_t> TlReader::i64() {
  auto v = u64();
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

std::optional<Bytes> TlReader::raw(std::size_t n) {
  if (!need(n)) return std::nullopt;
  Bytes out(in_.begin() + static_cast<std::ptrdiff_t>(pos_), in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return out;
}

std::optional<Bytes> TlReader::bytes() {
  if (!need(1)) return std::nullopt;
  std::size_t length = in_[pos_];
  std::size_t header = 1;
  if (length == 254) {
    if (!need(4)) return std::nullopt;
    length = in_[pos_ + 1] | (std::size_t{in_[pos_ + 2]} << 8) | (std::size_t{in_[pos_ + 3]} << 16);
    header = 4;
  } else if (length == 255) {
    failed_ = true;
    return std::nullopt;
  }
  // Rounds up to a multiple of four: length 5 gives (1 + 5 + 3) / 4 * 4 = 8, length 300 gives (4 +
  // 300 + 3) / 4 * 4 = 304.
  const std::size_t padded = (header + length + 3) / 4 * 4;
  if (!need(padded)) return std::nullopt;
  Bytes out(in_.begin() + static_cast<std::ptrdiff_t>(pos_ + header),
            in_.begin() + static_cast<std::ptrdiff_t>(pos_ + header + length));
  pos_ += padded;
  return out;
}

std::optional<std::string> TlReader::string() {
  auto b = bytes();
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}

std::optional<bool> TlReader::boolean() {
  auto v = u32();
  if (!v) return std::nullopt;
  if (*v == kBoolTrue) return true;
  if (*v == kBoolFalse) return false;
  // Any other id fails the whole reader, although its four bytes were consumed.
  failed_ = true;
  return std::nullopt;
}

bool TlReader::skip(std::size_t n) {
  if (!need(n)) return false;
  pos_ += n;
  return true;
}

}  // namespace kova::mtproto
