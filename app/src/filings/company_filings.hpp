// One SEC filing as a single page: the requested document and the exhibits beside it, joined,
// cleaned, outlined, with their images written in; kept an hour per address.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "core/ttl_cache.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/provider/edgar/client.hpp"
#include "kova/provider/edgar/document.hpp"

namespace kova::app {

struct FilingDocument {
  std::string url;           // as requested, trimmed
  std::string resolved_url;  // the first document shown
  std::string html;
  std::vector<provider::edgar::document::ItemSection> sections;
  std::vector<std::string> parts;  // every document read, in page order
  std::vector<std::string> notes;
  friend bool operator==(const FilingDocument&, const FilingDocument&) = default;
};

std::string filing_document_to_json(const FilingDocument& document);

struct FilingDocumentCache {
  using Value = FilingDocument;
  static constexpr std::chrono::seconds lifetime{3'600};
  static constexpr std::size_t capacity = 6;
};

inline constexpr std::size_t kFilingDocumentsShown = 6;
inline constexpr std::size_t kFilingImagesConsidered = 24;
inline constexpr std::size_t kFilingImageBytes = 524'288;
inline constexpr std::size_t kFilingImageBudget = 3'145'728;
inline constexpr std::size_t kFilingPageBytes = 6'291'456;

// None when the first document, or every document an index page lists, is missing.
async::Task<std::expected<std::optional<FilingDocument>, AppError>> load_filing_document(
    std::string url, TtlCache<FilingDocument>& cache, const provider::edgar::EdgarClient& client,
    async::CancellationToken token);

}  // namespace kova::app
