// Feed documents to entries: RSS, RDF and Atom items and news-sitemap urls, their dates read in
// the forms feeds use, and the conversion of one entry to a news item.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/news.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::news {

struct NewsSource;

// The characters kept of an entry's summary.
inline constexpr std::size_t kSummaryChars = 500;

// One entry of a feed document: its texts as a reader sees them (references decoded, HTML
// read as HTML, white space collapsed) and as the application keeps them: well-formed UTF-8, a
// text cut to kTextBytesKept bytes, an address that is not a web address (kova/domain/web_address.hpp)
// or is longer than kAddressBytesKept left out.
struct FeedEntry {
  std::string title;
  std::string link;          // resolved against the document's address, http or https; may be empty
  std::string summary;       // its first kSummaryChars characters, or the title; may be empty
  std::string published_at;  // rule-4 text, or empty when the entry has no readable date
  std::string image_url;     // as the link; may be empty
  std::vector<std::string> symbols;  // from a news sitemap's stock tickers (kSymbolsKept)

  bool operator==(const FeedEntry&) const = default;
};

namespace parse {

// At most this many entries are kept of one document, the latest first.
inline constexpr std::size_t kEntriesKept = 20;
// The tickers kept of one entry, each a ticker the application takes (a longer one is none).
inline constexpr std::size_t kSymbolsKept = 64;
inline constexpr std::size_t kSymbolBytesKept = 24;

// The instant as RFC 3339 text with "+00:00" and the fraction only when not zero.
std::string entry_date_text(timetext::Instant t);

// Trimmed; RFC 3339, RFC 822/2822 (weekday and seconds optional, full month names, two-digit
// years 00-49 in 20xx, numeric offsets, UT, UTC, GMT, Z and US zone names) or a bare date
// (midnight UTC). Empty or unreadable text gives none.
std::optional<std::string> parse_entry_date(std::string_view text);
std::optional<timetext::Instant> parse_entry_instant(std::string_view text);

// Latest date text first; stable, so undated entries (empty text) come last.
bool entry_order(const FeedEntry& a, const FeedEntry& b) noexcept;

// The entries of an RSS, RDF, Atom or news-sitemap document, titled ones only, ordered by
// entry_order and cut to the first 20. What was read before a syntax error is kept. None when
// the body is not such a document, or breaks off before its first entry; a readable feed
// without a titled entry gives an empty list.
//
// The bytes are decoded by their byte-order mark, else by `http_charset` (the charset of the
// answer's Content-Type), else by the XML declaration, else as UTF-8; bytes the charset does
// not define read as U+FFFD, so every text is well-formed UTF-8. "iso-8859-1", "latin1",
// "us-ascii" and their aliases read as windows-1252. None as well when the memory runs out.
std::optional<std::vector<FeedEntry>> parse_feed(std::string_view bytes, std::string_view url,
                                                 std::string_view http_charset = {}) noexcept;

// How a read takes the HTML of a feed's items, each known by its place among the document's
// items (0 for the first), whatever their order in the answer. The HTML of the items listed, or
// of every item, is read without the HTML parser: its tags dropped where they stand, its text
// otherwise read as parse_feed reads it. `reading`, when given, holds the place of the item whose
// HTML the parser reads now and -1 between them, so that a read the parser stops (its assertions
// end the process) can still say which item stopped it.
struct ItemHtml {
  std::span<const std::uint32_t> without_parser;
  bool none_by_parser = false;
  volatile std::sig_atomic_t* reading = nullptr;
  // When given, set when the bytes read as no text at all: their label names the replacement
  // encoding, or an encoding read through ICU that could not be opened.
  bool* undecoded = nullptr;
};
std::optional<std::vector<FeedEntry>> parse_feed(std::string_view bytes, std::string_view url,
                                                 std::string_view http_charset, const ItemHtml& items) noexcept;

// The charset of a Content-Type value (its lines joined) as a browser reads it: that of the media
// type the Fetch standard extracts from it (http::extract_mime_type), unquoted; empty without one.
std::string content_type_charset(std::string_view content_type);

// `reference` against the document address `base`; an absolute reference is kept as it is.
std::string resolve_url(std::string_view base, std::string_view reference);

}  // namespace parse

// The summary of an item: the entry's (already cut to kSummaryChars characters); none when it is
// empty or the headline itself.

// One entry as a news item of its source: id from the headline fingerprint, impact from the
// headline rating, source details from the source, kind rss.
domain::NewsItem entry_to_news_item(const FeedEntry& entry, const NewsSource& source);

}  // namespace kova::provider::news
