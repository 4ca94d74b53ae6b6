// The frame reader over the bytes of one message as a server writes it, handed over in the pieces
// a socket read gives (64 KiB): 10 MiB in one frame beside the same 10 MiB in frames of one byte
// (refused for their count and read through), and a message of 1,000 one-byte frames (read whole).
// A message's cost is its bytes however it is framed: the one-byte frames cost a few times the
// one frame's bytes (three bytes each on the wire), not a read of the socket each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "frames.hpp"
#include "kova/testkit/fake_server.hpp"

namespace {

using kova::ws::detail::FrameLimits;
using kova::ws::detail::FrameReader;
using kova::ws::detail::ReadStep;

constexpr std::size_t kMessage = 10u * 1024 * 1024;
constexpr std::size_t kSocketRead = 64 * 1024;

// The message as a server's frames of `piece` bytes each (text, unmasked).
std::string wire_of(std::size_t bytes, std::size_t piece) {
  return kova::testkit::server_wire(
      {.kind = kova::testkit::FrameKind::Text, .data = std::string(bytes, 'x'), .fragment_bytes = piece});
}

// Feeds the wire in socket-sized pieces until the reader names the message; answers its kind.
ReadStep::Kind read_through(const std::string& wire) {
  FrameReader reader(FrameLimits{});
  std::size_t at = 0;
  for (;;) {
    ReadStep step = reader.next();
    if (step.kind != ReadStep::Kind::NeedBytes) return step.kind;
    if (at >= wire.size()) return ReadStep::Kind::NeedBytes;
    const std::size_t n = std::min(kSocketRead, wire.size() - at);
    auto room = reader.room(n);
    std::copy_n(wire.data() + at, n, room.data());
    reader.commit(n);
    at += n;
  }
}

void run(benchmark::State& state, std::size_t bytes, std::size_t piece, ReadStep::Kind expected) {
  const std::string wire = wire_of(bytes, piece);
  for (auto _ : state) {
    const auto kind = read_through(wire);
    if (kind != expected) {
      state.SkipWithError("the message was not read as it should be");
      break;
    }
    benchmark::DoNotOptimize(kind);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  state.counters["wire_bytes"] = static_cast<double>(wire.size());
}

void BM_FrameReaderOneFrame(benchmark::State& state) { run(state, kMessage, kMessage, ReadStep::Kind::Message); }
void BM_FrameReaderOneByteFrames(benchmark::State& state) { run(state, kMessage, 1, ReadStep::Kind::Refused); }
void BM_FrameReaderThousandFragments(benchmark::State& state) { run(state, 1000, 1, ReadStep::Kind::Message); }

}  // namespace

BENCHMARK(BM_FrameReaderOneFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameReaderOneByteFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameReaderThousandFragments)->Unit(benchmark::kMicrosecond);
