// The archive of market digest editions, one per channel, date and session.
#pragma once

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "kova/domain/news.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage {
class Store;
}

namespace kova::storage::digests {

// Inserts or replaces one row per edition, in list order, each on its own (editions before a
// failure stay saved). An empty list does nothing, not even on a closed store.
std::expected<void, StorageError> save_edition(Store& store, std::span<const kova::domain::MarketDigestEdition> editions);
// The channel's editions dated on or after `since` (YYYY-MM-DD), newest first, evening before
// morning; rows whose JSON does not read are left out.
std::expected<std::vector<kova::domain::MarketDigestEdition>, StorageError> editions_since(Store& store,
                                                                                           std::string_view channel,
                                                                                           std::string_view since);

}  // namespace kova::storage::digests
