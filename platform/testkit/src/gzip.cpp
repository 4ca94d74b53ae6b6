// Gzip members made with zlib. The bomb repeats one fully flushed deflate block: after a full
// flush the compressor starts afresh, so every MiB of zeros compresses to the same bytes.
#include "kova/testkit/gzip.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <zlib.h>

namespace kova::testkit {

namespace {

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Raw deflate of `input` with the given flush, appended to `out`.
void deflate_into(z_stream& z, std::string_view input, int flush, std::string& out) {
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  std::vector<char> buffer(1 << 16);
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    out.append(buffer.data(), buffer.size() - z.avail_out);
  } while (z.avail_out == 0);
}

constexpr char kHeader[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};

}  // namespace

std::string gzip(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("no deflate");
  std::string out(kHeader, sizeof kHeader);
  deflate_into(z, bytes, Z_FINISH, out);
  deflateEnd(&z);
  put_le32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                                                  static_cast<uInt>(bytes.size()))));
  put_le32(out, static_cast<std::uint32_t>(bytes.size() & 0xFFFFFFFFu));
  return out;
}

std::string gzip_zeros(std::size_t mib) {
  const std::string zeros(std::size_t{1} << 20, '\0');
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("no deflate");
  std::string block;
  deflate_into(z, zeros, Z_FULL_FLUSH, block);
  std::string tail;
  deflate_into(z, {}, Z_FINISH, tail);
  deflateEnd(&z);

  std::string out(kHeader, sizeof kHeader);
  out.reserve(sizeof kHeader + block.size() * mib + tail.size() + 8);
  const uLong block_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  uLong crc = 0;
  for (std::size_t i = 0; i < mib; ++i) {
    out += block;
    crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(zeros.size()));
  }
  out += tail;
  put_le32(out, static_cast<std::uint32_t>(crc));
  put_le32(out, static_cast<std::uint32_t>((mib << 20) & 0xFFFFFFFFu));
  return out;
}

}  // namespace kova::testkit
