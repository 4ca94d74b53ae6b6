// What the research commands share: a store call's answer as the commands report it, and the
// library listing with the PDFs present marked.
#pragma once

#include <expected>
#include <filesystem>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/adapter.hpp"
#include "core/error_conversions.hpp"
#include "kova/storage/research.hpp"

namespace kova::app::research {

inline CommandError storage_unavailable() { return app_error_to_command_error(AppErrorKind::StorageUnavailable); }

// A store call's answer: an invalid report is refused with the library's sentence, every other
// store failure is StorageUnavailable.
template <class T>
commands::Result<T> from_store(commands::Result<std::expected<T, storage::StorageError>> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!*outcome) return std::unexpected(research_storage_error_to_command_error(std::move(outcome->error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**outcome);
  }
}

// The same, for reads whose failure is always StorageUnavailable.
template <class T>
commands::Result<T> read_from_store(commands::Result<std::expected<T, storage::StorageError>> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!*outcome) return std::unexpected(storage_unavailable());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**outcome);
  }
}

// Every report of the library; with a folder, `cached` is set where it holds the report's PDF.
async::Task<commands::Result<std::vector<storage::research::ResearchReportRow>>> listed_reports(
    commands::Context& ctx, const std::filesystem::path* folder);

}  // namespace kova::app::research
