// Verification of minisign signatures: Ed25519 over the message or over its BLAKE2b-512
// hash, and the signature of the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kova::minisign {

enum class VerifyError : std::uint8_t {
  InvalidPublicKey,          // the key text is not a minisign public key
  InvalidSignature,          // the signature text is not a minisign signature
  UnsupportedAlgorithm,      // neither the plain nor the pre-hashed Ed25519 form
  KeyMismatch,               // signed by another key (key identifiers differ)
  SignatureMismatch,         // the message does not match the signature
  TrustedCommentMismatch,    // the trusted comment was altered
};

std::string_view display_text(VerifyError error);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  // The whole key file ("untrusted comment: ..." then the base64 line) or the base64 line.
  static std::expected<PublicKey, VerifyError> parse(std::string_view text);
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the message
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};

  // The four-line signature file.
  static std::expected<Signature, VerifyError> parse(std::string_view text);
};

// Checks the message and the trusted comment; answers the trusted comment.
std::expected<std::string, VerifyError> verify(const PublicKey& key, const Signature& signature,
                                               std::span<const std::uint8_t> message);
std::expected<std::string, VerifyError> verify(std::string_view public_key_text,
                                               std::string_view signature_text,
                                               std::span<const std::uint8_t> message);

}  // namespace kova::minisign
