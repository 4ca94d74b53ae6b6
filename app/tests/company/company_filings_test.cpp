// The filing-document loader against an HTTPS fake of the archive: the index and the documents
// shown (nine listed, six shown), the image limits (24 considered, 524,288 bytes each while the
// body streams, the 3 MiB budget, only the four picture types), the 6 MiB cut, the notes, the
// cache and the failures.
#include "filings/company_filings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::app {
namespace {

using testkit::Reply;
using Loaded = std::expected<std::optional<FilingDocument>, AppError>;

constexpr std::string_view kFolder = "/Archives/edgar/data/320193/000032019325000079/";
constexpr std::string_view kIndex = "/Archives/edgar/data/320193/000032019325000079/0000320193-25-000079-index.htm";

struct LoaderFixture {
  async::Runtime runtime{async::RuntimeOptions{2, 2, nullptr}};
  testkit::FakeServer server{{.tls = true}};
  std::shared_ptr<provider::edgar::EdgarClient> client;
  TtlCache<FilingDocument> cache;

  LoaderFixture() {
    provider::edgar::EdgarClientOptions options;
    options.endpoints = {server.base_url(), server.base_url(), server.base_url()};
    options.ca_pem = server.ca_pem();
    client = *provider::edgar::EdgarClient::create(options);
  }
  std::string url(std::string_view file) const { return server.base_url() + std::string(kFolder) + std::string(file); }
  void document(std::string_view file, std::string html) {
    server.route("GET", std::string(kFolder) + std::string(file), Reply::text(std::move(html), "text/html"));
  }
  // An index page listing `rows` of (seq, description, document, type).
  void index(const std::vector<std::tuple<std::string, std::string, std::string, std::string>>& rows) {
    std::string page = "<html><h2>Document Format Files</h2><table><tr><th>Seq</th></tr>";
    for (const auto& [seq, description, file, type] : rows)
      page += "<tr><td>" + seq + "</td><td>" + description + "</td><td><a href=\"" + std::string(kFolder) + file +
              "\">" + file + "</a></td><td>" + type + "</td></tr>";
    page += "</table></html>";
    server.route("GET", std::string(kIndex), Reply::text(page, "text/html"));
  }
  Loaded load(std::string address) {
    return *kova::testkit::block_on(runtime,
        load_filing_document(std::move(address), cache, *client, async::CancellationToken{}));
  }
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
};

TEST(FilingDocumentLoader, NineListedSixShownInIndexOrder) {
  LoaderFixture f;
  // Each part is titled by its description: alone when the type is empty, after the type otherwise.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> rows{
      {"1", "FORM 10-K", "main.htm", "10-K"}, {"2", "EX-99.2 letter", "ex2.htm", ""}};
  for (int i = 3; i <= 9; ++i) {
    rows.emplace_back(std::to_string(i), "Press release " + std::to_string(i), "ex" + std::to_string(i) + ".htm",
                      "EX-99." + std::to_string(i));
  }
  f.index(rows);
  f.document("main.htm", "<html><head><title>x</title></head><body><p>Main</p></body></html>");
  for (int i = 2; i <= 9; ++i) f.document("ex" + std::to_string(i) + ".htm", "<body><p>Exhibit " + std::to_string(i) + "</p></body>");
  f.server.route("GET", std::string(kFolder) + "ex4.htm", Reply::status_only(404));

  // An exhibit opened directly: the index order stays, nothing is put in front.
  auto loaded = f.load("  " + f.url("ex3.htm") + " ");
  ASSERT_TRUE(loaded && *loaded);
  const auto& doc = **loaded;
  EXPECT_EQ(doc.url, f.url("ex3.htm"));
  EXPECT_EQ(doc.resolved_url, f.url("ex3.htm"));  // the opened exhibit, not the index's first entry
  EXPECT_EQ(doc.parts, (std::vector<std::string>{"10-K \xE2\x80\x94 FORM 10-K", "EX-99.2 letter",
                                                 "EX-99.3 \xE2\x80\x94 Press release 3",
                                                 "EX-99.5 \xE2\x80\x94 Press release 5",
                                                 "EX-99.6 \xE2\x80\x94 Press release 6"}));
  EXPECT_EQ(doc.notes, (std::vector<std::string>{"3 further exhibits are on file and not shown here",
                                                 "Press release 4 could not be read"}));
  EXPECT_NE(doc.html.find("<p>Main</p>"), std::string::npos);
  EXPECT_EQ(doc.html.find("Exhibit 7"), std::string::npos);
  // The joined page keeps the frame and the head texts of its parts.
  EXPECT_TRUE(doc.html.starts_with("<html><head><title>x</title></head><body>")) << doc.html.substr(0, 80);

  // The same address again, with other blanks, within the hour: no request.
  const auto before = f.server.request_count();
  auto again = f.load(f.url("ex3.htm"));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, doc);
  EXPECT_EQ(f.server.request_count(), before);

  // The same exhibit through the viewer link: the exhibit's archive address.
  auto viewer = f.load(f.server.base_url() + "/ix?doc=" + std::string(kFolder) + "ex3.htm");
  ASSERT_TRUE(viewer && *viewer);
  EXPECT_EQ((*viewer)->url, f.server.base_url() + "/ix?doc=" + std::string(kFolder) + "ex3.htm");
  EXPECT_EQ((*viewer)->resolved_url, f.url("ex3.htm"));
  EXPECT_EQ((*viewer)->parts, doc.parts);
}

TEST(FilingDocumentLoader, ImagesCountTheirLimits) {
  LoaderFixture f;
  f.server.route("GET", std::string(kIndex), Reply::status_only(404));
  std::string body = "<html><body>";
  for (int i = 0; i < 30; ++i) body += "<img src=\"img" + std::to_string(i) + ".png\">";
  body += "<img src=\"https://example.org/off.png\"><img src=\"vector.svg\"></body></html>";
  f.document("main.htm", body);
  for (int i = 0; i < 30; ++i) f.server.route("GET", std::string(kFolder) + "img" + std::to_string(i) + ".png", Reply::text("PNG", "image/png"));
  f.server.route("GET", std::string(kFolder) + "img1.png", Reply::text(std::string(524'288, 'x'), "image/png"));
  f.server.route("GET", std::string(kFolder) + "img2.png", Reply::text(std::string(524'289, 'x'), "image/png"));
  // A picture type the page never shows, whatever the answer claims.
  f.server.route("GET", std::string(kFolder) + "img3.png", Reply::text("<svg onload=alert(1)>", "image/svg+xml"));
  f.server.route("GET", std::string(kFolder) + "img4.png", Reply::status_only(404));

  auto loaded = f.load(f.url("main.htm"));
  ASSERT_TRUE(loaded && *loaded);
  const auto& doc = **loaded;
  // 30 sources and the off-host one: img2, img3 and img4 fail, and 7 lie beyond the first 24.
  EXPECT_EQ(doc.notes, std::vector<std::string>{"10 of 31 images in this filing could not be shown"});
  EXPECT_EQ(f.requests_to(std::string(kFolder) + "img24.png"), 0u);
  EXPECT_NE(doc.html.find("src=\"data:image/png;base64,UE5H\""), std::string::npos);
  EXPECT_EQ(doc.html.find("svg"), std::string::npos);
  // Every src left is a data URL or empty.
  for (std::size_t at = doc.html.find("src=\""); at != std::string::npos; at = doc.html.find("src=\"", at + 1)) {
    const auto value = doc.html.substr(at + 5, 5);
    EXPECT_TRUE(value == "data:" || value.starts_with("\"")) << doc.html.substr(at, 40);
  }
}

TEST(FilingDocumentLoader, TheImageBudgetAndThePageCut) {
  LoaderFixture f;
  f.server.route("GET", std::string(kIndex), Reply::status_only(404));
  std::string body = "<html><body>";
  for (int i = 0; i < 8; ++i) body += "<img src=\"big" + std::to_string(i) + ".png\">";
  f.document("main.htm", body + "</body></html>");
  // Six of 500,000 bytes make 3,000,000, under the budget: the seventh is still fetched and
  // brings the total past it; the eighth is not fetched.
  for (int i = 0; i < 8; ++i)
    f.server.route("GET", std::string(kFolder) + "big" + std::to_string(i) + ".png", Reply::text(std::string(500'000, 'b'), "image/png"));
  auto loaded = f.load(f.url("main.htm"));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->notes, std::vector<std::string>{"1 of 8 images in this filing could not be shown"});
  EXPECT_EQ(f.requests_to(std::string(kFolder) + "big6.png"), 1u);
  EXPECT_EQ(f.requests_to(std::string(kFolder) + "big7.png"), 0u);

  // The cleaned page is the document as written; the limit falls inside the two bytes of the é.
  f.document("large.htm", "<html><body><p>" + std::string(6'291'440, 'a') + "\xC3\xA9</p></body></html>");
  auto large = f.load(f.url("large.htm"));
  ASSERT_TRUE(large && *large);
  EXPECT_EQ((*large)->html.size(), 6'291'455u);
  EXPECT_EQ((*large)->notes, std::vector<std::string>{"this filing is too large to show whole and has been cut short"});
}

TEST(FilingDocumentLoader, MissingFailingAndOutsideDocuments) {
  LoaderFixture f;
  // An index page that cannot be read: the document alone, with the note.
  f.server.route("GET", std::string(kIndex), Reply::status_only(503));
  f.document("main.htm", "<body><p>Alone</p></body>");
  auto alone = f.load(f.url("main.htm"));
  ASSERT_TRUE(alone && *alone);
  EXPECT_EQ((*alone)->notes, std::vector<std::string>{
                                 "the filing index could not be read, so any exhibits beside this document are not shown"});
  EXPECT_EQ((*alone)->parts, std::vector<std::string>{"main.htm"});

  f.server.route("GET", std::string(kIndex), Reply::status_only(404));
  EXPECT_EQ(f.load(f.url("gone.htm")), Loaded(std::nullopt));  // the first document is missing
  f.server.route("GET", std::string(kFolder) + "broken.htm", Reply::status_only(500));
  EXPECT_EQ(f.load(f.url("broken.htm")), Loaded(std::unexpected(AppError(AppErrorKind::ProviderOperationFailed))));
  EXPECT_EQ(f.load(f.server.base_url() + std::string(kIndex)), Loaded(std::nullopt));  // an index listing nothing
  const auto before = f.server.request_count();
  EXPECT_EQ(f.load("https://example.org/Archives/edgar/data/1/2/a.htm"),
            Loaded(std::unexpected(AppError(AppErrorKind::ProviderOperationFailed))));
  EXPECT_EQ(f.load(f.server.base_url() + "/cgi-bin/browse-edgar"),
            Loaded(std::unexpected(AppError(AppErrorKind::ProviderOperationFailed))));
  EXPECT_EQ(f.load("   "), Loaded(std::unexpected(AppError(AppErrorKind::InvalidMarketRequest))));
  EXPECT_EQ(f.server.request_count(), before);

  // A viewer link: its own cache key, the plain archive URL as the first document.
  auto viewer = f.load(f.server.base_url() + "/ix?doc=" + std::string(kFolder) + "main.htm&xbrl=1");
  ASSERT_TRUE(viewer && *viewer);
  EXPECT_EQ((*viewer)->resolved_url, f.url("main.htm"));
}

}  // namespace
}  // namespace kova::app
