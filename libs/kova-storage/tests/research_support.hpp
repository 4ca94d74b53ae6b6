// Report inputs for the research library tests.
#pragma once

#include <string>
#include <vector>

#include "kova/storage/research.hpp"
#include "test_support.hpp"

namespace kova::storage::research::testing {

inline std::string digest(char fill) { return std::string(64, fill); }

inline AddResearchInput report_input(std::string title, std::string published_at = "2024-03-01") {
  AddResearchInput input;
  input.title = std::move(title);
  input.author_name = "Ann Analyst";
  input.kind = ResearchKind::Note;
  input.published_at = std::move(published_at);
  input.summary = "summary";
  input.body = "page one text";
  input.page_offsets = {0};
  return input;
}

// Adds a report and fails the test when the store refuses it.
inline std::string add(Store& store, const AddResearchInput& input, const std::string& sha,
                       const std::string& added_at = "2024-03-02T00:00:00+00:00") {
  auto id = add_report(store, input, sha, 1000, static_cast<std::uint32_t>(input.page_offsets.size()), added_at);
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().diagnostic());
  return id ? *id : std::string();
}

}  // namespace kova::storage::research::testing
