// Row writers and readers shared by the research library, catalogue and search.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kova/storage/connection.hpp"
#include "kova/storage/research.hpp"

namespace kova::storage::research {

// The research_sync key that marks a report as a copy made from the community catalogue;
// reports without it were added by the user.
std::string catalog_copy_key(std::string_view id);

// Replaces the report's ticker rows ("INSERT OR REPLACE": of one symbol the later row stays).
std::expected<void, StorageError> write_tickers(Connection& db, std::string_view id,
                                                const std::vector<ResearchTicker>& tickers);
// Replaces the report's full-text row.
std::expected<void, StorageError> write_search_row(Connection& db, std::string_view id, std::string_view title,
                                                   std::string_view author_name, std::string_view summary,
                                                   const std::vector<ResearchTicker>& tickers,
                                                   const std::vector<std::string>& sectors);
// Deletes the full-text row and the report (its tickers, body and reading go with it).
std::expected<void, StorageError> delete_report_rows(Connection& db, std::string_view id);

// bytes as stored: a value beyond the signed range is written as the largest signed value.
std::int64_t stored_bytes(std::uint64_t bytes);
std::uint32_t pages_from_column(std::int64_t value);
std::uint64_t bytes_from_column(std::int64_t value);

// The checked and normalised description of a report, as adding and updating share it.
struct CheckedDescription {
  std::string title;
  std::string author_name;
  std::optional<std::string> author_org;
  std::string published_at;
  std::string summary;
  std::vector<std::string> sectors;
  std::vector<ResearchTicker> tickers;  // sorted by symbol, one per symbol
};

struct DescriptionInput {
  std::string_view title;
  std::string_view author_name;
  const std::optional<std::string>& author_org;
  std::string_view published_at;
  std::string_view summary;
  const std::vector<std::string>& sectors;
  const std::vector<ResearchTicker>& tickers;
};

std::expected<CheckedDescription, StorageError> check_description(const DescriptionInput& input);

}  // namespace kova::storage::research
