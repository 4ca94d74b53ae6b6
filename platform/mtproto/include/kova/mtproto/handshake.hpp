// The steps of creating an auth key with a data centre, as pure functions over bytes: the
// requests the client sends, the answers it reads and the checks it makes on them. The session
// drives them over the transport with plain messages.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/mtproto/crypto.hpp"

namespace kova::mtproto {

inline constexpr std::uint32_t kReqPqMulti = 0xbe7e8ef1;
inline constexpr std::uint32_t kResPq = 0x05162463;
inline constexpr std::uint32_t kPQInnerDataDc = 0xa9f55f95;
inline constexpr std::uint32_t kReqDhParams = 0xd712e4be;
inline constexpr std::uint32_t kServerDhParamsOk = 0xd0e8075c;
inline constexpr std::uint32_t kServerDhInnerData = 0xb5890dba;
inline constexpr std::uint32_t kClientDhInnerData = 0x6643b654;
inline constexpr std::uint32_t kSetClientDhParams = 0xf5045f1f;
inline constexpr std::uint32_t kDhGenOk = 0x3bcbf734;
inline constexpr std::uint32_t kDhGenRetry = 0x46dc1fb9;
inline constexpr std::uint32_t kDhGenFail = 0xa69dae02;

// A server's RSA public key: modulus and exponent, big-endian.
struct RsaPublicKey {
  Bytes n;
  Bytes e;
};
// The last 8 bytes of SHA-1 of the TL strings n and e, read little-endian.
std::uint64_t key_fingerprint(const RsaPublicKey& key);
// A PEM RSA public key, PKCS#1 ("RSA PUBLIC KEY") or SubjectPublicKeyInfo ("PUBLIC KEY"); none
// when the text holds no RSA public key.
std::optional<RsaPublicKey> rsa_public_key_from_pem(std::string_view pem);
// Telegram's production server key.
const RsaPublicKey& telegram_server_key();

Bytes req_pq_multi(ByteView nonce);

struct ResPq {
  Bytes nonce;
  Bytes server_nonce;
  std::uint64_t pq = 0;
  std::vector<std::uint64_t> fingerprints;
};
std::optional<ResPq> read_res_pq(ByteView body);

// The two prime factors of pq, smaller first; none when pq does not factor into two.
std::optional<std::pair<std::uint64_t, std::uint64_t>> factor_pq(std::uint64_t pq);

Bytes p_q_inner_data_dc(std::uint64_t pq, std::uint64_t p, std::uint64_t q, ByteView nonce, ByteView server_nonce,
                        ByteView new_nonce, std::int32_t dc);

// RSA_PAD: the inner data (at most 144 bytes) padded, reversed, hashed and AES-IGE wrapped under a
// random temporary key, then raised to e mod n. `random` fills a buffer with random bytes.
using RandomFill = std::function<void(std::span<std::uint8_t>)>;
std::optional<Bytes> rsa_pad_encrypt(ByteView data, const RsaPublicKey& key, const RandomFill& random);

Bytes req_dh_params(ByteView nonce, ByteView server_nonce, std::uint64_t p, std::uint64_t q, std::uint64_t fingerprint,
                    ByteView encrypted_data);

struct ServerDhInner {
  Bytes nonce;
  Bytes server_nonce;
  std::uint32_t g = 0;
  Bytes dh_prime;
  Bytes g_a;
  std::int32_t server_time = 0;
};

enum class HandshakeError : std::uint8_t {
  Unreadable,      // an answer that does not read as the expected object
  NonceMismatch,   // nonce or server_nonce differ from ours
  HashMismatch,    // the SHA-1 inside the encrypted answer is wrong
  BadPrime,        // dh_prime is not a 2048-bit safe prime
  BadGenerator,    // g outside 2..7, or p does not meet g's residue rule
  BadPublicValue,  // g_a or g_b outside (2^1984, p - 2^1984)
  NewNonceHash,    // the dh_gen answer's hash does not match
  Failed,          // dh_gen_fail
};
std::string_view handshake_error_text(HandshakeError error);

// Reads server_DH_params_ok: decrypts its answer with the temporary key, checks the hash and the
// nonces, and reads the inner data.
std::expected<ServerDhInner, HandshakeError> read_server_dh_params(ByteView body, ByteView nonce,
                                                                   ByteView server_nonce, ByteView new_nonce);
// The checks on p, g and a public value (g_a or g_b).
std::expected<void, HandshakeError> check_dh_params(std::uint32_t g, ByteView dh_prime);
std::expected<void, HandshakeError> check_public_value(ByteView value, ByteView dh_prime);
// Telegram's published 2048-bit prime.
bool is_known_prime(ByteView dh_prime);

Bytes client_dh_inner_data(ByteView nonce, ByteView server_nonce, std::int64_t retry_id, ByteView g_b);
// set_client_DH_params with the inner data hashed, padded (by `random`) and encrypted.
Bytes set_client_dh_params(ByteView nonce, ByteView server_nonce, ByteView inner, const AesKeyIv& tmp,
                           const RandomFill& random);

enum class DhGen : std::uint8_t { Ok, Retry };
// dh_gen_ok or dh_gen_retry with its hash checked against the new auth key.
std::expected<DhGen, HandshakeError> read_dh_gen(ByteView body, ByteView nonce, ByteView server_nonce,
                                                 ByteView new_nonce, ByteView auth_key);

}  // namespace kova::mtproto
