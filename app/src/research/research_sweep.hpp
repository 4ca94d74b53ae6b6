// The research folder sweep: keeps the folder within its budget by evicting the PDFs of
// published, unpinned catalogue copies, least recently opened first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kova::storage {
class Store;
}

namespace kova::app::research {

inline constexpr std::uint64_t kResearchFolderBudget = 2'147'483'648;  // 2 GiB; exactly this is within

// Every regular file counts towards the budget; only files the store offers may go, oldest
// modification time first (access times mean little under relatime and noatime; opening a
// report touches its file). `spared` (a file name) is never evicted: the PDF a command is about
// to answer. Never fails: an unreadable folder or entry, or a failed delete, is skipped.
void sweep_report_files(const std::filesystem::path& folder, storage::Store& store,
                        const std::optional<std::string>& spared = std::nullopt,
                        std::uint64_t budget = kResearchFolderBudget);

}  // namespace kova::app::research
