// TL strings and integers, the intermediate framing and message ids.
#include <gtest/gtest.h>

#include "kova/mtproto/tl.hpp"
#include "kova/mtproto/transport.hpp"

namespace kova::mtproto {
namespace {

// Tests the byte layers beneath TL objects: strings and integers through TlWriter and TlReader,
// packets through frame_packet and PacketReader, then unencrypted messages and message ids. Most
// cases write a value and read it back, with fixed hex where the exact layout matters.
TEST(Tl, StringsPadToFourBytesBothLengthForms) {
  struct Case {
    std::size_t length;
    std::size_t encoded;
  };
  // The size is prefix plus payload, rounded up to four. At 253 the prefix is one byte, 254 in
  // all, padded to 256; at 254 it grows to four bytes, 258 in all, padded to 260.
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{3, 4}, Case{4, 8}, Case{253, 256}, Case{254, 260}, Case{1000, 1004}}) {
    SCOPED_TRACE(c.length);
    const Bytes payload(c.length, 0x5a);
    TlWriter w;
    // The marker after the string is read correctly only if the reader skips exactly the padding
    // that was written.
    w.bytes(payload).u32(0xdeadbeef);
    EXPECT_EQ(w.data().size(), c.encoded + 4);
    TlReader r(w.data());
    EXPECT_EQ(r.bytes(), payload);
    EXPECT_EQ(r.u32(), 0xdeadbeefu);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(Tl, IntegersAreLittleEndianAndShortReadsFail) {
  TlWriter w;
  w.u32(0xa9f55f95).i64(-2).boolean(true);
  EXPECT_EQ(to_hex(w.data()), "955FF5A9FEFFFFFFFFFFFFFFB5757299");
  TlReader r(w.data());
  EXPECT_EQ(r.u32(), 0xa9f55f95u);
  EXPECT_EQ(r.i64(), -2);
  EXPECT_EQ(r.boolean(), true);
  EXPECT_FALSE(r.u32());
  EXPECT_TRUE(r.failed());
  const Bytes cut = from_hex("FE0001");  // a long length without its bytes
  TlReader s(cut);
  EXPECT_FALSE(s.bytes());
}

TEST(Transport, PacketsArriveInPiecesAndErrorsAreTold) {
  PacketReader reader;
  Bytes stream = frame_packet(from_hex("0102030405060708"));
  const Bytes error = frame_packet(from_hex("6CFEFFFF"));  // -404
  stream.insert(stream.end(), error.begin(), error.end());
  std::vector<Packet> got;
  // Feeding single bytes splits both length headers and payloads, so the reader must keep partial
  // packets between calls.
  for (std::uint8_t b : stream)
    for (auto& p : reader.feed(ByteView(&b, 1))) got.push_back(std::move(p));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<Bytes>(got[0]), from_hex("0102030405060708"));
  EXPECT_EQ(std::get<TransportError>(got[1]).code, -404);
  PacketReader broken;
  const auto bad = broken.feed(from_hex("FFFFFFFF00"));
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<BrokenStream>(bad[0]));
  // A broken stream stays broken: even a well-formed packet yields nothing afterwards.
  EXPECT_TRUE(broken.feed(frame_packet(from_hex("01020304"))).empty());
}

TEST(Transport, PlainMessagesAndIds) {
  const Bytes body = from_hex("F18E7EBE");
  const auto read = read_plain_message(plain_message(0x51e57ac42770964aLL, body));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->msg_id, 0x51e57ac42770964aLL);
  EXPECT_EQ(read->body, body);
  EXPECT_FALSE(read_plain_message(from_hex("0000000000000000")));
  MessageIds ids;
  const std::int64_t t = 1'707'425'105'500'000'000;
  // The clock steps back one second for c, yet ids must keep rising and stay divisible by four.
  const auto a = ids.next(t), b = ids.next(t), c = ids.next(t - 1'000'000'000);
  EXPECT_EQ(a >> 32, 1'707'425'105);
  EXPECT_EQ(a % 4, 0);
  EXPECT_GT(b, a);
  EXPECT_GT(c, b);
  EXPECT_EQ(c % 4, 0);
}

}  // namespace
}  // namespace kova::mtproto
