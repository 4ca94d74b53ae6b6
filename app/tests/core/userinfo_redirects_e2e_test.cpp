// End to end: the feed, page, market-data, SEC and community roads, each answered with a redirect
// to every spelling of a name and password before another host, and to every malformed address
// that holds them (one run of the executable a road and list). Nothing reaches that host, the
// planted name and password are in no log line, no answer and no file of the data root, and each
// call or feed says why it stopped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/userinfo_spellings.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using namespace std::chrono_literals;
using testkit::Reply;

std::string text_of(const json::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string();
}

// The files of the data root that hold the planted name or password.
std::vector<std::string> files_naming_the_planted(const std::filesystem::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(testkit::kPlantedNameTail) != std::string::npos ||
        bytes.find(testkit::kPlantedPasswordTail) != std::string::npos)
      found.push_back(it->path().string());
  }
  return found;
}

// The host the spellings point at; it answers anything, and must never be asked.
struct OtherHost {
  OtherHost() { server.route("*", "/*", Reply::text("reached")); }
  std::string host() const { return server.base_url().substr(std::string_view("http://").size()); }
  testkit::FakeServer server{{.address = "127.0.0.2"}};
};

// What a run may not hold anywhere, checked once the executable has ended.
void expect_planted_nowhere(test_support::HeadlessApp& kova, const std::string& answers, const OtherHost& other) {
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
  EXPECT_EQ(other.server.accepted_connections(), 0u);
  const std::string seen = kova.err() + answers + kova.rest();
  EXPECT_EQ(seen.find(testkit::kPlantedNameTail), std::string::npos);
  EXPECT_EQ(seen.find(testkit::kPlantedPasswordTail), std::string::npos);
  EXPECT_EQ(files_naming_the_planted(kova.folder()), std::vector<std::string>{});
}

// The feed road: one feed of the catalogue per spelling, each redirected to its own; `told` hears
// each spelling with the error its source answered.
template <class Told>
void redirect_feeds(const std::vector<std::string>& spellings, const OtherHost& other, Told told) {
  testkit::FakeServer feeds;
  // A feed's fallback addresses meet the first spelling.
  feeds.route("GET", "/*", Reply::redirect(302, spellings.front()));
  feeds.route("GET", "/files/company_tickers.json", Reply::json("{}"));
  test_support::HeadlessApp kova{{.endpoints = {{"news", feeds.base_url()}, {"sec", feeds.base_url()}}}};
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  auto catalog = kova.call("get_news_catalog");
  ASSERT_TRUE(catalog.ok) << catalog.line;
  std::map<std::string, std::string> spelling_of;
  std::string saved;
  for (const auto& feed : catalog.result.find("feeds")->as_array()) {
    if (spelling_of.size() == spellings.size()) break;
    const std::string url = text_of(feed, "url");
    const auto scheme = url.find("://");
    if (scheme == std::string::npos || url.find('?') != std::string::npos) continue;
    const std::string& location = spellings[spelling_of.size()];
    feeds.route("GET", url.substr(scheme + 2), Reply::redirect(302, location));
    spelling_of.emplace(url, location);
    saved += (saved.empty() ? "\"" : ",\"") + url + "\"";
  }
  ASSERT_EQ(spelling_of.size(), spellings.size());
  auto stored = kova.call("save_application_settings", R"({"input":{"settings":{"news":{"feeds":[)" + saved + "]}}}}");
  ASSERT_TRUE(stored.ok) << stored.line;
  auto acked = kova.call("subscribe_news", R"({"input":{"subscriptionId":"w1","active":true},"onEvent":{"$channel":3}})");
  ASSERT_TRUE(acked.ok) << acked.line;
  auto events = kova.wait_channel(3, 2, 60s);
  ASSERT_EQ(events.size(), 2u) << kova.rest();
  std::string answers = catalog.line + stored.line + acked.line;
  std::size_t heard = 0;
  for (const auto& s : events[1].find("sources")->as_array()) {
    answers += json::to_string(s);
    const auto it = spelling_of.find(text_of(s, "url"));
    if (it == spelling_of.end()) continue;
    SCOPED_TRACE(it->second);
    told(it->second, text_of(s, "error"));
    ++heard;
  }
  EXPECT_EQ(heard, spellings.size());
  expect_planted_nowhere(kova, answers, other);

}

TEST(UserinfoRedirectsEndToEnd, EveryFeedRedirectedToANameAndPasswordSaysSo) {
  OtherHost other;
  redirect_feeds(testkit::userinfo_spellings(other.host(), "/feed"), other, [](const std::string&, const std::string& error) {
    EXPECT_EQ(error, "that feed redirected to an address carrying a name or password");
  });
}

TEST(UserinfoRedirectsEndToEnd, EveryFeedRedirectedToAMalformedAddressSaysWhyWithoutIt) {
  OtherHost other;
  redirect_feeds(testkit::malformed_userinfo_spellings(other.host(), "/feed"), other,
                 [](const std::string&, const std::string& error) {
                   EXPECT_TRUE(error == "that feed redirected to an address carrying a name or password" ||
                               error == "that feed could not be reached")
                       << error;
                 });
}

// The page road: one page per spelling, redirected to it; `told` hears each refusal's message.
template <class Told>
void redirect_pages(const std::vector<std::string>& spellings, const OtherHost& other, Told told) {
  testkit::FakeServer pages;
  pages.route("GET", "/files/company_tickers.json", Reply::json("{}"));
  for (std::size_t i = 0; i < spellings.size(); ++i)
    pages.route("GET", "/page/" + std::to_string(i), Reply::redirect(302, spellings[i]));
  test_support::HeadlessApp kova{{.endpoints = {{"news", pages.base_url()}, {"sec", pages.base_url()}}}};
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  std::string answers;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    SCOPED_TRACE(spellings[i]);
    auto read = kova.call("get_news_article",
                          R"({"request":{"url":")" + pages.base_url() + "/page/" + std::to_string(i) + R"("}})");
    answers += read.line;
    ASSERT_FALSE(read.ok) << read.line;
    EXPECT_EQ(text_of(read.result, "code"), "news_article_unavailable") << read.line;
    told(text_of(read.result, "message"));
  }
  expect_planted_nowhere(kova, answers, other);
}

TEST(UserinfoRedirectsEndToEnd, EveryPageRedirectedToANameAndPasswordIsRefused) {
  OtherHost other;
  redirect_pages(testkit::userinfo_spellings(other.host(), "/story"), other, [](const std::string& message) {
    EXPECT_EQ(message, "an article URL must not carry embedded credentials");
  });
}

TEST(UserinfoRedirectsEndToEnd, EveryPageRedirectedToAMalformedAddressIsRefusedForWhatItIs) {
  OtherHost other;
  redirect_pages(testkit::malformed_userinfo_spellings(other.host(), "/story"), other, [](const std::string& message) {
    EXPECT_TRUE(message.starts_with("an article URL ") || message == "that host is not one this application will fetch")
        << message;
  });
}

// The market-data road: one option chain per spelling, its answer redirected there. `once` says
// whether a refused redirect may be asked only once.
void redirect_option_chains(const std::vector<std::string>& spellings, const OtherHost& other, bool once) {
  testkit::FakeServer yahoo;
  yahoo.route("GET", "/", Reply::text("ok").with_header("Set-Cookie", "B=1; Path=/"));
  yahoo.route("GET", "/v1/test/getcrumb", Reply::text("crumb"));
  // One ticker per spelling, so that no answer is served from another's.
  const auto ticker = [](std::size_t i) {
    return std::string("Q") + static_cast<char>('A' + i / 26) + static_cast<char>('A' + i % 26);
  };
  for (std::size_t i = 0; i < spellings.size(); ++i)
    yahoo.route("GET", "/v7/finance/options/" + ticker(i), Reply::redirect(302, spellings[i]));
  test_support::HeadlessApp kova({.endpoints = {{"yahoo", yahoo.base_url()}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  // Sent together.
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    kova.send(R"({"id":)" + std::to_string(1000 + i) + R"(,"cmd":"get_option_chain","args":{"request":{"ticker":")" +
              ticker(i) + R"("}}})");
  }
  std::string answers;
  std::size_t refused = 0;
  for (std::size_t answered = 0; answered < spellings.size();) {
    const std::string line = kova.next_line(60s);
    ASSERT_FALSE(line.empty()) << answered << " answered";
    if (!line.starts_with(R"({"id":1)")) continue;
    answers += line;
    ++answered;
    refused += line.find(R"("error":)") != std::string::npos;
  }
  EXPECT_EQ(refused, spellings.size()) << answers;
  std::map<std::string, std::size_t> asked;
  for (const auto& r : yahoo.requests()) ++asked[r.path];
  for (std::size_t i = 0; i < spellings.size() && once; ++i)
    EXPECT_EQ(asked["/v7/finance/options/" + ticker(i)], 1u) << spellings[i];
  expect_planted_nowhere(kova, answers, other);
}

TEST(UserinfoRedirectsEndToEnd, EveryMarketDataAnswerRedirectedToANameAndPasswordGoesNowhere) {
  OtherHost other;
  // A redirect refused for its name or password is not asked again.
  redirect_option_chains(testkit::userinfo_spellings(other.host(), "/v7/finance/options/AAPL"), other, true);
}

TEST(UserinfoRedirectsEndToEnd, EveryMarketDataAnswerRedirectedToAMalformedAddressGoesNowhere) {
  OtherHost other;
  redirect_option_chains(testkit::malformed_userinfo_spellings(other.host(), "/v7/finance/options/AAPL"), other, false);
}

// The SEC road: a filing document redirected to each spelling, of both kinds; none is followed.
TEST(UserinfoRedirectsEndToEnd, EveryFilingDocumentRedirectedToANameAndPasswordOrAMalformedAddressGoesNowhere) {
  OtherHost other;
  auto spellings = testkit::userinfo_spellings(other.host(), "/Archives/edgar/data/1/000000000126000001/a.htm");
  for (auto& s : testkit::malformed_userinfo_spellings(other.host(), "/Archives/edgar/data/1/000000000126000001/a.htm"))
    spellings.push_back(std::move(s));
  testkit::FakeServer sec;
  sec.route("GET", "/files/company_tickers.json", Reply::json("{}"));
  const std::string folder = "/Archives/edgar/data/1/000000000126000001/";
  for (std::size_t i = 0; i < spellings.size(); ++i)
    sec.route("GET", folder + "d" + std::to_string(i) + ".htm", Reply::redirect(302, spellings[i]));
  test_support::HeadlessApp kova{{.endpoints = {{"sec", sec.base_url()}}}};
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  std::string answers;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    SCOPED_TRACE(spellings[i]);
    auto read = kova.call("get_filing_document", R"({"request":{"url":")" + sec.base_url() + folder + "d" +
                                                     std::to_string(i) + R"(.htm"}})");
    answers += read.line;
    ASSERT_FALSE(read.ok) << read.line;
  }
  expect_planted_nowhere(kova, answers, other);
  // Each refusal is logged with its reason.
  const std::string log = kova.err();
  std::size_t refusals = 0;
  for (auto at = log.find("error=\"redirect refused: a 302 off the SEC hosts"); at != std::string::npos;
       at = log.find("error=\"redirect refused: a 302 off the SEC hosts", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, spellings.size());
}

TEST(UserinfoRedirectsEndToEnd, EveryCommunitySignInRedirectedToANameAndPasswordGoesNowhere) {
  OtherHost other;
  const auto spellings = testkit::userinfo_spellings(other.host(), "/auth/v1/otp");
  testkit::FakeServer community;
  test_support::HeadlessApp kova({.endpoints = {{"community", community.base_url()}},
                                  .env = {{"KOVA_CHAT_ANON_KEY", "anon-userinfo-e2e"}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  std::string answers;
  for (const auto& location : spellings) {
    SCOPED_TRACE(location);
    community.route("POST", "/auth/v1/otp", Reply::redirect(307, location));
    auto asked = kova.call("request_chat_code", R"({"input":{"email":"ann@x.io"}})");
    answers += asked.line;
    ASSERT_TRUE(asked.ok) << asked.line;
    EXPECT_EQ(text_of(asked.result, "state"), "signedOut");
    EXPECT_EQ(text_of(asked.result, "message"), "The community answered with a redirect to another address.");
  }
  expect_planted_nowhere(kova, answers, other);
}

}  // namespace
}  // namespace kova::app
