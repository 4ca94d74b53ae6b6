// The built-in catalogue of X accounts in 16 categories, ten of them followed by default. Read
// afresh from the embedded document on every call.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/settings.hpp"
#include "kova/domain/x_feed.hpp"

namespace kova::provider::x {

// Every account and category of the document, in document order.
kova::domain::XCatalog load_catalog();
// The default-on accounts, in document order.
std::vector<kova::domain::XAccount> default_accounts();
// The followed accounts unchanged, or the defaults when none is followed.
std::vector<kova::domain::XAccount> accounts_or_defaults(std::vector<kova::domain::XAccount> followed);
// The category of the first catalogue account with that handle (ASCII case ignored), or "".
std::string category_for_handle(std::string_view handle);

// The embedded document's bytes.
std::string_view x_catalog_document();
// Reads a catalogue document; the error text of a malformed one.
std::expected<kova::domain::XCatalog, std::string> read_catalog(std::string_view document);

}  // namespace kova::provider::x
