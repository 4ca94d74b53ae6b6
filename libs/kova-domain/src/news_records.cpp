// The JSON tables of the news catalogue and the article reader view.
#include "kova/domain/news.hpp"

namespace kova::domain {

// The type_identity parameter is unnamed because only its type matters: it selects this overload
// at compile time. A new record type in this namespace follows the same pattern, with its own
// overload and its own static table.
const kova::json::Record<NewsCatalogEntry>& json_record(std::type_identity<NewsCatalogEntry>) {
  using kova::json::field;
  // The first argument is a plain string, so renaming the struct does not change it. Snake case
  // members get camel case keys, as with source_type and "sourceType".
  static const kova::json::Record<NewsCatalogEntry> record{"NewsCatalogEntry", {
      field<&NewsCatalogEntry::id>("id"),
      field<&NewsCatalogEntry::name>("name"),
      field<&NewsCatalogEntry::url>("url"),
      field<&NewsCatalogEntry::category>("category"),
      field<&NewsCatalogEntry::source_type>("sourceType"),
      field<&NewsCatalogEntry::region>("region"),
      field<&NewsCatalogEntry::recommended>("recommended"),
      field<&NewsCatalogEntry::priority>("priority"),
  }};
  return record;
}

const kova::json::Record<NewsCatalog>& json_record(std::type_identity<NewsCatalog>) {
  using kova::json::field;
  // With its single key, the catalogue is described as an object holding feeds, not as a bare
  // array, so further keys can be added beside it.
  static const kova::json::Record<NewsCatalog> record{"NewsCatalog", {
      field<&NewsCatalog::feeds>("feeds"),
  }};
  return record;
}

const kova::json::Record<NewsArticleView>& json_record(std::type_identity<NewsArticleView>) {
  using kova::json::field;
  // The address appears under two keys, url and resolvedUrl, and textLength is a field of its own
  // beside html, so code that fills the view has to set each of them.
  static const kova::json::Record<NewsArticleView> record{"NewsArticleView", {
      field<&NewsArticleView::url>("url"),
      field<&NewsArticleView::resolved_url>("resolvedUrl"),
      field<&NewsArticleView::site>("site"),
      field<&NewsArticleView::title>("title"),
      field<&NewsArticleView::byline>("byline"),
      field<&NewsArticleView::published_at>("publishedAt"),
      field<&NewsArticleView::html>("html"),
      field<&NewsArticleView::text_length>("textLength"),
      field<&NewsArticleView::blocked>("blocked"),
      field<&NewsArticleView::notes>("notes"),
  }};
  return record;
}

const kova::json::Record<TickerNewsRequest>& json_record(std::type_identity<TickerNewsRequest>) {
  using kova::json::field;
  // The ticker key returns in TickerNews, so an answer can be matched to its request.
  static const kova::json::Record<TickerNewsRequest> record{"TickerNewsRequest", {
      field<&TickerNewsRequest::ticker>("ticker"),
      field<&TickerNewsRequest::limit>("limit"),
  }};
  return record;
}

const kova::json::Record<TickerNewsSource>& json_record(std::type_identity<TickerNewsSource>) {
  using kova::json::field;
  // The items key here and the one in TickerNews belong to separate tables and bind different
  // members.
  static const kova::json::Record<TickerNewsSource> record{"TickerNewsSource", {
      field<&TickerNewsSource::layer>("layer"),
      field<&TickerNewsSource::state>("state"),
      field<&TickerNewsSource::items>("items"),
      field<&TickerNewsSource::note>("note"),
  }};
  return record;
}

const kova::json::Record<TickerNews>& json_record(std::type_identity<TickerNews>) {
  using kova::json::field;
  // The time key is fetchedAt, whereas the COT answers use requestedAt, so shared reading code
  // cannot assume one name.
  static const kova::json::Record<TickerNews> record{"TickerNews", {
      field<&TickerNews::ticker>("ticker"),
      field<&TickerNews::items>("items"),
      field<&TickerNews::sources>("sources"),
      field<&TickerNews::fetched_at>("fetchedAt"),
  }};
  return record;
}

}  // namespace kova::domain
