// The key exchange steps against Telegram's published example, and RSA_PAD against a key of the
// test's own (decrypted here with its private half).
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fstream>
#include <map>
#include <random>

#include "kova/mtproto/handshake.hpp"
#include "kova/mtproto/tl.hpp"

namespace kova::mtproto {
namespace {

// Returns the value as text, since some answers are decimal numbers and not hex. The " = " is part
// of the match, so "example.p" does not pick up the line of "example.pq". A missing name records a
// failure and gives an empty string, on which std::stoull would then throw.
std::string answer(const std::string& name) {
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/mtproto-known-answers.txt");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name + " = ")) return line.substr(name.size() + 3);
  ADD_FAILURE() << name;
  return {};
}
Bytes known(const std::string& name) { return from_hex(answer(name)); }

// The engine is held by a shared pointer, so copies of the returned function go on with one
// sequence instead of each starting it again. The same seed gives the same bytes.
RandomFill fixed_random(std::uint32_t seed) {
  auto engine = std::make_shared<std::mt19937>(seed);
  return [engine](std::span<std::uint8_t> out) {
    for (auto& b : out) b = static_cast<std::uint8_t>((*engine)());
  };
}

TEST(Handshake, InnerDataFactorsAndFingerprint) {
  const std::uint64_t pq = std::stoull(answer("example.pq"));
  const auto factors = factor_pq(pq);
  ASSERT_TRUE(factors);
  // The smaller factor comes first; the inner data is built in that order.
  EXPECT_EQ(factors->first, std::stoull(answer("example.p")));
  EXPECT_EQ(factors->second, std::stoull(answer("example.q")));
  EXPECT_EQ(to_hex(p_q_inner_data_dc(pq, factors->first, factors->second, known("example.nonce"),
                                     known("example.server_nonce"), known("example.new_nonce"), 2)),
            answer("example.p_q_inner_data_dc"));
  const RsaPublicKey production{known("telegram.production_key.modulus"), from_hex("010001")};
  // The fingerprint is the low 64 bits of the SHA-1 over the serialised modulus and exponent, so
  // it also checks how both numbers are written.
  EXPECT_EQ(key_fingerprint(production), 0xd09d1d85de64fd85ull);
  EXPECT_EQ(telegram_server_key().n, production.n);
  EXPECT_EQ(telegram_server_key().e, production.e);
  // 3 is prime and has no two factors to return.
  EXPECT_FALSE(factor_pq(3));
}

TEST(Handshake, ResPqRequestAndAnswer) {
  const Bytes nonce = known("example.nonce");
  // TL writes its constructor number with the low byte first: 0xBE7E8EF1 becomes F1 8E 7E BE,
  // followed by the 16-byte nonce.
  EXPECT_EQ(to_hex(req_pq_multi(nonce)), "F18E7EBE" + to_hex(nonce));
  TlWriter w;
  // pq travels as a byte string with the high byte first, while the fingerprint is a plain 64-bit
  // number with the low byte first. The reader has to treat the two differently.
  w.u32(kResPq).raw(nonce).raw(known("example.server_nonce")).bytes(from_hex("17ED48941A08F981")).vector_header(1).u64(
      0xd09d1d85de64fd85ull);
  const auto res = read_res_pq(w.data());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->pq, 0x17ED48941A08F981ull);
  EXPECT_EQ(res->fingerprints, std::vector<std::uint64_t>{0xd09d1d85de64fd85ull});
  // The constructor and first nonce end at byte 20 and the server nonce at byte 36, so 30 bytes
  // stop inside the server nonce.
  EXPECT_FALSE(read_res_pq(ByteView(w.data()).first(30)));
}

TEST(Handshake, ServerDhAnswerChecksAndClientStep) {
  const Bytes nonce = known("example.nonce"), server_nonce = known("example.server_nonce"),
              new_nonce = known("example.new_nonce");
  TlWriter w;
  w.u32(kServerDhParamsOk).raw(nonce).raw(server_nonce).bytes(known("example.encrypted_answer"));
  const auto inner = read_server_dh_params(w.data(), nonce, server_nonce, new_nonce);
  ASSERT_TRUE(inner) << handshake_error_text(inner.error());
  EXPECT_EQ(inner->g, 3u);
  EXPECT_EQ(to_hex(inner->dh_prime), answer("example.dh_prime"));
  EXPECT_EQ(to_hex(inner->g_a), answer("example.g_a"));
  EXPECT_EQ(inner->server_time, std::stoi(answer("example.server_time")));
  EXPECT_TRUE(is_known_prime(inner->dh_prime));
  EXPECT_TRUE(check_dh_params(inner->g, inner->dh_prime));
  EXPECT_TRUE(check_public_value(inner->g_a, inner->dh_prime));
  EXPECT_EQ(check_dh_params(2, inner->dh_prime).error(), HandshakeError::BadGenerator);  // p mod 8 is not 7
  // Telegram allows only generators from 2 to 7.
  EXPECT_EQ(check_dh_params(9, inner->dh_prime).error(), HandshakeError::BadGenerator);
  Bytes not_prime = inner->dh_prime;
  // Flipping this bit keeps the number odd. It also breaks the rule for g = 3, that p mod 3 is 2,
  // so getting BadPrime shows that the prime is judged before the generator.
  not_prime.back() ^= 2;
  EXPECT_EQ(check_dh_params(3, not_prime).error(), HandshakeError::BadPrime);
  // A public value must keep well away from both ends of the range: 2 is far too small, and the
  // prime itself is past the top.
  EXPECT_EQ(check_public_value(from_hex("02"), inner->dh_prime).error(), HandshakeError::BadPublicValue);
  EXPECT_EQ(check_public_value(inner->dh_prime, inner->dh_prime).error(), HandshakeError::BadPublicValue);

  Bytes other_nonce = nonce;
  other_nonce[0] ^= 1;
  EXPECT_EQ(read_server_dh_params(w.data(), other_nonce, server_nonce, new_nonce).error(), HandshakeError::NonceMismatch);
  Bytes other_new = new_nonce;
  // The new nonce is not in this message; it only feeds the temporary key. A wrong one therefore
  // shows as an answer that does not decrypt properly, and the test does not fix which error that
  // gives.
  other_new[5] ^= 1;
  EXPECT_FALSE(read_server_dh_params(w.data(), nonce, server_nonce, other_new));

  // The 0 is the retry id, which is zero on a first attempt.
  const Bytes inner_data = client_dh_inner_data(nonce, server_nonce, 0, known("example.g_b"));
  EXPECT_EQ(to_hex(inner_data), answer("example.client_DH_inner_data"));
  const Bytes padding = known("example.client_DH_inner_data_padding");
  // Stands in for the random source and hands out the example's padding, so that the encrypted
  // request can be compared byte for byte. It copies as many bytes as are asked for, which must
  // not exceed the padding's length.
  const RandomFill example_padding = [&](std::span<std::uint8_t> out) { std::copy_n(padding.begin(), out.size(), out.begin()); };
  const Bytes request = set_client_dh_params(nonce, server_nonce, inner_data, temporary_key(new_nonce, server_nonce),
                                             example_padding);
  TlReader r(request);
  EXPECT_EQ(r.u32(), kSetClientDhParams);
  // Passes over the two 16-byte nonces.
  r.skip(32);
  EXPECT_EQ(to_hex(*r.bytes()), answer("example.client_encrypted_data"));

  const Bytes auth_key = known("example.auth_key");
  TlWriter ok;
  ok.u32(kDhGenOk).raw(nonce).raw(server_nonce).raw(known("example.new_nonce_hash1"));
  EXPECT_EQ(read_dh_gen(ok.data(), nonce, server_nonce, new_nonce, auth_key), DhGen::Ok);
  // The hash covers the auth key as well, so an otherwise correct answer is refused when the
  // client holds a different key; g_b merely serves as other bytes.
  EXPECT_EQ(read_dh_gen(ok.data(), nonce, server_nonce, new_nonce, known("example.g_b")).error(),
            HandshakeError::NewNonceHash);
  TlWriter fail;
  fail.u32(kDhGenFail).raw(nonce).raw(server_nonce).raw(Bytes(16, 0));
  EXPECT_EQ(read_dh_gen(fail.data(), nonce, server_nonce, new_nonce, auth_key).error(), HandshakeError::Failed);
}

TEST(Handshake, RsaPadDecryptsWithThePrivateKey) {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  ASSERT_NE(pkey, nullptr);
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
  EVP_PKEY_get_bn_param(pkey, "n", &n);
  EVP_PKEY_get_bn_param(pkey, "e", &e);
  EVP_PKEY_get_bn_param(pkey, "d", &d);
  RsaPublicKey key{Bytes(256), Bytes(static_cast<std::size_t>(BN_num_bytes(e)))};
  // Padded to the full 256 bytes, as the modulus is used at fixed width; the exponent above is
  // sized to its own length.
  BN_bn2binpad(n, key.n.data(), 256);
  BN_bn2bin(e, key.e.data());
  const Bytes data = known("example.p_q_inner_data_dc");
  const auto encrypted = rsa_pad_encrypt(data, key, fixed_random(7));
  ASSERT_TRUE(encrypted);
  // The server's side: raise to d, split off the key, undo the AES wrap, check the hash.
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* c = BN_bin2bn(encrypted->data(), 256, nullptr);
  BIGNUM* m = BN_new();
  BN_mod_exp(m, c, d, n, ctx);
  Bytes block(256);
  // The padded form keeps leading zero bytes. Without them a small result would shift, and the
  // split at byte 32 would be wrong.
  BN_bn2binpad(m, block.data(), 256);
  const Bytes aes(block.begin() + 32, block.end());
  const Bytes aes_hash = sha256(aes);
  Bytes temp_key(32);
  // The first 32 bytes are the temporary key XORed with the SHA-256 of the other 224, so those
  // have to be hashed before the key can be recovered.
  for (std::size_t i = 0; i < 32; ++i) temp_key[i] = block[i] ^ aes_hash[i];
  const Bytes with_hash = aes_ige_decrypt(temp_key, Bytes(32, 0), aes);
  // The decrypted 224 bytes are the 192 padded data bytes in reverse, then a 32-byte hash. Reading
  // backwards from 32 before the end skips the hash and restores the order.
  const Bytes padded(with_hash.rbegin() + 32, with_hash.rend());
  EXPECT_EQ(Bytes(padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(data.size())), data);
  // The hash covers the temporary key and the data in its restored order, not the reversed form.
  EXPECT_EQ(sha256(concat({temp_key, padded})), Bytes(with_hash.end() - 32, with_hash.end()));
  BN_free(c);
  BN_free(m);
  BN_CTX_free(ctx);
  // EVP_PKEY_get_bn_param allocated these numbers for the caller, so they are freed apart from
  // pkey; the private exponent is also wiped.
  BN_free(n);
  BN_free(e);
  BN_clear_free(d);
  EVP_PKEY_free(pkey);
  // The scheme takes at most 144 bytes of data, so 145 is the first length refused.
  EXPECT_FALSE(rsa_pad_encrypt(Bytes(145, 1), key, fixed_random(1)));
}

}  // namespace
}  // namespace kova::mtproto
