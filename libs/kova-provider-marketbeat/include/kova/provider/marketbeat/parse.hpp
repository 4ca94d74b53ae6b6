// Reading the earnings-report site's pages with plain substring markers (no HTML parser), the
// board and report page parsers, the call-media reply, and the line-delimited transcript.
// Nothing here fails: what cannot be read is left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/earnings_calls.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/marketbeat/client.hpp"

namespace kova::provider::marketbeat {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct ElementHit {
  std::string_view tag;    // "<" through ">"
  std::string_view inner;  // after ">" up to the next "<"
  std::string_view rest;   // after ">" to the end of the range
};

struct ClockTime {
  unsigned hour = 0;  // 0 to 23
  unsigned minute = 0;
  bool operator==(const ClockTime&) const = default;
};

std::optional<ElementHit> element_text(std::string_view range, std::string_view marker);
std::optional<std::string> attribute_value(std::string_view tag, std::string_view name);
std::optional<std::string> dd_text(std::string_view page, std::string_view label);
std::optional<std::string> dd_document_link(std::string_view page, std::string_view label,
                                            std::string_view media_host);
std::optional<std::string> script_string(std::string_view page, std::string_view name);
std::optional<std::string> absolute_url(std::string_view link, std::string_view origin);
std::string collapse_whitespace(std::string_view text);
std::optional<unsigned> month_number(std::string_view word);
std::optional<ClockTime> parse_clock_time(std::string_view text);
// Seconds; nothing past what the board can subtract from a date-time.
std::optional<std::int64_t> parse_relative_age(std::string_view text);
std::optional<Instant> eastern_time_on(std::string_view date, unsigned hour, unsigned minute);
// The date of a "YYYY-MM-DD-slug" text after "earnings/reports/".
std::optional<std::chrono::year_month_day> report_date(std::string_view slug);
std::optional<std::string> event_date_from_report_url(std::string_view url);

std::vector<domain::EarningsCallListing> parse_calls_board(std::string_view page, Instant now,
                                                           std::string_view origin);
domain::EarningsCallDetail parse_call_detail(std::string_view page, std::string report_url,
                                             std::string_view fallback_date, std::string_view media_host);
std::optional<ConferenceCallForm> conference_call_form(std::string_view page);
void apply_call_media(domain::EarningsCallDetail& detail, const kova::json::Value& reply,
                      std::string_view media_host);

domain::EarningsCallTranscript parse_transcript(std::string_view text, Instant fetched_at);
std::string section_label(std::string_view name);
std::string join_words(const std::vector<std::string>& words);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace kova::provider::marketbeat
