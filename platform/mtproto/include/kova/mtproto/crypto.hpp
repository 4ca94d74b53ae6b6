// The cryptography of MTProto: AES-256-IGE, the temporary key of the key exchange, the keys of an
// MTProto 2.0 message with sealing and opening, the auth key's derived values, modular power,
// and the two-step password's SRP proof.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kova::mtproto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

Bytes sha1(ByteView data);
Bytes sha256(ByteView data);
Bytes concat(std::initializer_list<ByteView> parts);

// AES-256 in infinite garble extension mode; the data is a multiple of 16 bytes, the IV 32 bytes
// (the first half stands for the previous cipher block, the second for the previous plain one).
Bytes aes_ige_encrypt(ByteView key, ByteView iv, ByteView data);
Bytes aes_ige_decrypt(ByteView key, ByteView iv, ByteView data);

struct AesKeyIv {
  Bytes key;  // 32 bytes
  Bytes iv;   // 32 bytes
};

// The key exchange's temporary key and IV from new_nonce (32 bytes) and server_nonce (16).
AesKeyIv temporary_key(ByteView new_nonce, ByteView server_nonce);

// The auth key's id (last 8 bytes of its SHA-1) and auxiliary hash (first 8 bytes).
Bytes auth_key_id(ByteView auth_key);
Bytes auth_key_aux_hash(ByteView auth_key);
// new_nonce_hash1/2/3: the last 16 bytes of SHA-1(new_nonce, number, aux hash).
Bytes new_nonce_hash(ByteView new_nonce, std::uint8_t number, ByteView auth_key);
// The first salt: new_nonce's first 8 bytes XOR server_nonce's first 8.
Bytes first_salt(ByteView new_nonce, ByteView server_nonce);

// Direction of an MTProto 2.0 message: x = 0 from the client, 8 from the server.
enum class Direction : std::uint8_t { ClientToServer = 0, ServerToClient = 8 };

// msg_key: the middle 16 bytes of SHA-256(auth_key part, plaintext with padding).
Bytes message_key(ByteView auth_key, ByteView plaintext, Direction direction);
AesKeyIv message_aes(ByteView auth_key, ByteView msg_key, Direction direction);

// auth_key_id, msg_key and the encrypted plaintext (whose length is a multiple of 16).
Bytes seal_message(ByteView auth_key, ByteView plaintext_with_padding, Direction direction);

enum class OpenError : std::uint8_t { TooShort, WrongKeyId, BadLength, WrongMessageKey };
std::string_view open_error_text(OpenError error);
// The plaintext with its padding, after the key id and msg_key checks.
std::expected<Bytes, OpenError> open_message(ByteView auth_key, ByteView message, Direction direction);

// base^exponent mod modulus on big-endian numbers; the result has the modulus' length.
Bytes mod_pow(ByteView base, ByteView exponent, ByteView modulus);

// The two-step password (SHA256, SHA256, PBKDF2-HMAC-SHA512 100000, SHA256, mod power).
struct SrpProof {
  Bytes a_public;  // A = g^a mod p, 256 bytes
  Bytes m1;        // the proof, 32 bytes
};
Bytes srp_ph1(ByteView password, ByteView salt1, ByteView salt2);
Bytes srp_ph2(ByteView password, ByteView salt1, ByteView salt2);  // x, 32 bytes
// Fails (none) when g_b is out of range, or A or u come out zero.
std::optional<SrpProof> srp_proof(ByteView password, ByteView salt1, ByteView salt2, std::uint32_t g, ByteView p,
                                  ByteView g_b, ByteView a);

// Bytes from hexadecimal text (upper or lower case); empty on an odd length or a bad digit.
Bytes from_hex(std::string_view hex);
std::string to_hex(ByteView bytes);

}  // namespace kova::mtproto
