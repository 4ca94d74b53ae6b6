// MTProto's cryptography over OpenSSL 3: AES-256-ECB blocks chained by hand into IGE, SHA-1/256,
// PBKDF2-HMAC-SHA512 and BIGNUM modular powers.
#include "kova/mtproto/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace kova::mtproto {
namespace {

// Seals and opens messages, derives the keys for that and for the key exchange, and computes a
// password proof. Most steps work alike: concat joins byte strings, a SHA digest is taken, and
// fixed ranges are cut from it. seal_message and open_message share message_key and message_aes,
// so a change there has to suit both. Nothing is kept between calls. sub does no bounds check, so
// keys and nonces must be long enough for the offsets used.
ByteView sub(ByteView data, std::size_t offset, std::size_t count) { return data.subspan(offset, count); }

Bytes digest(const EVP_MD* md, ByteView data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
  out.resize(length);
  return out;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// A context of single AES-256 blocks without padding.
Cipher block_cipher(ByteView key, bool encrypt) {
  Cipher ctx(EVP_CIPHER_CTX_new());
  EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  // With padding on, a decrypting context holds back the latest block and ige would get its
  // results one call late.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

// Each block is out[i] = AES(in[i] ^ out[i-1]) ^ in[i-1], so blocks must go in order. A key or IV
// that is not 32 bytes, or a partial last block, gives an empty result, just as empty data does.
Bytes ige(ByteView key, ByteView iv, ByteView data, bool encrypt) {
  if (key.size() != 32 || iv.size() != 32 || data.size() % 16 != 0) return {};
  Cipher ctx = block_cipher(key, encrypt);
  Bytes out(data.size());
  // For encryption, iv[0:16] is the previous cipher block and iv[16:32] the previous plain one;
  // decryption walks the same chain from the other side.
  std::array<std::uint8_t, 16> prev_in{}, prev_out{};
  // The IV halves swap roles: encrypting starts with prev_in = iv[16:32], decrypting with prev_in
  // = iv[0:16], so one loop serves both.
  std::copy_n(iv.begin() + (encrypt ? 16 : 0), 16, prev_in.begin());
  std::copy_n(iv.begin() + (encrypt ? 0 : 16), 16, prev_out.begin());
  std::array<std::uint8_t, 16> block{}, result{};
  for (std::size_t at = 0; at < data.size(); at += 16) {
    for (std::size_t i = 0; i < 16; ++i) block[i] = data[at + i] ^ prev_out[i];
    int length = 0;
    EVP_CipherUpdate(ctx.get(), result.data(), &length, block.data(), 16);
    for (std::size_t i = 0; i < 16; ++i) out[at + i] = result[i] ^ prev_in[i];
    // Taken from data, not from block, which already has prev_out mixed in.
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), 16, prev_in.begin());
    std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(at), 16, prev_out.begin());
  }
  return out;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bn bn(ByteView bytes) { return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }
Bn bn_word(std::uint32_t w) {
  Bn out(BN_new());
  BN_set_word(out.get(), w);
  return out;
}
// Restores the leading zeros a BIGNUM drops: 3 at size 256 becomes 255 zero bytes and 03. Without
// this fixed width the hashes in srp_proof would differ.
Bytes padded(const BIGNUM* n, std::size_t size) {
  Bytes out(size);
  BN_bn2binpad(n, out.data(), static_cast<int>(size));
  return out;
}

Bytes salted_hash(ByteView data, ByteView salt) { return sha256(concat({salt, data, salt})); }

}  // namespace

Bytes sha1(ByteView data) { return digest(EVP_sha1(), data); }
Bytes sha256(ByteView data) { return digest(EVP_sha256(), data); }

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes aes_ige_encrypt(ByteView key, ByteView iv, ByteView data) { return ige(key, iv, data, true); }
Bytes aes_ige_decrypt(ByteView key, ByteView iv, ByteView data) { return ige(key, iv, data, false); }

// Mixes three 20-byte SHA-1 digests: the key is 20 + 12 = 32 bytes and the IV 8 + 20 + 4 = 32, the
// sizes ige insists on. ns and sn differ only in the order of the nonces.
AesKeyIv temporary_key(ByteView new_nonce, ByteView server_nonce) {
  const Bytes ns = sha1(concat({new_nonce, server_nonce}));
  const Bytes sn = sha1(concat({server_nonce, new_nonce}));
  const Bytes nn = sha1(concat({new_nonce, new_nonce}));
  return {concat({ns, sub(sn, 0, 12)}), concat({sub(sn, 12, 8), nn, sub(new_nonce, 0, 4)})};
}

Bytes auth_key_id(ByteView auth_key) {
  const Bytes h = sha1(auth_key);
  return {h.end() - 8, h.end()};
}

Bytes auth_key_aux_hash(ByteView auth_key) {
  const Bytes h = sha1(auth_key);
  return {h.begin(), h.begin() + 8};
}

// The number tells the kinds of answer apart: read_dh_gen passes 1 or 2, so a hash made for one
// does not fit the other.
Bytes new_nonce_hash(ByteView new_nonce, std::uint8_t number, ByteView auth_key) {
  const Bytes aux = auth_key_aux_hash(auth_key);
  const std::array<std::uint8_t, 1> n{number};
  const Bytes h = sha1(concat({new_nonce, n, aux}));
  return {h.end() - 16, h.end()};
}

Bytes first_salt(ByteView new_nonce, ByteView server_nonce) {
  Bytes out(8);
  for (std::size_t i = 0; i < 8; ++i) out[i] = new_nonce[i] ^ server_nonce[i];
  return out;
}

// Hashes 32 key bytes with the whole plaintext, padding included, and keeps digest bytes 8 to 23.
// The direction's numeric value x shifts the key slice, so auth_key needs at least 120 + x bytes.
Bytes message_key(ByteView auth_key, ByteView plaintext, Direction direction) {
  const auto x = static_cast<std::size_t>(direction);
  const Bytes large = sha256(concat({sub(auth_key, 88 + x, 32), plaintext}));
  return {large.begin() + 8, large.begin() + 24};
}

// Key and IV interleave the two digests, 8 + 16 + 8 = 32 bytes each. With x = 0 the slices are
// auth_key bytes 0 to 35 and 40 to 75.
AesKeyIv message_aes(ByteView auth_key, ByteView msg_key, Direction direction) {
  const auto x = static_cast<std::size_t>(direction);
  const Bytes a = sha256(concat({msg_key, sub(auth_key, x, 36)}));
  const Bytes b = sha256(concat({sub(auth_key, 40 + x, 36), msg_key}));
  return {concat({sub(a, 0, 8), sub(b, 8, 16), sub(a, 24, 8)}), concat({sub(b, 0, 8), sub(a, 8, 16), sub(b, 24, 8)})};
}

// Joins 8 bytes of key id, 16 of message key and the ciphertext, so 48 plaintext bytes give 72.
// The caller pads to a multiple of 16 beforehand; otherwise encryption yields nothing and only the
// 24-byte header comes back.
Bytes seal_message(ByteView auth_key, ByteView plaintext_with_padding, Direction direction) {
  const Bytes msg_key = message_key(auth_key, plaintext_with_padding, direction);
  const AesKeyIv keys = message_aes(auth_key, msg_key, direction);
  return concat({auth_key_id(auth_key), msg_key, aes_ige_encrypt(keys.key, keys.iv, plaintext_with_padding)});
}

std::string_view open_error_text(OpenError error) {
  switch (error) {
    case OpenError::TooShort: return "message too short";
    case OpenError::WrongKeyId: return "message for another auth key";
    case OpenError::BadLength: return "encrypted part not a multiple of 16 bytes";
    case OpenError::WrongMessageKey: return "message key does not match";
  }
  return "unreadable message";
}

// Returns the plaintext with its padding still on. The direction must be the one the sender sealed
// with, or the derived keys differ and the message key does not match.
std::expected<Bytes, OpenError> open_message(ByteView auth_key, ByteView message, Direction direction) {
  if (message.size() < 24 + 16) return std::unexpected(OpenError::TooShort);
  const Bytes id = auth_key_id(auth_key);
  if (!std::equal(id.begin(), id.end(), message.begin())) return std::unexpected(OpenError::WrongKeyId);
  const ByteView msg_key = message.subspan(8, 16);
  const ByteView encrypted = message.subspan(24);
  if (encrypted.size() % 16 != 0) return std::unexpected(OpenError::BadLength);
  const AesKeyIv keys = message_aes(auth_key, msg_key, direction);
  Bytes plain = aes_ige_decrypt(keys.key, keys.iv, encrypted);
  // The AES keys came from the received msg_key, so the decrypted bytes count for nothing until
  // their own hash gives that msg_key again.
  const Bytes expected = message_key(auth_key, plain, direction);
  // Compared in constant time: a forged message learns nothing from the timing.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < 16; ++i) diff |= static_cast<unsigned char>(expected[i] ^ msg_key[i]);
  if (diff != 0) return std::unexpected(OpenError::WrongMessageKey);
  return plain;
}

Bytes mod_pow(ByteView base, ByteView exponent, ByteView modulus) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn b = bn(base), e = bn(exponent), m = bn(modulus), r(BN_new());
  BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx.get());
  return padded(r.get(), modulus.size());
}

Bytes srp_ph1(ByteView password, ByteView salt1, ByteView salt2) {
  return salted_hash(salted_hash(password, salt1), salt2);
}

Bytes srp_ph2(ByteView password, ByteView salt1, ByteView salt2) {
  const Bytes ph1 = srp_ph1(password, salt1, salt2);
  Bytes stretched(64);
  // The round count and the 64-byte length shape the result: changing either changes x and so the
  // proof.
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(ph1.data()), static_cast<int>(ph1.size()), salt1.data(),
                    static_cast<int>(salt1.size()), 100000, EVP_sha512(), static_cast<int>(stretched.size()),
                    stretched.data());
  return salted_hash(stretched, salt2);
}

// Proves knowledge of the password without sending it, by returning g^a mod p and a hash that
// covers the shared secret. The caller supplies a, the secret exponent. nullopt means p is not 256
// bytes, g_b is zero or not below p, or u or g^a came out zero.
std::optional<SrpProof> srp_proof(ByteView password, ByteView salt1, ByteView salt2, std::uint32_t g, ByteView p,
                                  ByteView g_b, ByteView a) {
  constexpr std::size_t kSize = 256;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p_n = bn(p), g_n = bn_word(g), gb_n = bn(g_b), a_n = bn(a);
  if (p.size() != kSize || BN_is_zero(gb_n.get()) || BN_cmp(gb_n.get(), p_n.get()) >= 0) return std::nullopt;
  const Bytes g_padded = padded(g_n.get(), kSize);
  const Bytes gb_padded = padded(gb_n.get(), kSize);
  const Bytes x_bytes = srp_ph2(password, salt1, salt2);
  Bn x = bn(x_bytes);
  Bn v(BN_new()), a_pub(BN_new());
  BN_mod_exp(v.get(), g_n.get(), x.get(), p_n.get(), ctx.get());
  BN_mod_exp(a_pub.get(), g_n.get(), a_n.get(), p_n.get(), ctx.get());
  const Bytes a_padded = padded(a_pub.get(), kSize);
  Bn k = bn(sha256(concat({p, g_padded})));
  Bn u = bn(sha256(concat({a_padded, gb_padded})));
  if (BN_is_zero(u.get()) || BN_is_zero(a_pub.get())) return std::nullopt;
  // S = (g_b - k v)^(a + u x) mod p
  Bn kv(BN_new()), base(BN_new()), exponent(BN_new()), ux(BN_new()), s(BN_new());
  BN_mod_mul(kv.get(), k.get(), v.get(), p_n.get(), ctx.get());
  // BN_mod_sub brings a negative difference back into range: with p = 23, 5 - 9 gives 19.
  BN_mod_sub(base.get(), gb_n.get(), kv.get(), p_n.get(), ctx.get());
  // Kept as a full integer, because exponents do not reduce modulo p.
  BN_mul(ux.get(), u.get(), x.get(), ctx.get());
  BN_add(exponent.get(), a_n.get(), ux.get());
  BN_mod_exp(s.get(), base.get(), exponent.get(), p_n.get(), ctx.get());
  const Bytes k_a = sha256(padded(s.get(), kSize));
  const Bytes hp = sha256(p);
  const Bytes hg = sha256(g_padded);
  Bytes hpg(32);
  for (std::size_t i = 0; i < 32; ++i) hpg[i] = hp[i] ^ hg[i];
  const Bytes m1 = sha256(concat({hpg, sha256(salt1), sha256(salt2), a_padded, gb_padded, k_a}));
  return SrpProof{a_padded, m1};
}

// Takes both letter cases: "1F" gives 1 * 16 + 15 = 31. An odd length or a foreign character gives
// an empty result, the same as empty text.
Bytes from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return {};
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = value(hex[2 * i]), lo = value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// The capitals matter: is_known_prime compares this text with an upper-case constant.
std::string to_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace kova::mtproto
