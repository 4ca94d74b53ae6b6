/*
 * Signs messages with freshly generated keys and checks what the verifier makes of the resulting
 * texts, intact and damaged. Signer and verifier meet only through the key and signature texts, so
 * a change of format on one side alone shows up here. The tests cover the round trip in both
 * signature forms, the error reported for particular alterations, and a long run of pseudo-random
 * edits.
 */
#include "kova/minisign/minisign.hpp"

#include <gtest/gtest.h>

#include "kova/minisign/signer.hpp"

namespace ms = kova::minisign;

namespace {

// A view without a copy: the string behind it must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Replaces line `index` (0-based) of a signature file.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // Relies on text ending in a line break, as sign() writes it, so that find() succeeds for the
    // last line too.
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  lines[index] = line;
  std::string out;
  for (const auto& l : lines) {
    out += l + "\n";
  }
  return out;
}

TEST(Minisign, VerifiesBothFormsAndAnswersTheTrustedComment) {
  const auto key = ms::SigningKey::generate();
  const std::string message = "kova-zirurur-0.5.0-linux-x86_64.tar.gz contents";
  for (bool prehashed : {false, true}) {
    SCOPED_TRACE(prehashed);
    const auto sig = key.sign(bytes_of(message), prehashed, "timestamp:1 file:kova.tar.gz");
    auto ok = ms::verify(key.public_key_text(), sig, bytes_of(message));
    ASSERT_TRUE(ok) << ms::display_text(ok.error());
    EXPECT_EQ(*ok, "timestamp:1 file:kova.tar.gz");
    EXPECT_EQ(ms::Signature::parse(sig)->prehashed, prehashed);
  }
  // The bare base64 line of the key is accepted too.
  const auto text = key.public_key_text();
  // Skips the comment line; the rest still ends in a line break, which the parser accepts.
  const auto line = text.substr(text.find('\n') + 1);
  EXPECT_TRUE(ms::verify(line, key.sign(bytes_of(message), true, "c"), bytes_of(message)));
}

TEST(Minisign, RefusesAlteredMessagesCommentsKeysAndTexts) {
  const auto key = ms::SigningKey::generate();
  const auto other = ms::SigningKey::generate();
  const std::string message = "artifact";
  const std::string sig = key.sign(bytes_of(message), true, "trusted");
  auto sig_bytes = ms::Signature::parse(sig).value();

  // Same key id, different key material: the signature itself fails.
  auto impostor = ms::PublicKey::parse(other.public_key_text()).value();
  // With the identifiers equal, verification gets past the KeyMismatch check and has to fail on
  // the cryptography.
  impostor.key_id = sig_bytes.key_id;

  // Each row departs from a valid triple in one input, and the expected error shows which check
  // caught it. For the three-line signature, rfind starts before the final line break and so finds
  // the one ending line three, which cuts off the global signature. The short line is valid
  // base64, but its 8 characters give 6 bytes where 74 are needed.
  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    std::string message;
    ms::VerifyError expected;
  } cases[] = {
      {"altered message", key.public_key_text(), sig, "artifacT", ms::VerifyError::SignatureMismatch},
      {"empty message", key.public_key_text(), sig, "", ms::VerifyError::SignatureMismatch},
      {"altered trusted comment", key.public_key_text(), with_line(sig, 2, "trusted comment: trustee"),
       message, ms::VerifyError::TrustedCommentMismatch},
      {"other key", other.public_key_text(), sig, message, ms::VerifyError::KeyMismatch},
      {"garbage key", "untrusted comment: x\nnot base64!\n", sig, message,
       ms::VerifyError::InvalidPublicKey},
      {"empty key", "", sig, message, ms::VerifyError::InvalidPublicKey},
      {"three-line signature", key.public_key_text(),
       sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1), message,
       ms::VerifyError::InvalidSignature},
      {"no trusted comment prefix", key.public_key_text(), with_line(sig, 2, "comment: trusted"),
       message, ms::VerifyError::InvalidSignature},
      {"short signature line", key.public_key_text(), with_line(sig, 1, "RUQAAAAA"), message,
       ms::VerifyError::InvalidSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ms::verify(c.key, c.signature, bytes_of(c.message));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
  // Uses the overload for parsed values, since the impostor exists only as a struct.
  EXPECT_EQ(ms::verify(impostor, sig_bytes, bytes_of(message)).error(),
            ms::VerifyError::SignatureMismatch);

  // An unknown algorithm tag.
  const auto line1 = sig.substr(sig.find('\n') + 1, sig.find('\n', sig.find('\n') + 1) - sig.find('\n') - 1);
  std::string swapped = line1;
  // The first base64 character holds the top six bits of the first byte: 'R' (17) gives 0x45, 'E',
  // while 'Z' (25) gives 0x65. The length is unchanged, so the line still decodes and the tag
  // check is what refuses it.
  swapped[0] = 'Z';  // 'E' becomes another first byte after decoding
  EXPECT_FALSE(ms::Signature::parse(with_line(sig, 1, swapped)));
}

}  // namespace

namespace {

// Seeded random damage to the texts: never a crash, never a verified result.
TEST(Minisign, DamagedTextsNeverVerify) {
  const auto key = ms::SigningKey::generate();
  const std::string message = "artifact bytes";
  const std::string sig = key.sign(bytes_of(message), true, "trusted");
  const std::string pub = key.public_key_text();
  // A fixed, non-zero seed: the xorshift steps below would stay at zero forever from zero. The
  // edits repeat from run to run, while the key, and with it the base64 text, is new each time.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 2000; ++i) {
    std::string s = sig;
    std::string p = pub;
    // Every fourth round damages the key text (500 of 2000), the others the signature text.
    std::string& target = (i % 4 == 0) ? p : s;
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = next() % target.size();
      switch (next() % 3) {
        // Overwrites with any byte value, including NUL and bytes above 0x7F; the insertion below
        // stays within 7 bits.
        case 0: target[at] = static_cast<char>(next() & 0xFF); break;
        case 1: target.erase(at, 1 + next() % 8); break;
        default: target.insert(at, 1, static_cast<char>(next() & 0x7F)); break;
      }
      // Keeps the text non-empty, as the next edit takes a remainder by its size.
      if (target.empty()) target = "x";
    }
    // An overwrite can pick the byte already there, or edits can cancel out; an undamaged pair
    // verifies and tests nothing.
    if (s == sig && p == pub) continue;
    auto r = ms::verify(p, s, bytes_of(message));
    // Edits of the untrusted comment or of line ends keep a valid signature: the same key, the
    // same signature bytes and the same trusted comment.
    if (r) {
      EXPECT_EQ(*r, "trusted");
      // value() cannot throw for these texts: verify() has just parsed both of them successfully.
      const auto pk = ms::PublicKey::parse(p).value();
      const auto orig_pk = ms::PublicKey::parse(pub).value();
      EXPECT_EQ(pk.key, orig_pk.key);
      const auto sg = ms::Signature::parse(s).value();
      const auto orig = ms::Signature::parse(sig).value();
      EXPECT_EQ(sg.signature, orig.signature);
      EXPECT_EQ(sg.global_signature, orig.global_signature);
    }
  }
}

}  // namespace
