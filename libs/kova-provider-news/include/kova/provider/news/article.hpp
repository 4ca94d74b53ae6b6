// The reader view of an article: text blocks found in a publisher's page or in the HTML a
// news wire carried, the page's structured data, and the guarded page fetch.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/news.hpp"

namespace kova::provider::news {

class NewsClient;

namespace article {

using domain::NewsArticleView;

inline constexpr std::size_t kMinArticleChars = 400;
inline constexpr std::size_t kReaderHtmlCap = 524'288;
inline constexpr std::string_view kNoTextNote =
    "no article text could be found on that page \u2014 it may be behind a paywall or a consent wall";
inline constexpr std::string_view kBotCheckNote = "that publisher served a bot check instead of the article";
inline constexpr std::string_view kCutShortNote = "this article is long and has been cut short";

// Each non-blank line, trimmed and escaped, as "<p>...</p>"; empty when no line is left.
std::string body_paragraphs(std::string_view text);

// The article a page's structured data carries.
struct JsonLdArticle {
  std::string html;  // body_paragraphs of the articleBody
  std::size_t text_chars = 0;
  std::optional<std::string> headline;
  std::optional<std::string> byline;
  std::optional<std::string> published_at;
  std::string body;  // the articleBody as given
};

// The first Article-kind object of one JSON-LD text (arrays and "@graph" walked) whose
// articleBody holds at least 400 characters; none otherwise.
std::optional<JsonLdArticle> json_ld_article(std::string_view json_text);

// The host of an address, lower-cased, without a leading "www.".
std::string site_of(std::string_view url);

// The reader view of a page read from `resolved_url` for the link `url`: a bot check, the
// structured data's article, or the page's text blocks; under 400 characters it is blocked.
NewsArticleView extract_article(std::string_view html, std::string_view url, std::string_view resolved_url);

// The reader view of HTML a news wire carried; none under 400 characters of text, or when its
// read runs past kArticleReadLimit.
std::optional<NewsArticleView> truncate_text(std::string_view html, std::string_view url);

}  // namespace article

inline constexpr std::size_t kArticleBodyCap = 4u * 1024 * 1024;
inline constexpr std::size_t kArticleRedirects = 5;
// A page read (parse and extraction) still running after this is given up.
inline constexpr std::chrono::seconds kArticleReadLimit{5};

// Why an address is refused before any lookup (http(s), ports, host, credentials, catalogue
// domains); none when it may be fetched.
std::optional<std::string> article_url_refusal(std::string_view url, const NewsClient& client);

// The reader view of HTML a news wire carried, read as a fetched page is read: in a reader
// process, as one of the page reads the application runs at once, within kArticleReadLimit of its
// turn; none when it gives no view, fails, runs out of time or never had its turn.
async::Task<std::optional<domain::NewsArticleView>> read_wire_text(std::string html, std::string url,
                                                                   async::CancellationToken token);
// The same read of a text kova keeps (the stream's): when the frames of the page reads are full
// it waits as the text itself, a few such at most, so that it is read rather than refused for
// room; "the page reader is busy; ask for that page again" when it never had its turn (or found no
// room at all), "cancelled" once cancelled, none when it gives no view.
async::Task<std::expected<std::optional<domain::NewsArticleView>, std::string>> read_kept_text(
    std::shared_ptr<const std::string> html, std::string url, async::CancellationToken token);
// The same read on the calling thread (never a worker of the runtime), for callers that cannot
// wait on a task.
std::optional<domain::NewsArticleView> read_wire_text_now(std::string_view html, std::string_view url);

// Checks the link against the guard, fetches it with a browser agent (cookies of its own, kept by
// the fetch; 5 s to connect, 12 s in all, 4 MiB, at most 5 checked redirect hops, consent pages
// answered once) and builds its reader view in a reader process, within kArticleReadLimit of its turn; otherwise
// a short reason text. A few fetches of one host run at once, within a larger bound on all; the
// wait for a fetch and the wait for a reader together are at most 30 s, after which the page is
// answered "the page reader is busy; ask for that page again", as it is at once when too many
// reads wait already. "cancelled" once the waiting reads are ended.
async::Task<std::expected<domain::NewsArticleView, std::string>> fetch_article(std::string url,
                                                                               const NewsClient& client,
                                                                               async::CancellationToken token);

// Whether the address's host is a loopback address (the test environment reaches those pages).
bool on_loopback(std::string_view url);

// The application's input has ended: the page fetches and reads go on for 5 s more, as they
// would had it stayed open; then those still fetching or waiting for their turn, and those asked
// later, are answered as cancelled, and the reads running are ended.
void end_waiting_reads();
// When those reads are ended: 5 s after the end of the input; the clock's end before it.
std::chrono::steady_clock::time_point reads_end_by();

}  // namespace kova::provider::news
