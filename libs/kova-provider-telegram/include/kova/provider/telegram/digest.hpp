// The twice-daily market news digest of the digest channel: a post read into an edition, and the
// publication schedule the digest archive works with.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "kova/domain/news.hpp"

namespace kova::provider::telegram::digest {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The digest channel's public handle; the digest search pages through it.
inline constexpr std::string_view DIGEST_CHANNEL = "marketnewsdigest";
inline constexpr std::int64_t MORNING_EDITION_SECS = 39'600;  // 11:00:00 UTC
inline constexpr std::int64_t EVENING_EDITION_SECS = 73'800;  // 20:30:00 UTC
inline constexpr std::int64_t EVENING_FROM_SECS = 43'200;     // 12:00:00 US Eastern

// True when the first line, lower-cased, holds "market news digest".
bool is_digest_message(std::string_view text);
// The edition of a digest post, or none when the text is no digest or no section has a bullet.
std::optional<kova::domain::MarketDigestEdition> build_edition(std::int64_t message_id, UtcTime posted_at,
                                                               std::string_view text);
// The next scheduled edition at or after `t` (an edition exactly at `t` is already past).
std::pair<kova::domain::MarketDigestSession, std::chrono::sys_seconds> edition_of(UtcTime t);
// The scheduled instant of an edition: 11:00:00 or 20:30:00 UTC of the date.
std::chrono::sys_seconds edition_time(std::chrono::year_month_day date, kova::domain::MarketDigestSession session);
// The US Eastern calendar date of an instant.
std::chrono::year_month_day to_eastern_time(UtcTime t);

}  // namespace kova::provider::telegram::digest
