// The crypto layer against the known answers: Telegram's published key-exchange example and
// values computed apart with Python (MTProto 2.0 messages both ways, the SRP proof).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "kova/mtproto/crypto.hpp"

namespace kova::mtproto {
namespace {

// Reads the file once, on first use, into a table. A line is split at its first " = ": in "a = 0F"
// that is position 1, so the name is "a" and the value starts at position 4. A file that cannot be
// opened leaves the table empty, and each known() then fails with the name it wanted.
const std::map<std::string, std::string>& answers() {
  static const auto table = [] {
    std::map<std::string, std::string> out;
    std::ifstream in(std::string(KOVA_TEST_DIR) + "/mtproto-known-answers.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const auto eq = line.find(" = ");
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 3);
    }
    return out;
  }();
  return table;
}

// A missing name fails the test but does not stop it: the caller goes on with empty bytes, so
// later mismatches may only follow from this one.
Bytes known(const std::string& name) {
  const auto it = answers().find(name);
  EXPECT_NE(it, answers().end()) << name;
  return it == answers().end() ? Bytes{} : from_hex(it->second);
}

TEST(KeyExchangeExample, TemporaryKeyAndIgeBothWays) {
  const AesKeyIv tmp = temporary_key(known("example.new_nonce"), known("example.server_nonce"));
  EXPECT_EQ(to_hex(tmp.key), to_hex(known("example.tmp_aes_key")));
  EXPECT_EQ(to_hex(tmp.iv), to_hex(known("example.tmp_aes_iv")));
  const Bytes answer = aes_ige_decrypt(tmp.key, tmp.iv, known("example.encrypted_answer"));
  EXPECT_EQ(to_hex(answer), to_hex(known("example.answer_with_hash")));
  // Encrypting the decrypted answer must give back the published bytes, which checks both
  // directions against one example.
  EXPECT_EQ(to_hex(aes_ige_encrypt(tmp.key, tmp.iv, answer)), to_hex(known("example.encrypted_answer")));

  const Bytes inner = known("example.client_DH_inner_data");
  // The layout is the SHA-1 of the data, the data, then padding up to a whole number of 16-byte
  // blocks. The padding is normally random, so the example's own has to be used for the ciphertext
  // to match.
  const Bytes with_hash = concat({sha1(inner), inner, known("example.client_DH_inner_data_padding")});
  EXPECT_EQ(to_hex(aes_ige_encrypt(tmp.key, tmp.iv, with_hash)), to_hex(known("example.client_encrypted_data")));
}

TEST(KeyExchangeExample, DiffieHellmanAndDerivedValues) {
  const Bytes p = known("example.dh_prime");
  const Bytes b = known("example.b");
  const std::array<std::uint8_t, 1> g{3};
  EXPECT_EQ(to_hex(mod_pow(g, b, p)), to_hex(known("example.g_b")));
  // The shared key is g_a to the power b modulo the prime, while the line above computes the
  // public value g_b that the client sends.
  const Bytes auth_key = mod_pow(known("example.g_a"), b, p);
  EXPECT_EQ(to_hex(auth_key), to_hex(known("example.auth_key")));
  EXPECT_EQ(to_hex(auth_key_aux_hash(auth_key)), to_hex(known("example.auth_key_aux_hash")));
  EXPECT_EQ(to_hex(auth_key_id(auth_key)), to_hex(known("example.auth_key_id_bytes")));
  // The 1 selects the hash that belongs to a successful exchange; Telegram uses 2 and 3 for a
  // retry and a failure.
  EXPECT_EQ(to_hex(new_nonce_hash(known("example.new_nonce"), 1, auth_key)), to_hex(known("example.new_nonce_hash1")));
  EXPECT_EQ(to_hex(first_salt(known("example.new_nonce"), known("example.server_nonce"))),
            to_hex(known("example.server_salt_bytes")));
}

TEST(Messages, SealAndOpenBothDirections) {
  const Bytes auth_key = known("example.auth_key");
  struct Case {
    std::string prefix;
    Direction direction;
  };
  // MTProto 2.0 takes different parts of the same auth key for each direction, so both the message
  // key and the AES key differ between the two cases.
  for (const Case& c : {Case{"msg.c2s.", Direction::ClientToServer}, Case{"msg.s2c.", Direction::ServerToClient}}) {
    SCOPED_TRACE(c.prefix);
    // The padding is already part of the input, which makes the sealed bytes repeatable.
    const Bytes plain = known(c.prefix + "plaintext_with_padding");
    EXPECT_EQ(to_hex(message_key(auth_key, plain, c.direction)), to_hex(known(c.prefix + "msg_key")));
    // Starts from the known message key, not the one computed above, so a fault in one step does
    // not carry into the next.
    const AesKeyIv keys = message_aes(auth_key, known(c.prefix + "msg_key"), c.direction);
    EXPECT_EQ(to_hex(keys.key), to_hex(known(c.prefix + "aes_key")));
    EXPECT_EQ(to_hex(keys.iv), to_hex(known(c.prefix + "aes_iv")));
    const Bytes sealed = seal_message(auth_key, plain, c.direction);
    EXPECT_EQ(to_hex(sealed), to_hex(known(c.prefix + "encrypted_message")));
    const auto opened = open_message(auth_key, sealed, c.direction);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
}

TEST(Messages, OpeningRefusesWhatWasNotSealedForUs) {
  const Bytes auth_key = known("example.auth_key");
  const Bytes sealed = known("msg.s2c.encrypted_message");
  // The other direction's keys do not open it.
  EXPECT_EQ(open_message(auth_key, sealed, Direction::ClientToServer).error(), OpenError::WrongMessageKey);
  Bytes flipped = sealed;
  // The damage is in the last encrypted block; it shows when the message key is computed again
  // from the decrypted text and compared.
  flipped.back() ^= 1;
  EXPECT_EQ(open_message(auth_key, flipped, Direction::ServerToClient).error(), OpenError::WrongMessageKey);
  Bytes other_key = sealed;
  // Byte 0 belongs to the 8-byte key id at the front, so this is told apart from a damaged body.
  other_key[0] ^= 1;
  EXPECT_EQ(open_message(auth_key, other_key, Direction::ServerToClient).error(), OpenError::WrongKeyId);
  // The key id and message key take 8 + 16 = 24 bytes, so 30 bytes leave 6, less than one AES
  // block.
  EXPECT_EQ(open_message(auth_key, Bytes(sealed.begin(), sealed.begin() + 30), Direction::ServerToClient).error(),
            OpenError::TooShort);
  // Long enough, but the encrypted part is no longer a multiple of 16.
  EXPECT_EQ(open_message(auth_key, Bytes(sealed.begin(), sealed.end() - 1), Direction::ServerToClient).error(),
            OpenError::BadLength);
}

TEST(TwoStepPassword, SrpProofMatchesTheKnownAnswers) {
  const Bytes password = known("srp.password_utf8");
  const Bytes salt1 = known("srp.salt1");
  const Bytes salt2 = known("srp.salt2");
  EXPECT_EQ(to_hex(srp_ph1(password, salt1, salt2)), to_hex(known("srp.ph1")));
  EXPECT_EQ(to_hex(srp_ph2(password, salt1, salt2)), to_hex(known("srp.x")));
  const auto proof = srp_proof(password, salt1, salt2, 3, known("example.dh_prime"), known("srp.srp_B"), known("srp.a"));
  ASSERT_TRUE(proof);
  EXPECT_EQ(to_hex(proof->a_public), to_hex(known("srp.A")));
  EXPECT_EQ(to_hex(proof->m1), to_hex(known("srp.M1")));
  // A server value of zero or at the prime is refused.
  EXPECT_FALSE(srp_proof(password, salt1, salt2, 3, known("example.dh_prime"), Bytes(256, 0), known("srp.a")));
  // The prime itself is 0 modulo the prime, so the range check has to exclude the upper end too.
  EXPECT_FALSE(srp_proof(password, salt1, salt2, 3, known("example.dh_prime"), known("example.dh_prime"), known("srp.a")));
}

// Either case is read and upper case is written, which is why other tests can compare to_hex
// output with text as it stands. Odd length and non-hex digits give an empty result, not an error.
TEST(Hex, RoundTripAndRefusals) {
  EXPECT_EQ(to_hex(from_hex("00ff7Ab1")), "00FF7AB1");
  EXPECT_TRUE(from_hex("abc").empty());
  EXPECT_TRUE(from_hex("zz").empty());
}

}  // namespace
}  // namespace kova::mtproto
