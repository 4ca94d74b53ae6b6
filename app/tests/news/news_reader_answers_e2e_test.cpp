// End to end: what an honest read gives in full is read through the real executable, never
// refused as a malformed answer: a reference past the code points, feeds of numeric references
// and feeds cut in their last text, fields of 1.5 MiB, a news sitemap of 300 tickers and consent
// forms of 5,000 fields, each kept as the application keeps it, and no reader ended by them.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "news/news_read_e2e_support.hpp"

namespace kova::app::news_reader_answers_e2e {
namespace {

using namespace news_read_e2e;
using testkit::Reply;

// Far above each limit below, so a field of this size has to be cut or dropped and cannot pass by
// fitting. It is 1,572,864 bytes, a multiple of three, which the three-byte filler of the page
// tests relies on.
constexpr std::size_t kHuge = std::size_t{3} << 19;  // 1.5 MiB
// What is kept of a text, and of a consent form (the news library's limits).
constexpr std::size_t kTextKept = 2'048;
constexpr std::size_t kConsentFieldsKept = 256;
constexpr std::size_t kConsentValueKept = 16'384;
constexpr std::size_t kSymbolsKept = 64;

// The tests take "inflation had eased" in an answer's html as proof that the article was read, so
// that phrase has to stay in the paragraph.
std::string article_body() {
  std::string text;
  for (int i = 0; i < 8; ++i) text += "<p>The committee kept its target range and said inflation had eased a little.</p>";
  return "<body><article>" + text + "</article></body>";
}

const std::string kDate = "<pubDate>Fri, 02 Jan 2026 14:00:00 GMT</pubDate>";

std::string rss(const std::string& items) {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Wire</title>" + items + "</channel></rss>";
}

// The feed of numeric references: each escaped in a title, as a feed carries HTML.
const std::vector<std::pair<std::string, std::string>> kReferences = {
    {"&#11111111111", "\uFFFD"},  {"&#11111111111;", "\uFFFD"}, {"&#111111111111", "\uFFFD"},
    {"&#x110000;", "\uFFFD"},     {"&#0000;", "\uFFFD"},        {"&#xD800;", "\uFFFD"},
    {"&#x80;", "\u20AC"},         {"&#x10FFFF;", "\U0010FFFF"}, {"&#65;", "A"},
    {"&#xFFFFFFFFFF;", "\uFFFD"},
};

// Each "&" becomes "&amp;", so decoding the XML gives back the reference as text and only the
// title's second decoding, as HTML, resolves it. "&#65;" travels as "&amp;#65;" and should end as
// "Reference 8 xAy". The "x" and "y" show that the neighbours survive, and "y" ends the number
// where a reference has no semicolon. The link's index is how the test finds the item again.
std::string references_feed() {
  std::string items;
  for (std::size_t i = 0; i < kReferences.size(); ++i) {
    std::string escaped;
    for (char c : kReferences[i].first) escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
    items += "<item><title>Reference " + std::to_string(i) + " x" + escaped + "y</title><link>https://wire.example/r" +
             std::to_string(i) + "</link>" + kDate + "</item>";
  }
  return rss(items);
}

// The list runs "NYSE:T0, NYSE:T1" up to "NYSE:T299". The test expects the symbols without their
// exchange.
std::string sitemap() {
  std::string tickers;
  for (int i = 0; i < 300; ++i) tickers += (i ? ", NYSE:T" : "NYSE:T") + std::to_string(i);
  return "<?xml version=\"1.0\"?><urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\" "
         "xmlns:news=\"http://www.google.com/schemas/sitemap-news/0.9\"><url><loc>https://wire.example/tickers</loc>"
         "<news:news><news:title>Three hundred names move</news:title>"
         "<news:publication_date>2026-01-02T14:00:00Z</news:publication_date><news:stock_tickers>" +
         tickers + "</news:stock_tickers></news:news></url></urlset>";
}

// The feeds the first feed addresses asked for answer, one each; the others 404.
std::vector<std::string> feeds() {
  // Which feed address gets which document depends on the order of the requests, so the tests look
  // items up by link or headline and not by source. The second and third documents stop inside
  // their title with nothing closed, and the third also ends on an escape that opens a two-byte
  // run with no characters in it. In the fourth and fifth, an oversized field sits beside items or
  // fields that must survive it.
  return {
      references_feed(),
      "<?xml version=\"1.0\"?><rss><channel><item>" + kDate + "<link>https://wire.example/euro</link>"
      "<title>Cut after the euro \xE2\x82\xAC",
      "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><rss><channel><item>" + kDate +
          "<link>https://wire.example/jp</link><title>Tokyo \x1b$B8=:_\x1b(B close \x1b$B",
      rss("<item><title>" + std::string(kHuge, 't') + "</title><link>https://wire.example/long</link>" + kDate +
          "</item><item><title>A long link</title><link>https://wire.example/" + std::string(kHuge, 'l') + "</link>" +
          kDate + "</item>"),
      rss("<item><title>A long guid</title><guid>https://wire.example/" + std::string(kHuge, 'g') + "</guid>" + kDate +
          "</item><item><title>A long enclosure</title><link>https://wire.example/enc</link>"
          "<enclosure type=\"image/png\" url=\"https://img.example/" + std::string(kHuge, 'e') + "\"/>" + kDate + "</item>"),
      sitemap(),
  };
}

// The request handlers and the test body share the fields below, so both hold the mutex whenever
// they touch them once the host is running.
struct AnswersHost : ReadingHost {
  std::mutex mutex;
  bool serving = false;
  std::vector<std::string> to_serve;
  std::map<std::string, std::size_t> served;  // feed path -> document
  std::vector<std::string> consent_posts;

  AnswersHost() : ReadingHost(false, {{"KOVA_LOG_LEVEL", "info"}}) {
    // The catch-all comes first because later routes win. It also covers the path of the ticker
    // directory that the base class has already routed, which is why that route is added again.
    server.route("GET", "/*", [this](const testkit::RecordedRequest& r) { return feed(r.path); });
    server.route("GET", "/files/company_tickers.json", Reply::json("{}"));
    server.route("GET", "/page/reference", Reply::text("<title>&#11111111111</title>", "text/html"));
    // Three bytes a character, so the limit of 2,048 falls inside one: 682 characters make 2,046
    // bytes and the next would end at 2,049. A cut that ignored characters would leave broken
    // UTF-8.
    const std::string wide = [] {
      std::string w;
      while (w.size() < kHuge) w += "\u20AC";
      return w;
    }();
    const std::string huge(kHuge, 'w');
    const std::pair<const char*, std::string> heads[] = {
        {"/page/title", "<title>" + wide + "</title>"},
        {"/page/og-title", "<meta property=\"og:title\" content=\"" + huge + "\">"},
        {"/page/site", "<meta property=\"og:site_name\" content=\"" + huge + "\">"},
        {"/page/author", "<meta name=\"author\" content=\"" + wide + "\">"},
        {"/page/published", "<meta property=\"article:published_time\" content=\"" + huge + "\">"},
    };
    // Each page carries the article as well, so a read that loses its body to the huge head field
    // shows up as a failure.
    for (const auto& [path, head] : heads) {
      server.route("GET", path, Reply::text("<html><head>" + head + "</head>" + article_body() + "</html>", "text/html"));
    }
    std::string many;
    for (int i = 0; i < 5'000; ++i) many += "<input type=hidden name=f" + std::to_string(i) + " value=v" + std::to_string(i) + ">";
    consent_gate("/gate/many", many);
    consent_gate("/gate/long", "<input type=hidden name=token value=\"" + std::string(kHuge, 'v') + "\">");
  }

  // A page that asks for consent until its form is posted, then shows the article.
  void consent_gate(const std::string& path, const std::string& fields) {
    // The handlers run after this function has returned, so they capture the form and the path by
    // value.
    const std::string form = "<html><body><form method=\"post\" action=\"" + path + "/consent\">" + fields +
                             "<button>Accept all</button></form></body></html>";
    server.route("GET", path, [form](const testkit::RecordedRequest& r) {
      if (r.header("Cookie").value_or("").find("consent=yes") != std::string::npos) {
        return Reply::text("<html>" + article_body() + "</html>", "text/html");
      }
      return Reply::text(form, "text/html");
    });
    server.route("POST", path + "/consent", [this, path](const testkit::RecordedRequest& r) {
      {
        std::lock_guard lock(mutex);
        consent_posts.push_back(r.body);
      }
      // The redirect leads back to the gate's own path, now with the cookie, and Path=/ makes the
      // cookie valid there although it was set under /consent. Without it the gate would answer
      // with the form again.
      return Reply::redirect(302, path).with_header("Set-Cookie", "consent=yes; Path=/");
    });
  }

  // Gives each new path the next document and keeps to that choice, so a path asked twice gets the
  // same feed. Any GET without a route of its own lands here and would use up a document while
  // serving is on.
  Reply feed(const std::string& path) {
    std::lock_guard lock(mutex);
    // Returns before anything is recorded, so the paths asked for during the warm-up cycle take no
    // document.
    if (!serving) return Reply::status_only(404);
    auto at = served.find(path);
    if (at == served.end()) {
      // Once every document is given out, further paths get a 404. This also keeps the index below
      // within to_serve.
      if (served.size() == to_serve.size()) return Reply::status_only(404);
      at = served.emplace(path, served.size()).first;
    }
    return Reply::text(to_serve[at->second], "application/rss+xml");
  }
};

class NewsReaderAnswers : public ::testing::Test {
 protected:
  // A write to a pipe or socket whose other end has closed then returns an error instead of
  // killing the whole test program.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

// A missing key and a value that is not a string both give an empty text, which fails the size and
// content checks without a crash.
std::string field(const test_support::CallAnswer& answer, std::string_view key) {
  const json::Value* v = answer.result.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

TEST_F(NewsReaderAnswers, PagesAreReadWithTheirTextsKept) {
  AnswersHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();

  const auto reference = host.article("/page/reference");
  ASSERT_TRUE(reference.answer.ok) << reference.answer.line;
  EXPECT_EQ(field(reference.answer, "title"), "\uFFFD");
  // The page is a title and nothing else, so the read succeeds but is marked blocked, unlike the
  // pages below that have an article.
  EXPECT_TRUE(reference.answer.result.find("blocked")->as_bool());

  for (const char* key_path : {"title:/page/title", "title:/page/og-title", "site:/page/site", "byline:/page/author",
                               "publishedAt:/page/published"}) {
    // Splits at the first colon: "title:/page/og-title" checks the key "title" of the page
    // "/page/og-title".
    const std::string_view spec(key_path);
    const std::string key(spec.substr(0, spec.find(':')));
    const std::string path(spec.substr(spec.find(':') + 1));
    SCOPED_TRACE(path);
    const auto read = host.article(path);
    ASSERT_TRUE(read.answer.ok) << read.answer.line.substr(0, 400);
    const std::string kept = field(read.answer, key);
    EXPECT_LE(kept.size(), kTextKept);
    // Allows 2,046 to 2,048 bytes: up to two may be lost to keep the last three-byte character
    // whole.
    EXPECT_GT(kept.size(), kTextKept - 3);
    EXPECT_FALSE(read.answer.result.find("blocked")->as_bool());
    EXPECT_NE(field(read.answer, "html").find("inflation had eased"), std::string::npos);
  }

  const auto many = host.article("/gate/many");
  ASSERT_TRUE(many.answer.ok) << many.answer.line.substr(0, 400);
  EXPECT_NE(field(many.answer, "html").find("inflation had eased"), std::string::npos);
  const auto long_value = host.article("/gate/long");
  ASSERT_TRUE(long_value.answer.ok) << long_value.answer.line.substr(0, 400);
  {
    std::lock_guard lock(host.mutex);
    // One post for each gate, in the order read, which the indexes below rely on. The second gate
    // is only posted to if its read did not bring along the consent cookie of the first.
    ASSERT_EQ(host.consent_posts.size(), 2u);
    const std::string& posted = host.consent_posts[0];
    // Fields are joined by "&", so 255 of them mean 256 fields. The two checks after it show that
    // the first ones are kept, in the form's order.
    EXPECT_EQ(static_cast<std::size_t>(std::count(posted.begin(), posted.end(), '&')) + 1, kConsentFieldsKept);
    EXPECT_TRUE(posted.starts_with("f0=v0&f1=v1&")) << posted.substr(0, 80);
    EXPECT_TRUE(posted.ends_with("&f255=v255")) << posted.substr(posted.size() - 40);
    // An overlong value is cut to the limit and still sent; the field is not dropped.
    EXPECT_EQ(host.consent_posts[1], "token=" + std::string(kConsentValueKept, 'v'));
  }
  EXPECT_EQ(log_warnings(host.kova).find("page_reader_failed"), std::string::npos) << log_warnings(host.kova);
  // Read the log and make the checks on the host before this: closing the input is how the test
  // has the application end, and exit code 0 shows that it ended normally.
  host.kova.close_input();
  EXPECT_EQ(host.kova.wait_exit(), 0);
}

TEST_F(NewsReaderAnswers, FeedsAreReadWithTheirTextsKept) {
  AnswersHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  // The first merge since start-up answers the whole feed: a cycle of 404s first, so that the
  // next merge holds what its cycle read.
  ASSERT_TRUE(subscribed_cycle(host.kova, "warm-up", 90).has_value()) << host.kova.err().substr(0, 4000);
  {
    // The documents and the flag change under one lock, so no request can find serving on with
    // nothing to serve.
    std::lock_guard lock(host.mutex);
    host.to_serve = feeds();
    host.serving = true;
  }
  const auto merge = subscribed_cycle(host.kova, "answers", 91);
  ASSERT_TRUE(merge.has_value()) << host.kova.err().substr(0, 4000);
  // The pointers lead into merge, which has to stay alive and unchanged while they are used.
  std::map<std::string, const json::Value*> by_url;
  for (const auto& item : merge->find("items")->as_array()) {
    if (const json::Value* url = item.find("url"); url && url->is_string()) by_url[url->as_string()] = &item;
  }
  // An absent item gives a readable mismatch instead of a dereferenced end iterator.
  auto headline = [&](const std::string& url) {
    const auto at = by_url.find(url);
    return at == by_url.end() ? std::string("(no item)") : at->second->find("headline")->as_string();
  };
  for (std::size_t i = 0; i < kReferences.size(); ++i) {
    SCOPED_TRACE(kReferences[i].first);
    EXPECT_EQ(headline("https://wire.example/r" + std::to_string(i)),
              "Reference " + std::to_string(i) + " x" + kReferences[i].second + "y");
  }
  EXPECT_EQ(headline("https://wire.example/euro"), "Cut after the euro \u20AC");
  // The space before the dangling escape is expected to be trimmed, and the escape itself to add
  // nothing.
  EXPECT_EQ(headline("https://wire.example/jp"), "Tokyo \u73fe\u5728 close");
  EXPECT_EQ(headline("https://wire.example/long"), std::string(kTextKept, 't'));
  EXPECT_EQ(headline("https://wire.example/enc"), "A long enclosure");
  ASSERT_TRUE(by_url.contains("https://wire.example/enc"));
  // The image's address is too long to keep, so it may be absent or null, while the item keeps its
  // own short link.
  const json::Value* image = by_url.at("https://wire.example/enc")->find("imageUrl");
  EXPECT_TRUE(!image || image->is_null());
  // Stories whose address was dropped cannot be found in by_url, so they are looked up by
  // headline.
  std::set<std::string> headlines;
  for (const auto& item : merge->find("items")->as_array()) headlines.insert(item.find("headline")->as_string());
  // An address past what is kept is none: the story stays, without its link.
  EXPECT_TRUE(headlines.contains("A long link"));
  EXPECT_TRUE(headlines.contains("A long guid"));
  ASSERT_TRUE(by_url.contains("https://wire.example/tickers"));
  const auto& symbols = by_url.at("https://wire.example/tickers")->find("symbols")->as_array();
  // 64 of the 300 tickers are kept, and the first of them is the list's first.
  ASSERT_EQ(symbols.size(), kSymbolsKept);
  EXPECT_EQ(symbols.front().as_string(), "T0");
  for (const auto& source : merge->find("sources")->as_array()) {
    const json::Value* error = source.find("error");
    // Addresses beyond the six documents answer 404, and that is the one error allowed. Any other
    // text means that a served feed was refused.
    if (!error->is_null()) {
      EXPECT_EQ(error->as_string(), "that feed answered 404") << json::to_string(source);
    }
  }
  EXPECT_EQ(log_warnings(host.kova).find("page_reader_failed"), std::string::npos) << log_warnings(host.kova);
  host.kova.close_input();
  EXPECT_EQ(host.kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app::news_reader_answers_e2e
