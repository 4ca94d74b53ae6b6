// Embedded assets: lookup with fallbacks, decompression, content types and the policy header.
#include "kova/shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>

namespace kova::shell {
namespace {

// Compresses a small set of files in memory and checks what is served from it: which file a path
// reaches, its content type and its policy header. The fixture builds the set anew for each of its
// tests, which pass it with one policy to serve_asset(). The last test needs no set and checks
// only how a path becomes a key.
std::vector<std::uint8_t> compress(std::string_view s) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const std::uint8_t*>(s.data()), &n, out.data()));
  // The encoder took the buffer's size in `n` and left the number of bytes written there; the
  // unused rest is cut off.
  out.resize(n);
  return out;
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string kJpeg = "\xFF\xD8\xFF\xE0 jfif";
// The length is given because the text holds zero bytes: without it the string would end after
// five bytes instead of 16.
const std::string kWav = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
const std::string kWoff2 = "wOF2 font";
const std::string kMp3 = "ID3\x04 mp3";
const std::string kIndex = "<!doctype html><div id=\"root\"></div>";

class AssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add("/index.html", kIndex);
    add("/docs/index.html", "<!doctype html>docs");
    add("/about.html", "<!doctype html>about");
    add("/assets/index.js", "export {}");
    add("/assets/pdf.worker.min-r-TJsTTt.mjs", "self.onmessage = () => {}");
    add("/assets/index.css", "body{}");
    add("/assets/index.js.map", "{}");
    add("/Flags/4x3/us.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    add("/stickers/Wojaks/IMG_5730.JPG", kJpeg);
    add("/stickers/Wojaks/pepe.png", kPng);
    add("/sounds/orders/order-filled.wav", kWav);
    add("/sounds/bell.mp3", kMp3);
    add("/assets/font.woff2", kWoff2);
    // Two placeholders, so that the nonce test can expect two sources in the policy.
    add("/nonce.html", "<script nonce=\"__KOVA_SCRIPT_NONCE__\"></script><script nonce=\"__KOVA_SCRIPT_NONCE__\"></script>");
    std::vector<EmbeddedAsset> files;
    for (std::size_t i = 0; i < keys_.size(); ++i) files.push_back({keys_[i], blobs_[i]});
    damaged_ = compress("hello");
    // Half of a valid stream: the decoder runs out of input before the stream's end.
    damaged_.resize(damaged_.size() / 2);
    files.push_back({"/damaged.js", damaged_});
    // The entry document's own digest list is empty, so the digests expected for it come from the
    // global list.
    set_ = EmbeddedAssetSet(files, {"'sha256-AAAA'", "'sha256-BBBB'"}, {{"/index.html", {}}});
  }
  void add(std::string key, std::string_view content) {
    keys_.push_back(std::move(key));
    blobs_.push_back(compress(content));
  }
  // A deque leaves its elements in place when more are appended, so references to earlier keys and
  // contents stay valid.
  std::deque<std::string> keys_;
  std::deque<std::vector<std::uint8_t>> blobs_;
  std::vector<std::uint8_t> damaged_;
  EmbeddedAssetSet set_;
  ContentSecurityPolicy policy_{{"default-src", {"'self'"}},
                                {"script-src", {"'self'"}},
                                {"style-src", {"'self'", "'unsafe-inline'"}}};
};

TEST_F(AssetsTest, PathsFallBackToTheEntryDocument) {
  struct Case {
    const char* path;
    const char* expected_body_start;
    const char* content_type;
  } cases[] = {
      {"/index.html", "<!doctype html><div", "text/html"},
      {"/", "<!doctype html><div", "text/html"},  // "/" + "/index.html" is "//index.html": last fallback
      {"/docs", "<!doctype html>docs", "text/html"},
      {"/about", "<!doctype html>about", "text/html"},
      {"/portfolio/positions", "<!doctype html><div", "text/html"},
      {"/stickers/Wojaks/IMG_5730.jpg", "<!doctype html><div", "text/html"},  // keys are case-sensitive
      {"/stickers/Wojaks/IMG_5730.JPG?x=1#top", "\xFF\xD8\xFF", "image/jpeg"},
  };
  // The rows show the order of fallbacks: "/docs" finds "/docs/index.html", "/about" finds
  // "/about.html", and a path with neither gets "/index.html" with status 200, not an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = serve_asset(set_, policy_, c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->content_type, c.content_type);
    EXPECT_TRUE(r->body.starts_with(c.expected_body_start)) << r->body;
    // Only HTML answers carry the policy, so the JPEG row expects no such header.
    EXPECT_EQ(r->header("Content-Security-Policy") != nullptr, std::string(c.content_type) == "text/html");
  }
}

TEST_F(AssetsTest, ContentTypesBySignatureThenExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/assets/index.js", "text/javascript"},
      {"/assets/pdf.worker.min-r-TJsTTt.mjs", "text/javascript"},
      {"/assets/index.css", "text/css"},
      {"/Flags/4x3/us.svg", "image/svg+xml"},
      {"/stickers/Wojaks/pepe.png", "image/png"},
      {"/sounds/orders/order-filled.wav", "audio/x-wav"},
      {"/sounds/bell.mp3", "audio/mpeg"},
      {"/assets/font.woff2", "application/font-woff"},
      {"/assets/index.js.map", "application/json"},
  };
  // Only the last extension counts: "index.js.map" is JSON, not JavaScript.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = serve_asset(set_, policy_, c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content_type, c.type);
  }
  // A signature wins over a misleading extension; SVG stays SVG whatever it starts with.
  EXPECT_EQ(content_type_for("/x.jpg", kPng), "image/png");
  EXPECT_EQ(content_type_for("/x.svg", kPng), "image/svg+xml");
}

TEST_F(AssetsTest, EntryDocumentPolicyListsSelfAndTheGlobalDigests) {
  // No file has this name, so the answer is the entry document with its policy.
  auto r = serve_asset(set_, policy_, "/route");
  ASSERT_TRUE(r);
  const std::string* csp = r->header("Content-Security-Policy");
  ASSERT_NE(csp, nullptr);
  // The whole text is compared, so the order of directives and sources matters too; the digests
  // join script-src alone, after its own source.
  EXPECT_EQ(*csp,
            "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; style-src 'self' 'unsafe-inline'");
}

TEST_F(AssetsTest, NoncePlaceholdersGetFreshNumbersAndSources) {
  auto r = serve_asset(set_, policy_, "/nonce.html");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.find(kScriptNoncePlaceholder), std::string::npos);
  const std::string& csp = *r->header("Content-Security-Policy");
  auto first = csp.find("'nonce-");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(csp.find("'nonce-", first + 1), std::string::npos);
  // Each nonce in the policy appears in the body.
  auto end = csp.find('\'', first + 7);
  // The opening "'nonce-" is 7 characters long. With it at 10 and the closing quote at 20, the
  // number starts at 17 and has 20 - 10 - 7 = 3 characters.
  EXPECT_NE(r->body.find(csp.substr(first + 7, end - first - 7)), std::string::npos);
}

TEST_F(AssetsTest, DamagedStreamYieldsNoFile) {
  // The key exists but its content cannot be unpacked: that gives no answer at all, not a fallback
  // to the entry document.
  EXPECT_FALSE(serve_asset(set_, policy_, "/damaged.js"));
  EXPECT_FALSE(brotli_decompress(damaged_));
}

TEST_F(AssetsTest, DigestsForAKey) {
  EXPECT_EQ(set_.csp_digests_for("/index.html"), (std::vector<std::string>{"'sha256-AAAA'", "'sha256-BBBB'"}));
  EXPECT_TRUE(set_.find_asset("/assets/index.js"));
  // The plain lookup is case-sensitive and has no fallback, unlike serve_asset().
  EXPECT_FALSE(set_.find_asset("/Assets/index.js"));
}

TEST(AssetKey, QueryFragmentAndEscapes) {
  // The query and the fragment are cut off and "%20" becomes a space.
  EXPECT_EQ(asset_key_from_path("/a%20b.png?x#y"), "/a b.png");
  // A missing leading slash is added.
  EXPECT_EQ(asset_key_from_path("index.html"), "/index.html");
  // An escape without two hex digits stays as written, as does one that the path's end cuts short.
  EXPECT_EQ(asset_key_from_path("/bad%zz"), "/bad%zz");
  EXPECT_EQ(asset_key_from_path("/end%4"), "/end%4");
}

}  // namespace
}  // namespace kova::shell
