// A stand-in page reader for the tests only: it speaks the reader's frames and answers every
// page and wire text with the active markup a page could make a reader write, in each place an
// answer has: block texts, the fields of the view, blocks of kinds and levels no read gives, the
// view as HTML in the layout of old, consent forms that post to script addresses; and to every
// feed, entries whose links and pictures are no web addresses (and one honest entry). What it
// answers is chosen by the address asked for (its last path segment); of the feeds, it says those
// stopped its parser: "stops-again" at the first item each time, even when that item is not to be
// parsed, and "stops-each" at an item not yet left out each time, without end.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kova/testkit/foreign_addresses.hpp"
#include "reader_wire.hpp"

namespace {

namespace wire = kova::provider::news::reader;

constexpr std::string_view kActive =
    "<p>x</p><img src=x onerror=alert(1)><script>alert(2)</script><a href=\"javascript:alert(3)\">link</a>"
    "<iframe src=https://evil.example/></iframe><object data=x></object><embed src=x><style>*{display:none}</style>"
    "<svg onload=alert(4)></svg><meta http-equiv=refresh content=\"0;url=https://evil.example/\">"
    "<form action=https://evil.example/><input name=a></form><base href=https://evil.example/>"
    "<a href=\"data:text/html,<script>alert(5)</script>\">d</a><a href=\"vbscript:msgbox(6)\">v</a>"
    "<div onclick=alert(7) style=\"background:url(javascript:alert(8))\">y</div>";

class Frame {
 public:
  Frame() { out_.append(wire::kFrameHeader, '\0'); }
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  void opt(std::string_view s) {
    u8(1);
    str(s);
  }
  const std::string& done() {
    const auto n = static_cast<std::uint32_t>(out_.size() - wire::kFrameHeader);
    for (std::size_t i = 0; i < wire::kFrameHeader; ++i) out_[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return out_;
  }

 private:
  std::string out_;
};

bool read_all(char* at, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(0, at, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(1, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

std::string_view last_segment(std::string_view url) { return url.substr(url.rfind('/') + 1); }

// A view of the page asked for, every text of it active markup, in the layout `how` names.
void view(Frame& f, std::string_view url, std::string_view resolved, std::string_view how) {
  f.u8(1);  // a view
  f.str(url);
  f.str(resolved);
  f.str(kActive);
  f.opt("<script>alert(9)</script>");
  f.opt("<img src=x onerror=alert(10)>");
  f.opt("javascript:alert(11)");
  if (how == "old-html") {
    // The view's HTML as the reader once wrote it.
    f.str(kActive);
    f.u32(1000);
    f.u8(0);
    f.u32(0);
    return;
  }
  f.u32(1000);
  f.u8(0);  // not blocked
  f.u32(0);  // no notes
  const std::uint8_t kind = how == "unknown-kind" ? 9 : how == "level" ? 2 : 1;
  const std::uint8_t level = how == "level" ? 7 : how == "level-paragraph" ? 3 : 0;
  f.u32(3);
  f.u8(kind);
  f.u8(level);
  f.str(kActive);
  f.u8(2);
  f.u8(2);
  f.str("<h2 onmouseover=alert(12)>Heading</h2>");
  f.u8(4);
  f.u8(0);
  f.str("</li></ul><script>alert(13)</script>");
}

void consent(Frame& f, std::string_view action) {
  f.u8(2);  // a consent form
  f.str(action);
  f.u8(1);
  f.u8(1);
  f.u32(1);
  f.str("<script>");
  f.str("alert(14)");
}

// An entry for each foreign address and each reference a reader has no business answering
// unresolved, the address as its link and its picture; then one with web addresses.
std::string lying_entries() {
  std::vector<kova::provider::news::FeedEntry> entries;
  auto add = [&](std::string_view address) {
    entries.push_back({.title = "Lying entry " + std::to_string(entries.size() + 1),
                       .link = std::string(address),
                       .image_url = std::string(address)});
  };
  for (const auto& a : kova::testkit::kForeignAddresses) add(a.read);
  for (std::string_view relative : {"/story/1", "//elsewhere.example/story", "story/2"}) add(relative);
  entries.push_back({.title = "Honest entry",
                     .link = "https://news.example/honest",
                     .image_url = "https://news.example/honest.jpg"});
  std::string out;
  wire::encode_answer(wire::Answer{std::move(entries)}, out);
  return out;
}

}  // namespace

int main() {
  {
    Frame hello;
    hello.u8(6);
    hello.u8(1);
    hello.str("");
    if (!write_all(hello.done())) return 0;
  }
  std::string request;
  for (;;) {
    char header[wire::kFrameHeader];
    if (!read_all(header, sizeof header)) return 0;
    request.resize(wire::frame_length(header));
    if (!read_all(request.data(), request.size())) return 0;
    const auto decoded = wire::decode_request(request);
    if (!decoded) return 2;
    Frame f;
    if (const auto* page = std::get_if<wire::PageRequest>(&decoded->what)) {
      const std::string_view how = last_segment(page->page.url);
      if (page->page.consent_wanted && how.starts_with("consent-")) {
        consent(f, how == "consent-data" ? "data:text/html,<script>alert(15)</script>" : "javascript:alert(16)");
      } else {
        view(f, page->page.url, page->page.page_url, how);
      }
    } else if (const auto* text = std::get_if<wire::WireTextRequest>(&decoded->what)) {
      view(f, text->url, text->url, last_segment(text->url));
    } else if (const auto* feed = std::get_if<wire::FeedRequest>(&decoded->what);
               feed && last_segment(feed->url).starts_with("stops-")) {
      f.u8(7);  // the parser stopped at an item
      f.u32(last_segment(feed->url) == "stops-again" ? 0 : static_cast<std::uint32_t>(feed->without_parser.size() + 1));
    } else if (std::holds_alternative<wire::FeedRequest>(decoded->what)) {
      if (!write_all(lying_entries())) return 0;
      continue;
    } else {
      f.u8(4);  // no feed
    }
    if (!write_all(f.done())) return 0;
  }
}
