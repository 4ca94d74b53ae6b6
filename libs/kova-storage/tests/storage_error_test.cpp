// The error's kinds, texts and diagnostic forms, word for word.
#include <gtest/gtest.h>

#include "kova/storage/storage_error.hpp"

namespace kova::storage {
namespace {

// Holds the error kinds to a fixed order and wording, then checks the texts an error builds from
// its kind and cause. A kind's number is its index in the table, so one added in the middle moves
// all that follow.
TEST(StorageError, KindsAndTextsInOrder) {
  // Sized by the count: a kind added without its text here leaves an empty last entry, which then
  // fails the comparison.
  const std::array<std::string_view, storage_error_kind_count> texts{
      "database operation failed",
      "database schema is newer than this application",
      "persisted workspace is invalid",
      "application settings are invalid",
      "chart drawings are invalid",
      "saved news item is invalid",
      "price alert is invalid",
      "too many price alerts are stored",
      "paper fill is invalid",
      "paper account is invalid",
      "journal entry is invalid",
      "paper order audit row is invalid",
      "backup document is invalid",
      "backup version is unsupported",
      "backup file operation failed",
      "research report is invalid",
      "AI conversation is invalid",
      "storage is closed",
  };
  for (std::size_t i = 0; i < storage_error_kind_count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<std::size_t>(storage_error_kinds[i].kind), i);
    EXPECT_EQ(storage_error_kinds[i].text, texts[i]);
  }
  EXPECT_EQ(kind_name(StorageErrorKind::TooManyPriceAlerts), "TooManyPriceAlerts");
}

TEST(StorageError, OnlyDatabaseCarriesACause) {
  const StorageError closed(StorageErrorKind::Closed);
  EXPECT_FALSE(closed.cause().has_value());
  EXPECT_EQ(closed.chain_text(), "storage is closed");
  EXPECT_EQ(closed.diagnostic(), "Closed");

  // Neither text shows the code 10: one joins kind text and cause, the other puts the cause after
  // the kind's name.
  const auto db = StorageError::database({"disk I/O error", 10});
  ASSERT_TRUE(db.cause().has_value());
  EXPECT_EQ(db.cause()->sqlite_code, 10);
  EXPECT_EQ(db.chain_text(), "database operation failed: disk I/O error");
  EXPECT_EQ(db.diagnostic(), "Database(disk I/O error)");
}

}  // namespace
}  // namespace kova::storage
