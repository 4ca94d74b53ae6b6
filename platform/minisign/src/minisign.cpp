// minisign verification on libsodium.
#include "kova/minisign/minisign.hpp"

#include <sodium.h>

#include <vector>

namespace kova::minisign {

namespace {

// The function-local static runs sodium_init() once, even with concurrent first callers. libsodium
// answers 1 when it was already initialised, so any non-negative result counts as ready.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Takes the '\r' of a CRLF file and trailing blanks off a line; decode_exact() would otherwise
// refuse a base64 line over them.
std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// The lines of a text; a final line break is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, so the caller's buffer must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(trim_line_end(text.substr(0, end)));
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  // Blank lines at the end go, because both parsers check an exact line count. A blank line
  // between others stays and counts.
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  return lines;
}

// Succeeds only when b64 decodes to exactly size bytes; out is written on success alone. The
// length bound allows one base64 group of four beyond the padded form: for 42 bytes that is 56 + 4
// = 60 characters.
bool decode_exact(std::string_view b64, std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  if (b64.empty() || b64.size() > 4 * ((size + 2) / 3) + 4) {
    return false;
  }
  // The decoder maps some bytes outside the alphabet onto it; only the alphabet is accepted.
  for (char c : b64) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) {
      return false;
    }
  }
  // The three spare bytes let a text one group too long decode, so that got shows the excess: 60
  // characters give 45 bytes, not 42. With no end pointer passed, the decoder also fails on text
  // it did not read to the end.
  std::vector<std::uint8_t> buf(size + 3);
  if (sodium_base642bin(buf.data(), buf.size(), b64.data(), b64.size(), nullptr, &got, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      got != size) {
    return false;
  }
  std::copy(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(size), out);
  return true;
}

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// Unlike the untrusted prefix this one includes the space, since what follows it is the exact text
// the global signature covers.
constexpr std::string_view trusted_prefix = "trusted comment: ";

}  // namespace

std::string_view display_text(VerifyError error) {
  switch (error) {
    case VerifyError::InvalidPublicKey: return "invalid public key";
    case VerifyError::InvalidSignature: return "invalid signature";
    case VerifyError::UnsupportedAlgorithm: return "unsupported signature algorithm";
    case VerifyError::KeyMismatch: return "signed with another key";
    case VerifyError::SignatureMismatch: return "signature verification failed";
    case VerifyError::TrustedCommentMismatch: return "trusted comment verification failed";
  }
  // Reached only by a value that is none of the enumerators.
  return "signature error";
}

std::expected<PublicKey, VerifyError> PublicKey::parse(std::string_view text) {
  auto lines = lines_of(text);
  // A comment line is dropped only when a second line follows. A comment alone goes on to the
  // decoder and is refused there, as its spaces are outside the alphabet.
  if (lines.size() == 2 && lines[0].starts_with(untrusted_prefix)) {
    lines.erase(lines.begin());
  }
  if (lines.size() != 1) {
    return std::unexpected(VerifyError::InvalidPublicKey);
  }
  // 42 bytes: a two-byte algorithm tag, the 8-byte key identifier, the 32-byte Ed25519 key.
  std::array<std::uint8_t, 42> raw{};
  if (!decode_exact(lines[0], raw.data(), raw.size())) {
    return std::unexpected(VerifyError::InvalidPublicKey);
  }
  // Keys carry the tag "Ed" for both signature forms; "ED" appears only in signatures.
  if (raw[0] != 'E' || raw[1] != 'd') {
    return std::unexpected(VerifyError::UnsupportedAlgorithm);
  }
  PublicKey key;
  std::copy(raw.begin() + 2, raw.begin() + 10, key.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), key.key.begin());
  return key;
}

std::expected<Signature, VerifyError> Signature::parse(std::string_view text) {
  const auto lines = lines_of(text);
  // Checked before any indexing below. The content of the untrusted comment is neither kept nor
  // covered by a signature.
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
      !lines[2].starts_with(trusted_prefix)) {
    return std::unexpected(VerifyError::InvalidSignature);
  }
  // 74 bytes: a two-byte tag, the 8-byte key identifier, the 64-byte signature.
  std::array<std::uint8_t, 74> raw{};
  Signature sig;
  if (!decode_exact(lines[1], raw.data(), raw.size()) ||
      !decode_exact(lines[3], sig.global_signature.data(), sig.global_signature.size())) {
    return std::unexpected(VerifyError::InvalidSignature);
  }
  if (raw[0] == 'E' && raw[1] == 'd') {
    sig.prehashed = false;
  } else if (raw[0] == 'E' && raw[1] == 'D') {
    sig.prehashed = true;
  } else {
    return std::unexpected(VerifyError::UnsupportedAlgorithm);
  }
  std::copy(raw.begin() + 2, raw.begin() + 10, sig.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  return sig;
}

std::expected<std::string, VerifyError> verify(const PublicKey& key, const Signature& signature,
                                               std::span<const std::uint8_t> message) {
  // Without libsodium nothing can be checked, so the answer is a failure and not a pass.
  if (!sodium_ready()) {
    return std::unexpected(VerifyError::SignatureMismatch);
  }
  // The identifier only tells a wrong key from a bad signature. It proves nothing itself, as
  // anyone can copy it; the checks below decide.
  if (key.key_id != signature.key_id) {
    return std::unexpected(VerifyError::KeyMismatch);
  }
  // Starts as a failure, so only a successful check can set it to 0.
  int checked = -1;
  if (signature.prehashed) {
    // The unkeyed 64-byte BLAKE2b hash; size and missing key must match SigningKey::sign() or no
    // pre-hashed signature verifies.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(signature.signature.data(), digest.data(),
                                          digest.size(), key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature.signature.data(), message.data(),
                                          message.size(), key.key.data());
  }
  if (checked != 0) {
    return std::unexpected(VerifyError::SignatureMismatch);
  }
  // The global signature covers the 64 signature bytes followed by the comment. Including the
  // signature ties the comment to it: a comment signed along with another signature fails here.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(VerifyError::TrustedCommentMismatch);
  }
  // Handed out only after both signatures passed, so a caller never gets an unverified comment.
  return signature.trusted_comment;
}

std::expected<std::string, VerifyError> verify(std::string_view public_key_text,
                                               std::string_view signature_text,
                                               std::span<const std::uint8_t> message) {
  // The key is parsed first, so when both texts are malformed the key's error is the one reported.
  auto key = PublicKey::parse(public_key_text);
  if (!key) {
    return std::unexpected(key.error());
  }
  auto sig = Signature::parse(signature_text);
  if (!sig) {
    return std::unexpected(sig.error());
  }
  return verify(*key, *sig, message);
}

}  // namespace kova::minisign
