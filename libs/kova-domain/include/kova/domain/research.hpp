// The research library's request records: a report to add or describe again, its tickers, a
// library search, a reading position and a report reference, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/domain/enums/research.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

struct ResearchTicker {
  std::string symbol;  // as given; the store trims and upper-cases it
  bool is_primary = false;

  bool operator==(const ResearchTicker&) const = default;
};

// A PDF to bring into the library with its description and the text the page extracted.
struct AddResearchInput {
  std::string file_path;  // the PDF on this computer; the store ignores it
  std::string title;
  std::string author_name;
  std::optional<std::string> author_org;
  ResearchKind kind = ResearchKind::Note;
  std::vector<std::string> sectors;
  std::string published_at;  // YYYY-MM-DD
  std::string summary;
  std::vector<ResearchTicker> tickers;
  std::string body;                         // the text extracted from the PDF
  std::vector<std::uint32_t> page_offsets;  // where each page starts in body
};

struct UpdateResearchInput {
  std::string report_id;
  std::string title;
  std::string author_name;
  std::optional<std::string> author_org;
  ResearchKind kind = ResearchKind::Note;
  std::vector<std::string> sectors;
  std::string published_at;
  std::string summary;
  std::vector<ResearchTicker> tickers;
};

struct ResearchQuery {
  std::string text;
  std::vector<std::string> tickers;  // a report must carry at least one of them
  std::vector<std::string> sectors;  // a report must carry every one of them
  std::vector<ResearchKind> kinds;   // a report must be of one of them
  std::optional<std::string> from;   // YYYY-MM-DD
  std::optional<std::string> to;
  bool primary_only = false;
};

struct ResearchReading {
  std::uint32_t page = 1;  // from 1
  double offset = 0.0;     // 0 to 1 within the page
  bool pinned = false;

  bool operator==(const ResearchReading&) const = default;
};

struct SetResearchReadingInput {
  std::string report_id;
  ResearchReading reading;
};

// The local id of one library report.
struct ResearchRef {
  std::string report_id;
};

const json::Record<ResearchTicker>& json_record(std::type_identity<ResearchTicker>);
const json::Record<AddResearchInput>& json_record(std::type_identity<AddResearchInput>);
const json::Record<UpdateResearchInput>& json_record(std::type_identity<UpdateResearchInput>);
const json::Record<ResearchQuery>& json_record(std::type_identity<ResearchQuery>);
const json::Record<ResearchReading>& json_record(std::type_identity<ResearchReading>);
const json::Record<SetResearchReadingInput>& json_record(std::type_identity<SetResearchReadingInput>);
const json::Record<ResearchRef>& json_record(std::type_identity<ResearchRef>);

}  // namespace kova::domain
