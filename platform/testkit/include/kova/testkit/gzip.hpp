// Compressed bodies for tests of answers sent with Content-Encoding: gzip.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kova::testkit {

// The bytes as one gzip member.
std::string gzip(std::string_view bytes);

// A gzip member that inflates to `mib` MiB of zero bytes while staying about a thousand times
// smaller (1 GiB from about 1 MiB): a compression bomb, made in milliseconds.
std::string gzip_zeros(std::size_t mib);

}  // namespace kova::testkit
