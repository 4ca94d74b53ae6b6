// The HTML park and the two scheme handlers: keys, eviction, collisions, paths, the policy and
// the cache header; the sent log's reading rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kova/python/runtime.hpp"
#include "quant/html_park.hpp"
#include "quant/quant_library.hpp"
#include "quant/quant_schemes.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

// Exercises the page park, the two scheme responders and the sent log directly, without a running
// app. A page goes into a park, which hands back a key; the HTML responder turns a URI holding
// that key into a response, and the lookup here reads its headers. The widget responder takes a
// root folder and a script instead, and the log test writes a file and reads it back through the
// parser. The lookup compares names case-sensitively and returns a pointer into the response's own
// list, or null when the name is absent, so the response must outlive the pointer.
const std::string* header(const ProtocolResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return &v;
  return nullptr;
}

TEST(HtmlPark, KeysAndEviction) {
  HtmlPark park;
  EXPECT_EQ(park.park(""), "cbf29ce48422232500000000");
  const std::string key = park.park("<b>x</b>");
  EXPECT_EQ(key.size(), 24U);
  // Parking the same text again gives the same key and stores no second copy: the total below
  // stays at the 8 bytes of one page.
  EXPECT_EQ(park.park("<b>x</b>"), key);
  EXPECT_EQ(park.total_bytes(), 8U);
  EXPECT_EQ(park.get(key), "<b>x</b>");

  HtmlPark big;
  const std::string a(30 * 1024 * 1024, 'a'), b(30 * 1024 * 1024, 'b'), c(30 * 1024 * 1024, 'c');
  // The three pages come to 90 MiB. Parking the third drops the first, and the 60 MiB that remain
  // are within the limit.
  const auto ka = big.park(a), kb = big.park(b), kc = big.park(c);
  EXPECT_EQ(big.get(ka), std::nullopt);  // the oldest goes first
  EXPECT_TRUE(big.get(kb));
  EXPECT_TRUE(big.get(kc));
  const std::string huge(70 * 1024 * 1024, 'h');
  const auto kh = big.park(huge);
  EXPECT_TRUE(big.get(kh));  // the newest page stays even alone above the limit
  EXPECT_EQ(big.size(), 1U);
  // Four more bytes are enough to push the 70 MiB page out: it is exempt from the limit only while
  // it is the newest.
  const auto kn = big.park("next");
  EXPECT_EQ(big.get(kh), std::nullopt);
  EXPECT_EQ(big.get(kn), "next");
}

TEST(HtmlPark, APageWhoseKeyIsTakenGetsItsOwn) {
  // The key function is passed in, so a constant one makes every page collide.
  HtmlPark park([](std::string_view) { return std::string("samekey"); });
  EXPECT_EQ(park.park("page one"), "samekey");
  EXPECT_EQ(park.park("page two"), "samekey-2");
  EXPECT_EQ(park.park("page three"), "samekey-3");
  // A page already parked under a suffixed key has to be found by its text. Comparing with the
  // base key alone would hand out samekey-4 here.
  EXPECT_EQ(park.park("page two"), "samekey-2");
  EXPECT_EQ(park.get("samekey"), "page one");
  EXPECT_EQ(park.get("samekey-2"), "page two");
}

TEST(VuvHtml, PathsPolicyAndCache) {
  HtmlPark park;
  const std::string key = park.park("<p>hi</p>");
  struct Case {
    std::string uri;
    int status;
  };
  // One extra leading slash and a query string do not disturb the key lookup, but a further path
  // segment does.
  const Case cases[] = {
      {"vuv-html://localhost/" + key, 200},        {"vuv-html://localhost//" + key, 200},
      {"vuv-html://localhost/" + key + "?x=1", 200}, {"vuv-html://localhost/", 404},
      {"vuv-html://localhost", 404},               {"vuv-html://localhost/" + key + "/def", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = html_scheme_response(park, c.uri);
    EXPECT_EQ(r.status, c.status);
    // Fatal on purpose, since the next line dereferences the pointer. The policy has to be present
    // on a 404 as well.
    ASSERT_NE(header(r, "Content-Security-Policy"), nullptr);
    EXPECT_EQ(*header(r, "Content-Security-Policy"), widget_content_security_policy());
    EXPECT_EQ(header(r, "Cache-Control") != nullptr, c.status == 200);
    if (c.status == 200) {
      EXPECT_EQ(*header(r, "Cache-Control"), "no-store");
      EXPECT_NE(r.body.find("<p>hi</p>"), std::string::npos);
      // This name does not occur in the parked text, so the responder must have added it around
      // the page.
      EXPECT_NE(r.body.find("kovaHeight"), std::string::npos);
    } else {
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST(VuvWidget, FramePageAndExtensionFiles) {
  test_support::TempDir dir;
  const auto root = dir.path();
  const auto ext = kova::python::runtime::python_home(root) / "share" / "jupyter" / "labextensions";
  std::filesystem::create_directories(ext / "@scope" / "name" / "static");
  std::ofstream(ext / "@scope" / "name" / "static" / "remoteEntry.js") << "entry();";
  std::ofstream(root / "secret.js") << "secret";
  // The link leads from the extension tree back to root, so /ext/out/secret.js names a file that
  // does exist. Its 404 below comes from refusing to follow the link out of the tree, not from a
  // missing file.
  std::filesystem::create_symlink(root, ext / "out");
  const std::optional<std::string> script = std::string("frame();");
  struct Case {
    std::string path;
    int status;
    std::string content_type;
  };
  // Only a path that starts with /ext/, in lower case and with the second slash, is treated as a
  // file request. /ext and /EXT/a.js fall through to the frame page with 200, like any other path.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"", 200, "text/html; charset=utf-8"},
      {"/ext", 200, "text/html; charset=utf-8"},
      {"/EXT/a.js", 200, "text/html; charset=utf-8"},
      {"/anything/else", 200, "text/html; charset=utf-8"},
      {"/ext/", 404, "text/html; charset=utf-8"},
      {"/ext/../x.js", 404, "text/html; charset=utf-8"},
      {"/ext/./a.js", 404, "text/html; charset=utf-8"},
      {"/ext/out/secret.js", 404, "text/html; charset=utf-8"},
      {"/ext/@scope/name/static/remoteEntry.js", 200, "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = widget_scheme_response(&root, script, "vuv-widget://localhost" + c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(*header(r, "Content-Type"), c.content_type);
    EXPECT_EQ(*header(r, "Content-Security-Policy"), widget_content_security_policy());
  }
  auto page = widget_scheme_response(&root, script, "vuv-widget://localhost/");
  EXPECT_TRUE(page.body.starts_with("<style>:root{--jp-layout-color0:#111111;"));
  // The script stands after the div, so the element already exists when the inline script runs.
  EXPECT_TRUE(page.body.ends_with("<body><div id=\"kova-widget\"></div><script>frame();</script>"));
  // Before the set-up step: extension files are not found, the page is still served.
  EXPECT_EQ(widget_scheme_response(nullptr, script, "vuv-widget://localhost/ext/@scope/name/static/remoteEntry.js").status, 404);
  EXPECT_EQ(widget_scheme_response(nullptr, script, "vuv-widget://localhost/").status, 200);
}

TEST(SentLog, ReadingRulesDedupeAndCap) {
  test_support::TempDir dir;
  const auto log = dir.path() / "quant" / "sent.json";
  // Neither the file nor its folder exists yet: a missing log reads as empty.
  EXPECT_TRUE(quant_projects::parse_sent_log(log).empty());
  auto write = [&](std::string_view text) {
    std::filesystem::create_directories(log.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before the parser opens the file.
    std::ofstream(log, std::ios::trunc) << text;
  };
  struct Case {
    const char* text;
    std::size_t records;
  };
  // A record is an object, whose unknown keys are ignored, or an array of the four values in
  // order. A missing, fractional, negative or repeated field yields no record, and neither does a
  // second value after the array.
  const Case cases[] = {
      {R"([{"name":"A","sentAt":1,"destination":"/d","bytes":2,"x":0}])", 1},
      {R"([["A",1,"/d",2]])", 1},
      {R"({})", 0},
      {R"([{"name":"A","sentAt":1,"destination":"/d"}])", 0},
      {R"([{"name":"A","sentAt":1.5,"destination":"/d","bytes":2}])", 0},
      {R"([{"name":"A","sentAt":1,"destination":"/d","bytes":-2}])", 0},
      {R"([{"name":"A","name":"B","sentAt":1,"destination":"/d","bytes":2}])", 0},
      {R"([] [])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    EXPECT_EQ(quant_projects::parse_sent_log(log).size(), c.records);
  }
  write("damaged");
  // A log that cannot be read does not block recording: it counts as empty and is replaced by the
  // new record.
  quant_projects::record_send(log, {"A", 5, "/x/A.vuv", 10});
  EXPECT_EQ(quant_projects::parse_sent_log(log).size(), 1U);
  // Same name and destination as the record before, so it replaces that one. The next call differs
  // in destination and is kept beside it, which leaves two records, newest first, with time 6
  // rather than 5 for /x.
  quant_projects::record_send(log, {"A", 6, "/x/A.vuv", 11});
  quant_projects::record_send(log, {"A", 7, "/y/A.vuv", 12});
  auto records = quant_projects::parse_sent_log(log);
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].destination, "/y/A.vuv");
  EXPECT_EQ(records[1].sent_at, 6);
  // With the two records above, 252 distinct sends have gone in by the end. The list is cut to 200
  // and the latest send still leads.
  for (int i = 0; i < 250; ++i) quant_projects::record_send(log, {"P" + std::to_string(i), i, "/d", 1});
  records = quant_projects::parse_sent_log(log);
  ASSERT_EQ(records.size(), 200U);
  EXPECT_EQ(records[0].name, "P249");
  EXPECT_EQ(quant_projects::sent_log_text({}), "[]");
  EXPECT_EQ(quant_projects::sent_log_text({{"A", 1, "/d", 2}}),
            "[\n  {\n    \"name\": \"A\",\n    \"sentAt\": 1,\n    \"destination\": \"/d\",\n    \"bytes\": 2\n  }\n]");
}

}  // namespace
}  // namespace kova::app
