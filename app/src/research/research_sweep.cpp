// The research folder sweep.
#include "research/research_sweep.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

#include "kova/storage/research.hpp"
#include "research/research_files.hpp"

namespace kova::app::research {

namespace fs = std::filesystem;

namespace {

// Frees space in a folder in two passes: stale staging copies go first, then the remaining regular
// files are totalled and the evictable ones deleted, oldest first, until the total fits the
// budget. Both passes collect paths while they walk the folder and delete only after the walk, so
// no directory iterator runs over entries that are being removed. File system errors land in error
// codes and lead to a skip or an early return.
bool is_stale_staging_copy(const fs::directory_entry& entry, fs::file_time_type now) {
  std::error_code ec;
  if (!is_staging_copy_name(entry.path().filename().string())) return false;
  if (!fs::is_regular_file(entry.symlink_status(ec)) || ec) return false;
  const auto modified = entry.last_write_time(ec);
  // An age of exactly one hour is not stale yet, and a modification time in the future gives a
  // negative age, so that file stays too.
  return !ec && now - modified > kStaleStagingAge;
}

}  // namespace

std::size_t remove_stale_staging_copies(const fs::path& folder) {
  std::vector<fs::path> stale;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  const auto now = fs::file_time_type::clock::now();
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_stale_staging_copy(*it, now)) stale.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& path : stale) {
    std::error_code gone;
    // remove answers false without an error when the file is already gone, so only files deleted
    // by this call are counted.
    if (fs::remove(path, gone) && !gone) ++removed;
  }
  return removed;
}

void sweep_report_files(const fs::path& folder, storage::Store& store, const std::optional<std::string>& spared,
                        std::uint64_t budget) {
  remove_stale_staging_copies(folder);
  auto evictable = storage::research::unpinned_published_files(store);
  if (!evictable) return;
  const std::unordered_set<std::string> names(evictable->begin(), evictable->end());

  struct Candidate {
    fs::file_time_type modified;
    std::uint64_t size;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code entry_error;
    // symlink_status: a link is skipped, whatever it points at.
    if (!fs::is_regular_file(it->symlink_status(entry_error)) || entry_error) continue;
    const std::uint64_t size = it->file_size(entry_error);
    if (entry_error) continue;
    // The size is compared with the room left, so the sum stops at the maximum; a wrapped total
    // could look small and pass as within the budget.
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + size;
    const std::string name = it->path().filename().string();
    // The file is in the total by now, so files that may not go still use up budget.
    if (!names.contains(name) || (spared && name == *spared)) continue;
    const auto modified = it->last_write_time(entry_error);
    if (entry_error) continue;
    candidates.push_back({modified, size, it->path()});
  }
  if (total <= budget) return;
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });
  for (const auto& candidate : candidates) {
    // With a budget of 100 and a total of 120, deleting an oldest file of 30 leaves 90 and the
    // loop stops there.
    if (total <= budget) break;
    std::error_code removed;
    // A failed delete leaves the total as it was, so the next oldest file is tried; min keeps the
    // subtraction from going below zero.
    if (fs::remove(candidate.path, removed) && !removed) total -= std::min(total, candidate.size);
  }
}

}  // namespace kova::app::research
