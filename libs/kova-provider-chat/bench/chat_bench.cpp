// The chat's hot paths beside simdjson's raw parse of the same text: a 50-message page read into
// rows and shaped with its profiles and reactions; 10,000 postgres_changes frames read and
// decoded; and a 5,000-meta presence_state folded into a snapshot.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "kova/benchkit/beside_simdjson.hpp"
#include "kova/provider/chat/rows.hpp"
#include "kova/provider/chat/shaping.hpp"
#include "kova/provider/chat/socket.hpp"

namespace {

using namespace kova::provider::chat;

// Measures the chat's read paths on texts generated before timing starts. The builders agree on
// ids, messages m0 to m49 and users u0 to u6, so that profiles and reactions find their messages.
// Two benchmarks hand a callback to the shared harness, which sets it beside simdjson on the same
// text, and the callback returns false when the result is wrong. The presence benchmark keeps its
// own clock.
std::string message_page() {
  std::string out = "[";
  for (int i = 0; i < 50; ++i) {
    if (i) out += ",";
    // From m5 on, each fifth message replies to the one before it, m5 to m4 and so on up to m45 to
    // m44; the others have a null reply.
    out += R"({"id":"m)" + std::to_string(i) + R"(","channel_id":"c1","dm_conversation_id":null,)"
           R"("group_conversation_id":null,"sender_id":"u)" + std::to_string(i % 7) +
           R"(","content":"A message of ordinary length about the market, number )" + std::to_string(i) +
           R"(","reply_to_id":)" + (i % 5 == 0 && i ? "\"m" + std::to_string(i - 1) + "\"" : std::string("null")) +
           R"(,"created_at":"2026-01-05T14:03:07.250+00:00","edited_at":null,"deleted":false})";
  }
  return out + "]";
}

std::string profiles() {
  std::string out = "[";
  for (int i = 0; i < 7; ++i) {
    if (i) out += ",";
    out += R"({"user_id":"u)" + std::to_string(i) + R"(","username":"trader)" + std::to_string(i) +
           R"(","display_name":"Trader )" + std::to_string(i) + R"(","avatar_url":null,"status":"online"})";
  }
  return out + "]";
}

std::string reactions() {
  std::string out = "[";
  for (int i = 0; i < 120; ++i) {
    if (i) out += ",";
    // 120 reactions over 50 messages: m0 to m19 get three each, the rest two.
    out += R"({"message_id":"m)" + std::to_string(i % 50) + R"(","user_id":"u)" + std::to_string(i % 7) +
           R"(","emoji":")" + (i % 3 ? "\U0001F44D" : "\U0001F680") + "\"}";
  }
  return out + "]";
}

void BM_MessagePage50(benchmark::State& state) {
  const std::string page = message_page(), people = profiles(), marks = reactions();
  // One array around the three texts, so that simdjson has a single valid document with the same
  // content.
  const std::string all = "[" + page + "," + people + "," + marks + "]";
  kova::benchkit::read_beside_simdjson(state, all, [&] {
    auto rows = read_rows<MessageRow>(page);
    auto persons = read_rows<ProfileRow>(people);
    auto tally_rows = read_rows<ReactionRow>(marks);
    if (!rows || !persons || !tally_rows) return false;
    std::vector<kova::domain::ChatMessage> shaped;
    shaped.reserve(rows->size());
    for (const auto& row : *rows) {
      std::vector<ReactionRow> mine;
      // Goes through the full reaction list for each message, 50 times 120 comparisons, and this
      // is part of the measured time.
      for (const auto& r : *tally_rows) {
        if (r.message_id == row.id) mine.push_back(r);
      }
      std::optional<kova::domain::ChatProfile> sender;
      for (const auto& p : *persons) {
        if (p.user_id == row.sender_id) sender = chat_person_from_row(p);
      }
      auto m = chat_message_from_row(row, std::move(sender), tally_reactions(mine, "u1"), std::nullopt);
      if (m) shaped.push_back(std::move(*m));
    }
    benchmark::DoNotOptimize(shaped);
    // A message that cannot be shaped is left out above, so a count other than 50 shows the loss.
    return shaped.size() == 50;
  });
}
// Manual time makes the library use the durations it is handed and not its own clock.
BENCHMARK(BM_MessagePage50)->UseManualTime();

void BM_PostgresChanges10000(benchmark::State& state) {
  std::vector<std::string> frames;
  std::string all = "[";
  for (int i = 0; i < 10000; ++i) {
    // Frames are kept apart because each is parsed on its own; the joined array serves the
    // simdjson side.
    frames.push_back(R"({"topic":"realtime:kova-chat","event":"postgres_changes","ref":null,"payload":{"ids":[1],)"
                     R"("data":{"schema":"public","table":"chat_messages","type":"INSERT","commit_timestamp":)"
                     R"("2026-01-05T14:03:07Z","record":{"id":"m)" + std::to_string(i) +
                     R"(","channel_id":"c1","sender_id":"u1","content":"hello there","reply_to_id":null,)"
                     R"("created_at":"2026-01-05T14:03:07.250+00:00","edited_at":null,"deleted":false}}}})");
    all += (i ? "," : "") + frames.back();
  }
  all += "]";
  socket::PresenceState presence;
  kova::benchkit::read_beside_simdjson(state, all, [&] {
    std::size_t events = 0;
    for (const auto& text : frames) {
      auto frame = socket::parse_frame(text);
      if (!frame) return false;
      events += socket::decode_frame(*frame, presence).size();
    }
    // Each insert should give one event, so 10000 frames must give 10000 in total.
    return events == frames.size();
  });
}
BENCHMARK(BM_PostgresChanges10000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PresenceState5000(benchmark::State& state) {
  std::string text = R"({"topic":"realtime:chat-presence","event":"presence_state","payload":{)";
  for (int i = 0; i < 5000; ++i) {
    // 5000 keys but only 4000 users: k0 and k4000 both belong to u0, with different statuses, so
    // the decoder has to merge entries of the same user.
    text += (i ? "," : "") + std::string("\"k") + std::to_string(i) + R"(":{"metas":[{"user_id":"u)" +
            std::to_string(i % 4000) + R"(","status":")" + (i % 3 ? "online" : "idle") + R"(","phx_ref":"x"}]})";
  }
  text += "}}";
  // Parsed once outside the loop, so only the decoding and folding are timed.
  const auto frame = socket::parse_frame(text);
  double worst_ms = 0;
  for (auto _ : state) {
    // A fresh state for each round, made before the clock starts; otherwise later rounds would
    // fold into a snapshot that is already full.
    socket::PresenceState presence;
    const auto t0 = std::chrono::steady_clock::now();
    auto events = socket::decode_frame(*frame, presence);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    worst_ms = std::max(worst_ms, ms);
    // The library expects seconds, so 5 ms is passed as 0.005.
    state.SetIterationTime(ms / 1000);
    // Checked after the time is taken: one event holding the 4000 distinct users.
    if (events.size() != 1 || events[0].presence.size() != 4000) state.SkipWithError("wrong snapshot");
  }
  state.counters["worst_ms"] = worst_ms;
  // Reported as 1 or 0 from the slowest round, not the mean; a slow run changes the counter but
  // does not fail the benchmark.
  state.counters["under_10ms"] = worst_ms < 10 ? 1 : 0;
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(BM_PresenceState5000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
