// The account catalogue document: categories, then accounts.
#include "kova/provider/x/catalog.hpp"

#include <cstdio>
#include <cstdlib>

#include "kova/text/ascii.hpp"

namespace kova::provider::x {
namespace {

// Reads the embedded account catalogue and answers questions about it. read_catalog turns document
// text into accounts and categories through this intermediate type, and load_catalog applies it to
// the embedded document and ends the process if that fails. The default list and the category
// lookup each load a catalogue of their own, so they share no state and may move strings out of
// it.
struct CatalogFile {
  std::vector<domain::CategoryEntry> categories;
  std::vector<domain::AccountEntry> accounts;
};

const json::Record<CatalogFile>& json_record(std::type_identity<CatalogFile>) {
  using json::field;
  // Built on the first call and kept for the life of the program, because callers receive a
  // reference to it.
  static const json::Record<CatalogFile> record{"CatalogFile", {
      field<&CatalogFile::categories>("categories"),
      field<&CatalogFile::accounts>("accounts"),
  }};
  return record;
}

}  // namespace

std::expected<domain::XCatalog, std::string> read_catalog(std::string_view document) {
  auto file = json::read_text<CatalogFile>(document);
  if (!file) return std::unexpected(file.error().message);
  return domain::XCatalog{std::move(file->accounts), std::move(file->categories)};
}

domain::XCatalog load_catalog() {
  auto catalog = read_catalog(x_catalog_document());
  // The document is part of the build: one that does not read is a defect, not a user error.
  if (!catalog) {
    std::fputs("the shipped catalogue is valid JSON\n", stderr);
    std::abort();
  }
  return std::move(*catalog);
}

std::vector<domain::XAccount> default_accounts() {
  std::vector<domain::XAccount> out;
  // The loop keeps the temporary catalogue alive until it ends.
  for (auto& account : load_catalog().accounts)
    if (account.default_on)
      out.push_back({std::move(account.handle), std::move(account.display_name), std::move(account.category)});
  return out;
}

std::vector<domain::XAccount> accounts_or_defaults(std::vector<domain::XAccount> followed) {
  if (!followed.empty()) return followed;
  return default_accounts();
}

std::string category_for_handle(std::string_view handle) {
  for (auto& account : load_catalog().accounts)
    if (text::equals_ignoring_ascii_case(account.handle, handle)) return std::move(account.category);
  return {};
}

}  // namespace kova::provider::x
