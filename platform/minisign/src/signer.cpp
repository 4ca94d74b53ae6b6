// minisign key and signature writing on libsodium.
#include "kova/minisign/signer.hpp"

#include <sodium.h>

#include <vector>

namespace kova::minisign {

namespace {
std::string base64(const std::uint8_t* data, std::size_t size) {
  // The encoded length includes a terminating NUL: 42 bytes need 57 characters, of which 56 remain
  // after the resize.
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Prints the identifier last byte first, as a little-endian number: 01 followed by seven zero
// bytes gives 0000000000000001.
std::string hex_id(const std::array<std::uint8_t, 8>& id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += digits[*it >> 4];
    out += digits[*it & 15];
  }
  return out;
}
}  // namespace

SigningKey SigningKey::generate() {
  SigningKey key;
  if (sodium_init() < 0) {
    return key;  // left all zero: verification with it fails
  }
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  // The identifier is random and not derived from the key, so it has to travel in both the key
  // text and the signature.
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

// sodium_memzero is not optimised away as a plain fill before destruction could be. Each copy of a
// key wipes its own bytes.
SigningKey::~SigningKey() { sodium_memzero(secret_key.data(), secret_key.size()); }

std::string SigningKey::public_key_text() const {
  // The same layout PublicKey::parse() takes apart: tag at 0, identifier at 2, key at 10.
  std::array<std::uint8_t, 42> raw{};
  raw[0] = 'E';
  raw[1] = 'd';
  std::copy(key_id.begin(), key_id.end(), raw.begin() + 2);
  std::copy(public_key.begin(), public_key.end(), raw.begin() + 10);
  return "untrusted comment: minisign public key " + hex_id(key_id) + "\n" +
         base64(raw.data(), raw.size()) + "\n";
}

// The trusted comment is written as it is on the third line, so it must hold no line break: a
// fifth line makes Signature::parse() refuse the text.
std::string SigningKey::sign(std::span<const std::uint8_t> message, bool prehashed,
                             std::string_view trusted_comment) const {
  std::array<std::uint8_t, 74> raw{};
  raw[0] = 'E';
  raw[1] = prehashed ? 'D' : 'd';
  std::copy(key_id.begin(), key_id.end(), raw.begin() + 2);
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    // Writes the fixed 64 signature bytes straight behind the tag and identifier, so no length is
    // asked for.
    crypto_sign_detached(raw.data() + 10, nullptr, digest.data(), digest.size(),
                         secret_key.data());
  } else {
    crypto_sign_detached(raw.data() + 10, nullptr, message.data(), message.size(),
                         secret_key.data());
  }
  // Starts at offset 10 to leave out tag and identifier: verify() rebuilds this input from the
  // signature bytes and the comment alone.
  std::vector<std::uint8_t> global(raw.begin() + 10, raw.end());
  global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, 64> global_sig{};
  crypto_sign_detached(global_sig.data(), nullptr, global.data(), global.size(),
                       secret_key.data());
  return "untrusted comment: signature from minisign secret key\n" +
         base64(raw.data(), raw.size()) + "\ntrusted comment: " + std::string(trusted_comment) +
         "\n" + base64(global_sig.data(), global_sig.size()) + "\n";
}

}  // namespace kova::minisign
