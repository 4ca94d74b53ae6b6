// The SEC company directory: which of several entries of one key stays, the entries that do not
// count, the one-day reuse on a manual clock, and a refresh that fails leaving the held directory.
#include "kova/provider/edgar/directory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::provider::edgar {
namespace {

using namespace std::chrono_literals;

// Both indexes keep the first entry they meet. "10" takes ABC and CIK 10, "11" is skipped, "20"
// takes X1 and CIK 5. "3" adds X2 but finds CIK 5 taken, and "9" adds CIK 9 but finds ABC taken.
// That leaves three tickers and three CIKs.
TEST(TickerDirectoryDocument, FirstKeyAsTextWinsAndOnlyNumberCiksCount) {
  // Keys in text order: "10", "11", "20", "3", "9".
  const auto document = json::parse(
      R"({"9":{"cik_str":9,"ticker":"abc","title":"Nine"},)"
      R"("10":{"cik_str":10,"ticker":" ABC ","title":"Ten"},)"
      R"("11":{"cik_str":"11","ticker":"TXT","title":"Text CIK"},)"
      R"("20":{"cik_str":5,"ticker":"X1","title":"First of five"},)"
      R"("3":{"cik_str":5,"ticker":"X2","title":7}})");
  ASSERT_TRUE(document.has_value());
  auto dir = parse_ticker_directory(*document);
  ASSERT_TRUE(dir.has_value());
  ASSERT_NE(dir->find_ticker("ABC"), nullptr);
  EXPECT_EQ(dir->find_ticker("ABC")->cik, "0000000010");  // key "10" sorts before "9"
  EXPECT_EQ(dir->find_ticker("TXT"), nullptr);            // a text "cik_str" is skipped
  EXPECT_EQ(dir->find_cik("0000000011"), nullptr);
  ASSERT_NE(dir->find_cik("0000000005"), nullptr);
  EXPECT_EQ(dir->find_cik("0000000005")->ticker, "X1");  // key "20" before "3"
  ASSERT_NE(dir->find_ticker("X2"), nullptr);            // its ticker stays listed
  EXPECT_EQ(dir->by_ticker.size(), 3u);
  EXPECT_EQ(dir->by_cik.size(), 3u);

  // A document without one usable entry is an error, not an empty directory. The three cases are
  // an array, an object whose sole entry has a text CIK, and an empty object.
  for (const auto* bad : {"[1,2]", R"({"1":{"cik_str":"1","ticker":"A"}})", "{}"}) {
    SCOPED_TRACE(bad);
    auto refused = parse_ticker_directory(*json::parse(bad));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ProviderErrorKind::MalformedResponse);
  }
}

// Member order matters: the runtime takes the clock in its options, so the clock must be built
// before it. Destruction runs the other way, with the client going first.
struct DirectoryFixture {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{2, 2, clock}};
  testkit::FakeServer server{{.tls = true}};
  std::shared_ptr<EdgarClient> client;

  DirectoryFixture() {
    EdgarClientOptions options;
    options.user_agent = "Kova Zirurur ops@example.org";
    options.endpoints = EdgarEndpoints{server.base_url(), server.base_url() + "/data", server.base_url() + "/efts"};
    options.ca_pem = server.ca_pem();
    auto built = EdgarClient::create(options);
    EXPECT_TRUE(built);
    client = *built;
  }
  ProviderResult<std::shared_ptr<const TickerDirectory>> directory() {
    return *runtime.block_on(ticker_directory(*client, async::CancellationToken{}));
  }
  // Reads the cache slot itself, so looking at the held directory cannot start a refresh. The
  // client comes in as a parameter because a coroutine copies its parameters into its frame, while
  // a capture would stay in the lambda object.
  std::shared_ptr<const TickerDirectory> held() {
    return *runtime.block_on([](const EdgarClient* c) -> async::Task<std::shared_ptr<const TickerDirectory>> {
      auto slot = co_await c->directory_cache().read();
      co_return *slot;
    }(client.get()));
  }
  // Counts requests by path, whatever the reply was, so a refresh that ends in an error is counted
  // too.
  std::size_t fetches() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/files/company_tickers.json";
    return n;
  }
};

TEST(TickerDirectoryCache, ReusedUnderADayFetchedAtADayAndKeptWhenARefreshFails) {
  DirectoryFixture f;
  f.server.route("GET", "/files/company_tickers.json",
                 testkit::Reply::json(R"({"0":{"cik_str":320193,"ticker":"AAPL","title":"Apple Inc."}})"));
  auto first = f.directory();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->find_ticker("AAPL")->cik, "0000320193");
  EXPECT_EQ(f.fetches(), 1u);

  // One second short of the day: the same object comes back and no request is made.
  f.clock->advance(86'399s);
  auto reused = f.directory();
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(reused->get(), first->get());
  EXPECT_EQ(f.fetches(), 1u);

  f.clock->advance(1s);  // 86,400 s old
  auto fresh = f.directory();
  ASSERT_TRUE(fresh.has_value());
  // Comparing addresses works here because first still owns the old directory, so the new one
  // cannot be placed at the same address.
  EXPECT_NE(fresh->get(), first->get());
  EXPECT_EQ(f.fetches(), 2u);

  // An array is no directory: the refresh fails and the held one stays as it was.
  f.server.route("GET", "/files/company_tickers.json", testkit::Reply::json("[1,2]"));
  // The age runs from the second fetch, so a whole further day must pass before the array is asked
  // for.
  f.clock->advance(86'400s);
  auto refused = f.directory();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ProviderErrorKind::MalformedResponse);
  EXPECT_EQ(f.fetches(), 3u);
  // Goes through held() because directory() could fetch again. The failed refresh has neither
  // cleared nor replaced the slot.
  EXPECT_EQ(f.held().get(), fresh->get());
}

}  // namespace
}  // namespace kova::provider::edgar
