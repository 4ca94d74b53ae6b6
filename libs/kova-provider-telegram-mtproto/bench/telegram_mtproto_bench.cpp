// The account layer's hot paths: a 2 MiB channel difference of 1,000 messages with entities and
// photos read and made into posts, and the text of a session with 10,000 peers written and read
// back. Reports peak memory.
#include <benchmark/benchmark.h>

#include <string>

#include "kova/benchkit/peak_memory.hpp"
#include "kova/mtproto/tl_object.hpp"
#include "kova/provider/telegram_mtproto/client.hpp"
#include "kova/provider/telegram_mtproto/session.hpp"

namespace {

using namespace kova::mtproto;
using namespace kova::provider::telegram_mtproto;

// Builds the input once as serialised bytes. Texts of about 1,900 bytes, times 1,000 messages,
// plus entities and photo fields, give the roughly 2 MiB the benchmark is about.
Bytes difference_bytes() {
  TlVector messages;
  for (std::int32_t i = 0; i < 1000; ++i) {
    // The number makes each text different. The filler is 61 bytes long, so a text ends between
    // 1,900 and 1,960 bytes.
    std::string text = "Markets update " + std::to_string(i) + ": ";
    while (text.size() < 1900) text += "stocks, bonds and the dollar move as traders weigh the data; ";
    TlVector entities;
    // Eight bold runs of length 5 at offsets 0, 10, up to 70: they do not overlap and stay well
    // inside the text.
    for (std::int32_t e = 0; e < 8; ++e)
      entities.emplace_back(TlObject::make("messageEntityBold").set("offset", e * 10).set("length", std::int32_t{5}));
    TlVector sizes;
    sizes.emplace_back(TlObject::make("photoSize").set("type", TlValue::text("x")).set("w", std::int32_t{800}).set("h", std::int32_t{600}).set("size", std::int32_t{90000}));
    // The photo takes over the sizes, and the message below takes over the photo and the entities,
    // so these locals are built afresh for each message.
    auto photo = TlObject::make("photo").set("id", std::int64_t{i}).set("access_hash", std::int64_t{7}).set("file_reference", Bytes(16, 1));
    photo.set("date", std::int32_t{1700000000}).set("sizes", std::move(sizes)).set("dc_id", std::int32_t{2});
    messages.emplace_back(TlObject::make("message")
                              .set("post", true)
                              .set("id", i + 1)
                              .set("peer_id", TlObject::make("peerChannel").set("channel_id", std::int64_t{7001}))
                              .set("date", std::int32_t{1700000000} + i)
                              .set("message", TlValue::text(text))
                              .set("media", TlObject::make("messageMediaPhoto").set("photo", std::move(photo)))
                              .set("entities", std::move(entities)));
  }
  // The answer is marked final and leaves the other lists empty, so the measured work is in the
  // messages.
  auto diff = TlObject::make("updates.channelDifference").set("final", true).set("pts", std::int32_t{1000});
  diff.set("new_messages", std::move(messages)).set("other_updates", TlVector{}).set("chats", TlVector{}).set("users", TlVector{});
  return tl_bytes(diff);
}

void BM_DifferenceIntoPosts(benchmark::State& state) {
  // Static, so the bytes are built on the first call only, however often the library calls this
  // function to settle its iteration count, and outside the timed loop.
  static const Bytes bytes = difference_bytes();
  for (auto _ : state) {
    auto diff = read_tl_object(bytes);
    if (!diff) {
      state.SkipWithError("the difference does not read");
      return;
    }
    std::size_t posts = 0;
    // Reading and converting are timed together, so a slowdown in either shows in the one figure.
    for (const auto& v : *diff->vector("new_messages")) {
      const auto post = channel_post_from_message("markets", *std::get<TlObjectPtr>(v.v));
      // Counting the posts with text gives the loop a result that DoNotOptimize can hold on to, so
      // the conversion is not dropped as unused.
      posts += post.text.empty() ? 0 : 1;
    }
    benchmark::DoNotOptimize(posts);
  }
  state.counters["difference_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
  // Lets the library report throughput in bytes per second beside the time per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(BM_DifferenceIntoPosts)->Unit(benchmark::kMillisecond);

void BM_SessionTextOf10000Peers(benchmark::State& state) {
  TelegramSessionStore store;
  // Ids run from 1000 to 10999, alternating between channels and users. No id repeats, so no
  // record merges into another and the store holds 10,000 peers. Filling it is not timed.
  for (std::int64_t i = 0; i < 10000; ++i) {
    if (i % 2 == 0) (void)store.cache_peer(ChannelPeer{1000 + i, i * 31, ChannelKind::Broadcast});
    else (void)store.cache_peer(UserPeer{1000 + i, i * 17, false, false});
  }
  for (auto _ : state) {
    // One iteration covers both directions, so the reported time is the sum of writing the text
    // and reading it back.
    auto text = store.write_json();
    auto back = TelegramSessionStore::read_json(text->json);
    if (!back) state.SkipWithError("the text does not read");
    benchmark::DoNotOptimize(text->json.data());
  }
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(BM_SessionTextOf10000Peers)->Unit(benchmark::kMillisecond);

}  // namespace
