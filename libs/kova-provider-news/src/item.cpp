// One feed entry as a news item of its source.
#include "kova/domain/web_address.hpp"
#include "kova/provider/news/catalog.hpp"
#include "kova/provider/news/parse.hpp"
#include "kova/provider/news/tag.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::news {

namespace {
// Builds a news item by combining what the feed entry says with the labels of its source, turning
// empty source labels into absent values.
std::optional<std::string> present(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}
}  // namespace

domain::NewsItem entry_to_news_item(const FeedEntry& entry, const NewsSource& source) {
  domain::NewsItem item;
  item.id = headline_fingerprint(entry.title, entry.link);
  item.headline = entry.title;
  // A summary that only repeats the title is left unset, so the headline is not shown as its own
  // summary; others are cut to kSummaryChars.
  if (!entry.summary.empty() && entry.summary != entry.title) {
    item.summary = text::take_chars(entry.summary, kSummaryChars);
  }
  item.url = domain::web_address(entry.link);
  item.source = source.name;
  item.source_kind = domain::NewsSourceKind::Rss;
  item.category = source.category;
  item.source_type = present(source.source_type);
  item.region = present(source.region);
  item.published_at = entry.published_at;
  item.symbols = entry.symbols;
  item.image_url = domain::web_address(entry.image_url);
  // Impact is judged from the title alone; the summary has no part in it.
  item.impact = tag::headline_impact(entry.title);
  return item;
}

}  // namespace kova::provider::news
