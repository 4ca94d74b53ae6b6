// The key exchange's requests, answers and checks.
#include "kova/mtproto/handshake.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>

#include "kova/mtproto/tl.hpp"

namespace kova::mtproto {
namespace {

// Builds the requests of a Diffie-Hellman key exchange and reads the answers. req_pq_multi and
// read_res_pq open it, factor_pq splits the number received, and rsa_pad_encrypt wraps
// p_q_inner_data_dc for req_dh_params. read_server_dh_params decrypts the reply, and
// set_client_dh_params and read_dh_gen finish. The caller carries nonces and keys from step to
// step and has to call check_dh_params and check_public_value itself, as the reading functions do
// not. The only state that changes between calls is a locked set of primes already tested.
constexpr std::string_view kKnownPrimeHex =
    "C71CAEB9C6B1C9048E6C522F70F13F73980D40238E3E21C14934D037563D930F48198A0AA7C14058229493D22530F4DBFA336F6E0AC9251395"
    "43AED44CCE7C3720FD51F69458705AC68CD4FE6B6B13ABDC9746512969328454F18FAF8C595F642477FE96BB2A941D5BCD1D4AC8CC49880708"
    "FA9B378E3C4F3A9060BEE67CF9A4A4A695811051907E162753B56B0F6B410DBA74D8A84B2A14B3144E0EF1284754FD17ED950D5965B4B9DD4658"
    "2DB1178D169C6BC465B0D6FF9CA3928FEF5B9AE4E418FC15E83EBEA0F87FA9FF5EED70050DED2849F47BF959D956850CE929851F0D8115F635B1"
    "05EE2E4E15D04B2454BF6F4FADF034B10403119CD8E3B92FCC5B";

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
Bn bn(ByteView bytes) { return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

// Shortest big-endian form: 0x1234 gives 12 34, and zero still gives one 00 byte because of the
// shift == 0 case.
Bytes big_endian(std::uint64_t v) {
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8)
    if (!out.empty() || ((v >> shift) & 0xff) != 0 || shift == 0) out.push_back(static_cast<std::uint8_t>(v >> shift));
  return out;
}

std::optional<std::uint64_t> from_big_endian(ByteView bytes) {
  if (bytes.size() > 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// The product needs 128 bits: two factors above 2^32 would wrap in 64 and leave a wrong remainder.
// m must not be zero.
std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * b % m);
}

// The size test comes first because std::equal takes the length from a and would read past a
// shorter b.
bool equal(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

}  // namespace

std::string_view handshake_error_text(HandshakeError error) {
  switch (error) {
    case HandshakeError::Unreadable: return "the key exchange answer does not read";
    case HandshakeError::NonceMismatch: return "the key exchange answer is for another nonce";
    case HandshakeError::HashMismatch: return "the key exchange answer's hash is wrong";
    case HandshakeError::BadPrime: return "the server's prime is not a safe 2048-bit prime";
    case HandshakeError::BadGenerator: return "the server's generator does not fit its prime";
    case HandshakeError::BadPublicValue: return "a Diffie-Hellman value is out of range";
    case HandshakeError::NewNonceHash: return "the key exchange confirmation's hash is wrong";
    case HandshakeError::Failed: return "the server refused the key exchange";
  }
  return "key exchange failed";
}

// Digest bytes 12 to 19 are read as a little-endian number, h[12] lowest and h[19] highest. A
// leading zero byte in n or e would change the result.
std::uint64_t key_fingerprint(const RsaPublicKey& key) {
  TlWriter w;
  w.bytes(key.n).bytes(key.e);
  const Bytes h = sha1(w.data());
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(h[12 + static_cast<std::size_t>(i)]) << (8 * i);
  return v;
}

// Tries the bare RSA form first, then the general public key form; nullopt means neither gave a
// key. Each pass frees the key, n and e it got from OpenSSL, and since the free calls accept null,
// a half-failed pass needs no branch of its own.
std::optional<RsaPublicKey> rsa_public_key_from_pem(std::string_view pem) {
  for (const char* structure : {"type-specific", "SubjectPublicKeyInfo"}) {
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* ctx =
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", structure, "RSA", OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr);
    if (ctx == nullptr) continue;
    // Set afresh for each pass, as the decoder moves data and length forward.
    const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
    std::size_t length = pem.size();
    const bool decoded = OSSL_DECODER_from_data(ctx, &data, &length) == 1 && key != nullptr;
    OSSL_DECODER_CTX_free(ctx);
    if (!decoded) {
      EVP_PKEY_free(key);
      continue;
    }
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    std::optional<RsaPublicKey> out;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1) {
      RsaPublicKey k;
      k.n.resize(static_cast<std::size_t>(BN_num_bytes(n)));
      BN_bn2bin(n, k.n.data());
      k.e.resize(static_cast<std::size_t>(BN_num_bytes(e)));
      BN_bn2bin(e, k.e.data());
      out = std::move(k);
    }
    BN_free(n);
    BN_free(e);
    EVP_PKEY_free(key);
    if (out) return out;
  }
  return std::nullopt;
}

const RsaPublicKey& telegram_server_key() {
  // The modulus and exponent of the published PEM key, as bytes: decoding the PEM would start
  // OpenSSL's decoder machinery at every start-up for a constant.
  static constexpr std::uint8_t modulus[256] = {
      0xe8, 0xbb, 0x33, 0x05, 0xc0, 0xb5, 0x2c, 0x6c, 0xf2, 0xaf, 0xdf, 0x76, 0x37, 0x31, 0x34, 0x89,
      0xe6, 0x3e, 0x05, 0x26, 0x8e, 0x5b, 0xad, 0xb6, 0x01, 0xaf, 0x41, 0x77, 0x86, 0x47, 0x2e, 0x5f,
      0x93, 0xb8, 0x54, 0x38, 0x96, 0x8e, 0x20, 0xe6, 0x72, 0x9a, 0x30, 0x1c, 0x0a, 0xfc, 0x12, 0x1b,
      0xf7, 0x15, 0x1f, 0x83, 0x44, 0x36, 0xf7, 0xfd, 0xa6, 0x80, 0x84, 0x7a, 0x66, 0xbf, 0x64, 0xac,
      0xce, 0xc7, 0x8e, 0xe2, 0x1c, 0x0b, 0x31, 0x6f, 0x0e, 0xda, 0xfe, 0x2f, 0x41, 0x90, 0x8d, 0xa7,
      0xbd, 0x1f, 0x4a, 0x51, 0x07, 0x63, 0x8e, 0xeb, 0x67, 0x04, 0x0a, 0xce, 0x47, 0x2a, 0x14, 0xf9,
      0x0d, 0x9f, 0x7c, 0x2b, 0x7d, 0xef, 0x99, 0x68, 0x8b, 0xa3, 0x07, 0x3a, 0xdb, 0x57, 0x50, 0xbb,
      0x02, 0x96, 0x49, 0x02, 0xa3, 0x59, 0xfe, 0x74, 0x5d, 0x81, 0x70, 0xe3, 0x68, 0x76, 0xd4, 0xfd,
      0x8a, 0x5d, 0x41, 0xb2, 0xa7, 0x6c, 0xbf, 0xf9, 0xa1, 0x32, 0x67, 0xeb, 0x95, 0x80, 0xb2, 0xd0,
      0x6d, 0x10, 0x35, 0x74, 0x48, 0xd2, 0x0d, 0x9d, 0xa2, 0x19, 0x1c, 0xb5, 0xd8, 0xc9, 0x39, 0x82,
      0x96, 0x1c, 0xdf, 0xde, 0xda, 0x62, 0x9e, 0x37, 0xf1, 0xfb, 0x09, 0xa0, 0x72, 0x20, 0x27, 0x69,
      0x60, 0x32, 0xfe, 0x61, 0xed, 0x66, 0x3d, 0xb7, 0xa3, 0x7f, 0x6f, 0x26, 0x3d, 0x37, 0x0f, 0x69,
      0xdb, 0x53, 0xa0, 0xdc, 0x0a, 0x17, 0x48, 0xbd, 0xaa, 0xff, 0x62, 0x09, 0xd5, 0x64, 0x54, 0x85,
      0xe6, 0xe0, 0x01, 0xd1, 0x95, 0x32, 0x55, 0x75, 0x7e, 0x4b, 0x8e, 0x42, 0x81, 0x33, 0x47, 0xb1,
      0x1d, 0xa6, 0xab, 0x50, 0x0f, 0xd0, 0xac, 0xe7, 0xe6, 0xdf, 0xa3, 0x73, 0x61, 0x99, 0xcc, 0xaf,
      0x93, 0x97, 0xed, 0x07, 0x45, 0xa4, 0x27, 0xdc, 0xfa, 0x6c, 0xd6, 0x7b, 0xcb, 0x1a, 0xcf, 0xf3,
  };
  static constexpr std::uint8_t exponent[3] = {0x01, 0x00, 0x01};
  static const RsaPublicKey key{Bytes(std::begin(modulus), std::end(modulus)), Bytes(std::begin(exponent), std::end(exponent))};
  return key;
}

Bytes req_pq_multi(ByteView nonce) { return TlWriter().u32(kReqPqMulti).raw(nonce).take(); }

// A short body shows up as an empty optional, which also compares unequal to the expected ids. The
// nonce is returned but not compared, so matching it with the one sent is left to the caller.
std::optional<ResPq> read_res_pq(ByteView body) {
  TlReader r(body);
  if (r.u32() != kResPq) return std::nullopt;
  ResPq out;
  auto nonce = r.raw(16);
  auto server_nonce = r.raw(16);
  auto pq = r.bytes();
  if (!nonce || !server_nonce || !pq) return std::nullopt;
  auto value = from_big_endian(*pq);
  if (!value || r.u32() != kVectorId) return std::nullopt;
  auto count = r.u32();
  if (!count || *count > 64) return std::nullopt;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto f = r.u64();
    if (!f) return std::nullopt;
    out.fingerprints.push_back(*f);
  }
  out.nonce = std::move(*nonce);
  out.server_nonce = std::move(*server_nonce);
  out.pq = *value;
  return out;
}

// Returns the smaller factor first: 15 gives {3, 5}. Numbers below 4 are no product of two primes,
// and even ones are split at once. A prime gives nullopt, after all 63 values of c have failed.
std::optional<std::pair<std::uint64_t, std::uint64_t>> factor_pq(std::uint64_t pq) {
  if (pq < 4) return std::nullopt;
  if (pq % 2 == 0) return std::pair<std::uint64_t, std::uint64_t>{2, pq / 2};
  // Pollard's rho with Brent's cycle finding: pq is a product of two primes below 2^32.
  for (std::uint64_t c = 1; c < 64; ++c) {
    std::uint64_t x = 2, y = 2, d = 1;
    const auto f = [&](std::uint64_t v) { return (mul_mod(v, v, pq) + c) % pq; };
    for (std::size_t steps = 0; d == 1 && steps < 10'000'000; ++steps) {
      // x takes one step and y two, until their difference shares a factor with pq. For pq = 15
      // and c = 1, x goes from 2 to 5 and y from 2 to 11, and gcd(6, 15) = 3.
      x = f(x);
      y = f(f(y));
      d = std::gcd(x > y ? x - y : y - x, pq);
    }
    // d == pq means x and y met without showing a factor; the next c gives another sequence.
    if (d != 1 && d != pq) {
      const std::uint64_t other = pq / d;
      return std::pair<std::uint64_t, std::uint64_t>{std::min(d, other), std::max(d, other)};
    }
  }
  return std::nullopt;
}

// With an 8-byte pq, 4-byte factors and a 32-byte new nonce, the TL form takes 4 + 12 + 8 + 8 + 16
// + 16 + 32 + 4 = 100 bytes, within the 144 that rsa_pad_encrypt accepts.
Bytes p_q_inner_data_dc(std::uint64_t pq, std::uint64_t p, std::uint64_t q, ByteView nonce, ByteView server_nonce,
                        ByteView new_nonce, std::int32_t dc) {
  return TlWriter()
      .u32(kPQInnerDataDc)
      .bytes(big_endian(pq))
      .bytes(big_endian(p))
      .bytes(big_endian(q))
      .raw(nonce)
      .raw(server_nonce)
      .raw(new_nonce)
      .i32(dc)
      .take();
}

// Fills one 256-byte RSA block: data padded to 192 bytes and reversed, plus a 32-byte hash, is
// encrypted to 224 bytes, and the 32-byte masked key goes in front. Data over 144 bytes or a
// modulus of another size gives nullopt.
std::optional<Bytes> rsa_pad_encrypt(ByteView data, const RsaPublicKey& key, const RandomFill& random) {
  if (data.size() > 144 || key.n.size() != 256) return std::nullopt;
  Bytes padded(data.begin(), data.end());
  padded.resize(192);
  random(std::span<std::uint8_t>(padded).subspan(data.size()));
  Bytes reversed(padded.rbegin(), padded.rend());
  Bn n = bn(key.n), e = bn(key.e);
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  for (int attempt = 0; attempt < 64; ++attempt) {
    Bytes temp_key(32);
    random(temp_key);
    const Bytes with_hash = concat({reversed, sha256(concat({temp_key, padded}))});
    const Bytes zero_iv(32, 0);
    const Bytes aes = aes_ige_encrypt(temp_key, zero_iv, with_hash);
    const Bytes aes_hash = sha256(aes);
    Bytes key_xor(32);
    // The receiver hashes the AES part again to undo this and get temp_key back.
    for (std::size_t i = 0; i < 32; ++i) key_xor[i] = temp_key[i] ^ aes_hash[i];
    const Bytes block = concat({key_xor, aes});
    Bn m = bn(block);
    // RSA works modulo n, so a block not below n would come back changed. A new key changes the
    // whole block; after 64 tries the function gives up.
    if (BN_cmp(m.get(), n.get()) >= 0) continue;  // another temporary key
    Bn c(BN_new());
    BN_mod_exp(c.get(), m.get(), e.get(), n.get(), ctx.get());
    Bytes out(256);
    BN_bn2binpad(c.get(), out.data(), 256);
    return out;
  }
  return std::nullopt;
}

Bytes req_dh_params(ByteView nonce, ByteView server_nonce, std::uint64_t p, std::uint64_t q, std::uint64_t fingerprint,
                    ByteView encrypted_data) {
  return TlWriter()
      .u32(kReqDhParams)
      .raw(nonce)
      .raw(server_nonce)
      .bytes(big_endian(p))
      .bytes(big_endian(q))
      .u64(fingerprint)
      .bytes(encrypted_data)
      .take();
}

// Decrypted, the answer is a 20-byte SHA-1, the inner data, then padding. A result comes back only
// when the shape, the hash and both nonce pairs agree; the values of g, the prime and g_a are not
// judged here.
std::expected<ServerDhInner, HandshakeError> read_server_dh_params(ByteView body, ByteView nonce,
                                                                   ByteView server_nonce, ByteView new_nonce) {
  TlReader r(body);
  if (r.u32() != kServerDhParamsOk) return std::unexpected(HandshakeError::Unreadable);
  auto got_nonce = r.raw(16);
  auto got_server_nonce = r.raw(16);
  auto encrypted = r.bytes();
  // At least 32 bytes keeps subspan(20) inside the answer, and whole blocks keep aes_ige_decrypt
  // from returning nothing.
  if (!got_nonce || !got_server_nonce || !encrypted || encrypted->size() % 16 != 0 || encrypted->size() < 32)
    return std::unexpected(HandshakeError::Unreadable);
  if (!equal(*got_nonce, nonce) || !equal(*got_server_nonce, server_nonce))
    return std::unexpected(HandshakeError::NonceMismatch);
  const AesKeyIv tmp = temporary_key(new_nonce, server_nonce);
  const Bytes answer = aes_ige_decrypt(tmp.key, tmp.iv, *encrypted);
  TlReader inner(ByteView(answer).subspan(20));
  if (inner.u32() != kServerDhInnerData) return std::unexpected(HandshakeError::Unreadable);
  ServerDhInner out;
  auto n1 = inner.raw(16), n2 = inner.raw(16);
  auto g = inner.u32();
  auto prime = inner.bytes();
  auto g_a = inner.bytes();
  // This has to stay the last read before the hash, as the reader's position after it sets how
  // many bytes are hashed.
  auto time = inner.i32();
  if (!n1 || !n2 || !g || !prime || !g_a || !time) return std::unexpected(HandshakeError::Unreadable);
  // The hash covers the inner data only; the rest is padding.
  const Bytes hash = sha1(ByteView(answer).subspan(20, inner.position()));
  if (!std::equal(hash.begin(), hash.end(), answer.begin())) return std::unexpected(HandshakeError::HashMismatch);
  // The outer nonces travel unencrypted; this pair is covered by the hash.
  if (!equal(*n1, nonce) || !equal(*n2, server_nonce)) return std::unexpected(HandshakeError::NonceMismatch);
  out.nonce = std::move(*n1);
  out.server_nonce = std::move(*n2);
  out.g = *g;
  out.dh_prime = std::move(*prime);
  out.g_a = std::move(*g_a);
  out.server_time = *time;
  return out;
}

// Compares text, not numbers: a leading zero byte makes it miss, and check_dh_params then runs the
// slow test.
bool is_known_prime(ByteView dh_prime) { return to_hex(dh_prime) == kKnownPrimeHex; }

std::expected<void, HandshakeError> check_dh_params(std::uint32_t g, ByteView dh_prime) {
  if (g < 2 || g > 7) return std::unexpected(HandshakeError::BadGenerator);
  Bn p = bn(dh_prime);
  if (BN_num_bits(p.get()) != 2048) return std::unexpected(HandshakeError::BadPrime);
  if (!is_known_prime(dh_prime)) {
    // Another prime is tested once per run: p and (p - 1) / 2 both prime.
    static std::mutex mutex;
    static std::set<Bytes> proven;
    // Held through the test, so threads bringing the same prime wait for one result. Only primes
    // that pass are stored; a failing one is tested again each time.
    std::lock_guard lock(mutex);
    const Bytes key(dh_prime.begin(), dh_prime.end());
    if (!proven.contains(key)) {
      std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
      Bn half(BN_dup(p.get()));
      // The shift drops the low bit, so an odd p gives (p - 1) / 2, as 23 gives 11.
      BN_rshift1(half.get(), half.get());
      if (BN_check_prime(p.get(), ctx.get(), nullptr) != 1 || BN_check_prime(half.get(), ctx.get(), nullptr) != 1)
        return std::unexpected(HandshakeError::BadPrime);
      proven.insert(key);
    }
  }
  const auto mod = [&](BN_ULONG m) { return BN_mod_word(p.get(), m); };
  bool fits = true;
  // For a safe prime, each remainder asked for makes g a square modulo p, so its powers stay in
  // the subgroup of order (p - 1) / 2. With g = 2 and p = 23, 23 mod 8 is 7, and 5 * 5 = 25 leaves
  // 2. 4 is a square for any p.
  switch (g) {
    case 2: fits = mod(8) == 7; break;
    case 3: fits = mod(3) == 2; break;
    case 4: fits = true; break;
    case 5: fits = mod(5) == 1 || mod(5) == 4; break;
    case 6: fits = mod(24) == 19 || mod(24) == 23; break;
    case 7: fits = mod(7) == 3 || mod(7) == 5 || mod(7) == 6; break;
    default: break;
  }
  if (!fits) return std::unexpected(HandshakeError::BadGenerator);
  return {};
}

// Accepts 2^1984 < value < p - 2^1984 with both bounds excluded, which keeps out 0, 1 and p - 1.
// The margin suits a 2048-bit prime, so check_dh_params belongs before it.
std::expected<void, HandshakeError> check_public_value(ByteView value, ByteView dh_prime) {
  Bn v = bn(value), p = bn(dh_prime), low(BN_new()), high(BN_new());
  BN_set_bit(low.get(), 1984);
  BN_sub(high.get(), p.get(), low.get());
  if (BN_cmp(v.get(), low.get()) <= 0 || BN_cmp(v.get(), high.get()) >= 0)
    return std::unexpected(HandshakeError::BadPublicValue);
  return {};
}

Bytes client_dh_inner_data(ByteView nonce, ByteView server_nonce, std::int64_t retry_id, ByteView g_b) {
  return TlWriter().u32(kClientDhInnerData).raw(nonce).raw(server_nonce).i64(retry_id).bytes(g_b).take();
}

Bytes set_client_dh_params(ByteView nonce, ByteView server_nonce, ByteView inner, const AesKeyIv& tmp,
                           const RandomFill& random) {
  Bytes with_hash = concat({sha1(inner), inner});
  // The outer % 16 turns a full 16 into 0. A 100-byte inner plus its 20-byte hash is 120, so 8
  // random bytes make 128; the hash does not cover them.
  const std::size_t padding = (16 - with_hash.size() % 16) % 16;
  const std::size_t at = with_hash.size();
  with_hash.resize(at + padding);
  random(std::span<std::uint8_t>(with_hash).subspan(at));
  return TlWriter()
      .u32(kSetClientDhParams)
      .raw(nonce)
      .raw(server_nonce)
      .bytes(aes_ige_encrypt(tmp.key, tmp.iv, with_hash))
      .take();
}

// auth_key is the key just computed. The hash covers it, so a match shows that the server holds
// the same one; Ok and Retry are returned only after that.
std::expected<DhGen, HandshakeError> read_dh_gen(ByteView body, ByteView nonce, ByteView server_nonce,
                                                 ByteView new_nonce, ByteView auth_key) {
  TlReader r(body);
  const auto id = r.u32();
  auto n1 = r.raw(16), n2 = r.raw(16), hash = r.raw(16);
  if (!id || !n1 || !n2 || !hash) return std::unexpected(HandshakeError::Unreadable);
  if (!equal(*n1, nonce) || !equal(*n2, server_nonce)) return std::unexpected(HandshakeError::NonceMismatch);
  std::uint8_t number = 0;
  if (*id == kDhGenOk) number = 1;
  else if (*id == kDhGenRetry) number = 2;
  else if (*id == kDhGenFail) return std::unexpected(HandshakeError::Failed);
  else return std::unexpected(HandshakeError::Unreadable);
  if (!equal(*hash, new_nonce_hash(new_nonce, number, auth_key))) return std::unexpected(HandshakeError::NewNonceHash);
  return number == 1 ? DhGen::Ok : DhGen::Retry;
}

}  // namespace kova::mtproto
