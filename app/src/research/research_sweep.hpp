// The research folder sweep: keeps the folder within its budget by evicting the PDFs of
// published, unpinned catalogue copies, least recently opened first.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kova::storage {
class Store;
}

namespace kova::app::research {

inline constexpr std::uint64_t kResearchFolderBudget = 2'147'483'648;  // 2 GiB; exactly this is within
// A staging copy of the library's own (is_staging_copy_name) untouched for this long was left by a run that ended mid-write: no
// live import or download goes that long without writing.
inline constexpr std::chrono::hours kStaleStagingAge{1};

// Every regular file counts towards the budget; only files the store offers may go, oldest
// modification time first (access times mean little under relatime and noatime; opening a
// report touches its file). `spared` (a file name) is never evicted: the PDF a command is about
// to answer. Stale staging copies are removed first and not counted. Never fails: an unreadable folder or entry, or a failed delete, is skipped.
void sweep_report_files(const std::filesystem::path& folder, storage::Store& store,
                        const std::optional<std::string>& spared = std::nullopt,
                        std::uint64_t budget = kResearchFolderBudget);

// Removes the folder's regular files named as the library's staging copies and last modified
// longer than kStaleStagingAge ago (links, a user's own ".partial" files and every other file
// stay); answers how many went. Run at start-up and by every sweep; never
// fails.
std::size_t remove_stale_staging_copies(const std::filesystem::path& folder);

}  // namespace kova::app::research
