// The research library search: an FTS5 match on the full-text rows with ticker, sector, kind
// and date filters on the report rows.
#include <deque>

#include "kova/storage/research.hpp"
#include "kova/storage/store.hpp"
#include "row_values.hpp"
#include "text_rules.hpp"

namespace kova::storage::research {

namespace {
constexpr auto invalid = StorageErrorKind::InvalidResearchReport;
constexpr std::size_t max_terms = 12;

bool is_term_char(char32_t c) { return c == '-' || c == '.' || text::is_alphanumeric(c); }

std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
  return out;
}
}  // namespace

std::optional<std::string> match_expression(std::string_view input) {
  std::vector<std::string_view> terms;
  std::size_t i = 0;
  std::size_t start = 0;
  bool has_alphanumeric = false;
  const auto close_term = [&](std::size_t end) {
    // A term of "-" and "." only gives the tokenizer nothing to match, and a phrase without
    // tokens would empty the whole AND: such terms are dropped like separators.
    if (end > start && has_alphanumeric && terms.size() < max_terms) terms.push_back(input.substr(start, end - start));
    has_alphanumeric = false;
  };
  while (i < input.size()) {
    const std::size_t at = i;
    const char32_t c = text::next_char(input, i);
    if (is_term_char(c)) {
      if (c != '-' && c != '.') has_alphanumeric = true;
      continue;
    }
    close_term(at);
    start = i;
  }
  close_term(input.size());
  if (terms.empty()) return std::nullopt;

  std::string expression;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    if (k > 0) expression += " AND ";
    expression += '"';
    expression += terms[k];
    expression += '"';
  }
  expression += '*';
  return expression;
}

std::expected<std::vector<std::string>, StorageError> search_reports(Store& store, const ResearchQuery& query) {
  // Every check runs before the lock; bound texts live in a deque so that views stay valid.
  std::deque<std::string> texts;
  std::vector<Param> params;
  std::vector<std::string> conditions;
  std::string sql = "SELECT r.id FROM research_reports r";

  const std::optional<std::string> expression = match_expression(query.text);
  if (expression) {
    sql += " JOIN research_search s ON s.id = r.id AND research_search MATCH ?";
    params.emplace_back(std::string_view(texts.emplace_back(*expression)));
  }
  if (!query.tickers.empty()) {
    for (const std::string& ticker : query.tickers) {
      auto symbol = normalize_ticker(ticker);
      if (!symbol) return std::unexpected(symbol.error());
      params.emplace_back(std::string_view(texts.emplace_back(std::move(*symbol))));
    }
    std::string condition = "EXISTS (SELECT 1 FROM research_report_tickers t WHERE t.report_id = r.id AND t.symbol IN (";
    condition += placeholders(query.tickers.size());
    condition += ")";
    if (query.primary_only) condition += " AND t.is_primary = 1";
    condition += ")";
    conditions.push_back(std::move(condition));
  }
  for (const std::string& sector : query.sectors) {
    auto cleaned = clean_line(sector, max_line_bytes, true);
    if (!cleaned) return std::unexpected(cleaned.error());
    // Whole sectors: each stored sector sits between two U+001F. A "%" or "_" in the sector
    // is the database's wildcard, so "Ban_s" or "%nerg%" find a sector by part of its name.
    conditions.emplace_back("r.sectors LIKE ?");
    params.emplace_back(std::string_view(texts.emplace_back("%\x1f" + **cleaned + "\x1f%")));
  }
  if (!query.kinds.empty()) {
    conditions.push_back("r.kind IN (" + placeholders(query.kinds.size()) + ")");
    for (ResearchKind kind : query.kinds) params.emplace_back(kind_word(kind));
  }
  if (query.from) {
    if (!check_day(*query.from)) return refuse(invalid);
    conditions.emplace_back("r.published_at >= ?");
    params.emplace_back(std::string_view(*query.from));
  }
  if (query.to) {
    if (!check_day(*query.to)) return refuse(invalid);
    conditions.emplace_back("r.published_at <= ?");
    params.emplace_back(std::string_view(*query.to));
  }
  for (std::size_t k = 0; k < conditions.size(); ++k) {
    sql += k == 0 ? " WHERE " : " AND ";
    sql += conditions[k];
  }
  sql += expression ? " ORDER BY s.rank" : " ORDER BY r.published_at DESC, r.added_at DESC";

  return store.with_connection([&](Connection& db) -> std::expected<std::vector<std::string>, StorageError> {
    std::vector<std::string> ids;
    auto done = db.for_each_row(sql, params, [&](Row& row) {
      ids.push_back(row.text(0));
      return !row.failed();
    });
    if (!done) return std::unexpected(done.error());
    return ids;
  });
}

}  // namespace kova::storage::research
