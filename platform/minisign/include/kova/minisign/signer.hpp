// Writing minisign keys and signatures: for release tooling and for tests that sign
// artifacts at run time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kova::minisign {

struct SigningKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  // A fresh key pair with a random key identifier.
  static SigningKey generate();
  ~SigningKey();

  // The public key file: an untrusted comment line and the base64 line.
  std::string public_key_text() const;
  // The four-line signature file of message.
  std::string sign(std::span<const std::uint8_t> message, bool prehashed,
                   std::string_view trusted_comment) const;
};

}  // namespace kova::minisign
