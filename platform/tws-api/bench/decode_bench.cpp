// The host's side of the socket at full speed: 1,000,000 framed messages of the kinds a session
// sees most (ticks, order status, positions, account summary rows, notices, executions), fed in
// socket-sized chunks, cut into frames and decoded at version 176, beside a bare memchr split of the same buffer into
// its fields. "of_memchr" is our time over the split's (the cost of knowing what the fields
// mean); peak memory is reported with it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/tws/messages.hpp"
#include "kova/tws/wire.hpp"

namespace {

using namespace kova::tws;

constexpr int kVersion = 176;
constexpr std::size_t kMessages = 1'000'000;

std::string frame(std::initializer_list<std::string_view> fields) {
  FieldWriter w;
  for (auto f : fields) w.text(f);
  return w.finish();
}

// Eight kinds in the proportions of a busy option session: mostly ticks.
const std::string& stream() {
  static const std::string bytes = [] {
    const std::string kinds[] = {
        frame({"1", "6", "1000004", "1", "2.45", "10", "0"}),
        frame({"2", "6", "1000004", "8", "1234"}),
        frame({"21", "1000004", "13", "0", "0.25", "0.5", "2.4", "-1", "0.02", "0.1", "-2", "601.5"}),
        frame({"1", "6", "1000005", "2", "2.55", "12", "0"}),
        frame({"3", "7", "Submitted", "40", "60", "150.2", "701", "0", "150.2", "3170", "", "0"}),
        frame({"61", "3", "DU111", "123", "SPY", "OPT", "20261218", "600", "C", "100", "SMART", "USD",
               "SPY   261218C00600000", "SPY", "-2", "250"}),
        frame({"63", "1", "1000001", "DU111", "NetLiquidation", "100000.5", "USD"}),
        frame({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""}),
        frame({"11", "1000002", "7", "265598", "AAPL", "STK", "", "0", "", "", "SMART", "USD", "AAPL", "NMS",
               "0001f4e8.1", "20260105  10:00:01", "DU111", "ISLAND", "BOT", "40", "150.2", "1234567", "3170", "0",
               "40", "150.2", "kova-abc", "", "", "", "1"}),
    };
    std::string out;
    for (std::size_t i = 0; i < kMessages; ++i) out += kinds[i % std::size(kinds)];
    return out;
  }();
  return bytes;
}

// As the session reads: the socket's 64 KiB chunks appended one at a time, each drained of its
// whole frames before the next arrives.
bool decode_all(const std::string& bytes) {
  constexpr std::size_t kChunk = 64 * 1024;
  FrameBuffer buffer;
  std::size_t decoded = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    buffer.append(std::string_view(bytes).substr(at, kChunk));
    while (true) {
      auto next = buffer.next();
      if (!next) return false;
      if (!*next) break;
      auto message = decode_message(**next, kVersion);
      if (!message) return false;
      benchmark::DoNotOptimize(message);
      ++decoded;
    }
  }
  return decoded == kMessages && buffer.buffered() == 0;
}

// The floor: every frame's length read and its fields found with memchr, nothing interpreted.
bool split_all(const std::string& bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  std::size_t fields = 0, frames = 0;
  while (end - p >= 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    const std::size_t length = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    const char* field = p + 4;
    const char* const frame_end = field + length;
    while (field < frame_end) {
      const void* nul = std::memchr(field, '\0', static_cast<std::size_t>(frame_end - field));
      if (!nul) return false;
      ++fields;
      field = static_cast<const char*>(nul) + 1;
    }
    p = frame_end;
    ++frames;
  }
  benchmark::DoNotOptimize(fields);
  return frames == kMessages;
}

void DecodeMillionMixedFrames(benchmark::State& state) {
  const auto& bytes = stream();
  const double split_over_ours =
      kova::benchkit::time_beside(state, [&] { return decode_all(bytes); }, [&] { return split_all(bytes); });
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["of_memchr"] = split_over_ours > 0 ? 1.0 / split_over_ours : 0;
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(DecodeMillionMixedFrames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
