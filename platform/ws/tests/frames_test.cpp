// The frame reader on bytes as a server writes them: messages in one frame and in many, control
// frames between fragments, the byte and fragment caps, the protocol's refusals, and the same
// answers however the bytes are split across reads of the socket.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frames.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::ws::detail {
namespace {

using Kind = ReadStep::Kind;

// One server frame (unmasked).
std::string frame(unsigned first_byte, std::string_view payload) { return testkit::server_frame(first_byte, payload); }

// The message in frames of `piece` bytes: the first of `op` (0x1 text, 0x2 binary), continuations
// after, FIN on the last.
std::string fragments(unsigned op, std::string_view message, std::size_t piece) {
  const auto kind = op == 0x1 ? testkit::FrameKind::Text : testkit::FrameKind::Binary;
  return testkit::server_wire({kind, std::string(message), piece});
}

// Every step the reader stops at, the bytes fed `split` at a time.
std::vector<ReadStep> steps(const std::string& wire, std::size_t split, FrameLimits limits = {}) {
  FrameReader reader(limits);
  std::vector<ReadStep> out;
  std::size_t at = 0;
  for (;;) {
    ReadStep step = reader.next();
    if (step.kind == Kind::NeedBytes) {
      if (at >= wire.size()) break;
      const std::size_t n = std::min(split, wire.size() - at);
      auto room = reader.room(n);
      std::copy_n(wire.data() + at, n, room.data());
      reader.commit(n);
      at += n;
      continue;
    }
    const bool failed = step.kind == Kind::Failed;
    out.push_back(std::move(step));
    if (failed) break;
  }
  return out;
}

std::string kinds(const std::vector<ReadStep>& seen) {
  std::string out;
  for (const auto& s : seen) {
    switch (s.kind) {
      case Kind::Message: out += s.text ? "T" : "B"; break;
      case Kind::Refused: out += s.too_many_fragments ? "F" : "R"; break;
      case Kind::Ping: out += "i"; break;
      case Kind::Pong: out += "o"; break;
      case Kind::Close: out += "C"; break;
      case Kind::Failed: out += "X"; break;
      case Kind::NeedBytes: out += "?"; break;
    }
  }
  return out;
}

TEST(WsFrames, MessagesWholeFromAnyFramingAndAnySplit) {
  const std::string big(70'000, 'b');
  std::string wire = frame(0x81, "one") + fragments(0x2, std::string("\x00\x01\xff", 3), 1);
  // A ping and a pong between the fragments of one message.
  wire += frame(0x01, "he") + frame(0x89, "hb") + frame(0x00, "ll") + frame(0x8A, "") + frame(0x80, "o");
  wire += frame(0x81, "") + fragments(0x1, big, 40'000) + frame(0x82, big);
  wire += frame(0x88, std::string("\x0f\xa1", 2) + "going away");
  for (const std::size_t split : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{65536}}) {
    SCOPED_TRACE(split);
    const auto seen = steps(wire, split);
    ASSERT_EQ(kinds(seen), "TBioTTTBC");
    EXPECT_EQ(seen[0].data, "one");
    EXPECT_EQ(seen[1].data, std::string("\x00\x01\xff", 3));
    EXPECT_EQ(seen[2].data, "hb");
    EXPECT_EQ(seen[4].data, "hello");
    EXPECT_EQ(seen[4].fragments, 3u);
    EXPECT_EQ(seen[5].data, "");
    EXPECT_EQ(seen[6].data, big);
    EXPECT_EQ(seen[7].data, big);
    EXPECT_EQ(seen[8].code, 4001);
    EXPECT_EQ(seen[8].data, "going away");
  }
}

// The caps are exact; a refused message is gone and the one after it is read.
TEST(WsFrames, ByteAndFragmentCapsRefuseAndReadOn) {
  const FrameLimits limits{.max_message_bytes = 2000, .max_message_fragments = 1024};
  std::string wire;
  wire += fragments(0x1, std::string(1024, 'a'), 1);  // 1,024 fragments: read
  wire += fragments(0x1, std::string(1025, 'b'), 1);  // one more: refused
  wire += frame(0x02, "") + frame(0x00, "") + frame(0x80, "");  // empty fragments count too
  wire += fragments(0x1, std::string(2000, 'c'), 500);  // at the byte cap: read
  wire += fragments(0x1, std::string(2001, 'd'), 500);  // over it: refused
  wire += fragments(0x2, std::string(5000, 'e'), 1);  // over both: named for the cap it crossed first
  wire += frame(0x81, "after");
  const auto seen = steps(wire, 4096, limits);
  ASSERT_EQ(kinds(seen), "TFBTRFT");
  EXPECT_EQ(seen[0].data, std::string(1024, 'a'));
  EXPECT_EQ(seen[1].fragments, 1025u);
  EXPECT_EQ(seen[1].bytes, 1025u);
  EXPECT_TRUE(seen[1].data.empty());
  EXPECT_EQ(seen[2].fragments, 3u);
  EXPECT_EQ(seen[3].data.size(), 2000u);
  EXPECT_EQ(seen[4].bytes, 2001u);
  EXPECT_FALSE(seen[4].too_many_fragments);
  EXPECT_EQ(seen[5].bytes, 5000u);
  EXPECT_EQ(seen[5].fragments, 5000u);
  EXPECT_EQ(seen[6].data, "after");
}

TEST(WsFrames, ProtocolBreachesFailTheConnection) {
  struct Case {
    const char* name;
    std::string wire;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"reserved bit", std::string("\xC1\x01x", 3), 1002},
      {"masked", std::string("\x81\x81\x00\x00\x00\x00x", 7), 1002},
      {"unknown data opcode", frame(0x83, "x"), 1002},
      {"unknown control opcode", frame(0x8B, ""), 1002},
      {"fragmented ping", frame(0x09, ""), 1002},
      {"long ping", frame(0x89, std::string(126, 'p')), 1002},
      {"continuation first", frame(0x80, "x"), 1002},
      {"new message inside one", frame(0x01, "a") + frame(0x81, "b"), 1002},
      {"length 126 that fits in 7 bits", std::string("\x81\x7e\x00\x05hello", 9), 1002},
      {"length 127 that fits in 16 bits", std::string("\x82\x7f\x00\x00\x00\x00\x00\x00\x00\x05hello", 15), 1002},
      {"length over 63 bits", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), 1002},
      {"close of one byte", frame(0x88, "\x03"), 1002},
      {"close code 1005", frame(0x88, "\x03\xed"), 1002},
      {"close code 999", frame(0x88, "\x03\xe7"), 1002},
      {"close reason not UTF-8", frame(0x88, "\x03\xe8\xff"), 1007},
      {"text not UTF-8", frame(0x01, "\xe2\x82") + frame(0x80, "\xff"), 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = steps(c.wire, 3);
    ASSERT_EQ(kinds(seen), "X");
    EXPECT_EQ(seen[0].code, c.code);
    EXPECT_FALSE(seen[0].data.empty());
  }
  // UTF-8 split across fragments is whole.
  EXPECT_EQ(kinds(steps(frame(0x01, "\xe2\x82") + frame(0x80, "\xac"), 1)), "T");
}

TEST(WsFrames, ClientFramesAreMaskedWithTheirKey) {
  const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  struct Case {
    std::size_t length;
    std::string head;
  };
  const Case cases[] = {
      {5, std::string("\x81\x85", 2)},
      {125, std::string("\x81\xfd", 2)},
      {126, std::string("\x81\xfe\x00\x7e", 4)},
      {65535, std::string("\x81\xfe\xff\xff", 4)},
      {65536, std::string("\x81\xff\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    std::uint8_t out[14];
    const std::size_t n = client_frame_head(Opcode::Text, c.length, key, out);
    ASSERT_EQ(n, c.head.size() + 4) << c.length;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), c.head.size()), c.head) << c.length;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out) + c.head.size(), 4), std::string("\x37\xfa\x21\x3d", 4));
  }
  // The RFC's own example: "Hello" under this key.
  std::string hello = "Hello";
  mask_bytes(hello, key);
  EXPECT_EQ(hello, std::string("\x7f\x9f\x4d\x51\x58", 5));
  EXPECT_EQ(close_payload(1000, "done"), std::string("\x03\xe8", 2) + "done");
  EXPECT_EQ(close_payload(0, "ignored"), "");
  EXPECT_EQ(close_payload(4001, std::string(200, 'r')).size(), 125u);
}

}  // namespace
}  // namespace kova::ws::detail
