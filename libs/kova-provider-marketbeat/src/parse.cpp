// Page reading rules, the board and report page parsers, and the call-media reply.
#include "kova/provider/marketbeat/parse.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "kova/domain/web_address.hpp"
#include "kova/provider/eastern.hpp"
#include "kova/provider/html.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::marketbeat {

namespace {

// Turns the site's HTML and the call-media reply into listings, call details and a request form by
// finding fixed markers and cutting out the text between them. Small readers return nullopt when a
// marker or value is missing, and the page parsers build on them: a board card without a required
// part is dropped, while optional fields stay unset. A detail page supplies both the call detail
// and the form for the media request, and apply_call_media later writes that request's reply onto
// the same detail. The pieces in an ElementHit are views into the page, so the page must outlive
// them.
constexpr std::string_view kReportsPath = "/earnings/reports/";
constexpr std::string_view kCardMarker = "earnings-card";
constexpr std::string_view kReportLinkMarker = R"(href="/earnings/reports/)";
// An age beyond a century cannot be a call's; leaving it out keeps now - age representable.
constexpr std::int64_t kMaxAgeSeconds = std::int64_t{100} * 366 * 24 * 3600;

constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march",     "april",   "may",      "june",
                                                      "july",    "august",   "september", "october", "november", "december"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An unsigned decimal with an optional leading "+", the whole text.
template <class I>
std::optional<I> read_number(std::string_view t, bool allow_plus) {
  // std::from_chars does not accept a leading plus, so it is taken off first.
  if (allow_plus && !t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return is_digit(c) || c == '-'; })) return std::nullopt;
  I value{};
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Overflow and leftover characters both give nullopt: "1-2" stops after the 1 and is rejected
  // because the end was not reached.
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return value;
}

std::string decoded_trimmed(std::string_view text) {
  return std::string(kova::text::trim(kova::provider::html::decode_entities(text)));
}

std::string format_date(std::chrono::year_month_day date) {
  char out[24];
  // Years are padded to four digits, so 7 March 2025 becomes "2025-03-07". Even a five-digit
  // negative year fits the buffer.
  const int n = std::snprintf(out, sizeof out, "%04d-%02u-%02u", int(date.year()), unsigned(date.month()),
                              unsigned(date.day()));
  return std::string(out, static_cast<std::size_t>(n));
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = kova::text::next_char(text, pos);
    if (kova::text::is_white_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      current.clear();
    } else {
      current.append(text.substr(start, pos - start));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace

// Finds the tag holding the marker, which may be the start of a tag or text inside one. For the
// marker class="h4 and the text <div class="h4 x">AB<small>, tag is the whole div tag, inner is AB
// and rest is AB<small>. With no further "<", inner runs to the end of the range.
std::optional<ElementHit> element_text(std::string_view range, std::string_view marker) {
  const auto at = range.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t open = at;
  if (!marker.starts_with('<')) {
    if (at == 0) return std::nullopt;
    // An attribute marker sits inside its tag, so the search goes back to the nearest "<" to find
    // where the tag opens.
    open = range.rfind('<', at - 1);
    if (open == std::string_view::npos) return std::nullopt;
  }
  const auto close = range.find('>', at);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view rest = range.substr(close + 1);
  const auto next = rest.find('<');
  return ElementHit{range.substr(open, close + 1 - open), rest.substr(0, next), rest};
}

std::optional<std::string> attribute_value(std::string_view tag, std::string_view name) {
  // Matches only a double-quoted value with no space around the equals sign. The tag need not
  // start at "<"; the board parser passes a piece that begins at the attribute itself.
  const std::string needle = std::string(name) + "=\"";
  const auto at = tag.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + needle.size();
  const auto end = tag.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return kova::provider::html::decode_entities(tag.substr(start, end - start));
}

// The label must fill its dt element exactly, and the value is taken from the next dd after it. An
// empty dd gives an empty string, not nullopt, so callers that care check for both.
std::optional<std::string> dd_text(std::string_view page, std::string_view label) {
  const std::string dt = "<dt>" + std::string(label) + "</dt>";
  const auto at = page.find(dt);
  if (at == std::string_view::npos) return std::nullopt;
  const auto dd = page.find("<dd", at + dt.size());
  if (dd == std::string_view::npos) return std::nullopt;
  const auto end = page.find("</dd>", dd);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view element = page.substr(dd, end - dd);
  const auto gt = element.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  // Tags are stripped before entities are decoded. The other way round, an encoded "&lt;" in the
  // text would turn into a bracket and could be stripped as markup.
  const std::string stripped = kova::provider::html::strip_tags(element.substr(gt + 1));
  return collapse_whitespace(kova::provider::html::decode_entities(stripped));
}

std::optional<std::string> dd_document_link(std::string_view page, std::string_view label,
                                            std::string_view media_host) {
  // An empty label would match at each position of the page.
  if (label.empty()) return std::nullopt;
  // The label can appear in several places, so each occurrence is tried until one belongs to a
  // link that passes the checks below; the first such link wins.
  for (auto occ = page.find(label); occ != std::string_view::npos; occ = page.find(label, occ + 1)) {
    if (occ == 0) continue;
    const auto a = page.rfind("<a ", occ - 1);
    if (a == std::string_view::npos) continue;
    // A closing tag between the nearest "<a " and the label means that link ended earlier and the
    // label is outside it.
    if (page.substr(a, occ - a).find("</a>") != std::string_view::npos) continue;
    const auto gt = page.find('>', a);
    if (gt == std::string_view::npos) continue;
    const auto href = attribute_value(page.substr(a, gt + 1 - a), "href");
    if (!href) continue;
    auto url = media_file_url(*href, media_host);
    if (!url) continue;
    // The extension is looked for anywhere in the address, so one followed by a query string still
    // counts, in either letter case.
    if (kova::text::to_ascii_lower(*url).find(".pdf") != std::string::npos) return url;
  }
  return std::nullopt;
}

std::optional<std::string> script_string(std::string_view page, std::string_view name) {
  // The spacing has to match exactly: one space after var and one on either side of the equals
  // sign. The value runs to the next double quote and is trimmed.
  const std::string needle = "var " + std::string(name) + " = \"";
  const auto at = page.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + needle.size();
  const auto end = page.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(kova::text::trim(page.substr(start, end - start)));
}

std::optional<std::string> absolute_url(std::string_view link, std::string_view origin) {
  const std::string_view t = kova::text::trim(link);
  if (t.empty()) return std::nullopt;
  if (t.starts_with("https://")) return domain::web_address(domain::written_as_url(t));
  // This test must come before the single-slash one, because a link starting with two slashes also
  // starts with one and would wrongly get the origin put in front. It names its own host and lacks
  // just the scheme.
  if (t.starts_with("//")) return domain::web_address(domain::written_as_url("https:" + std::string(t)));
  if (t.starts_with('/')) return domain::web_address(domain::written_as_url(std::string(origin) + std::string(t)));
  // Other forms, such as a relative link without a leading slash, are not resolved.
  return std::nullopt;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (const auto& word : split_whitespace(text)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

std::optional<unsigned> month_number(std::string_view word) {
  const std::string w = kova::text::to_ascii_lower(kova::text::trim(word));
  // Three letters are enough to tell the months apart, while "ma" could be March or May. Longer
  // prefixes work too: "sept" gives 9, and a word that runs on past the name gives nullopt.
  if (w.size() < 3) return std::nullopt;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i].starts_with(w)) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

// Reads a 12-hour time whose digits end right at the AM or PM marker; text after the marker is
// ignored. "4:30pm ET" gives 16:30 and "5PM" gives 17:00.
std::optional<ClockTime> parse_clock_time(std::string_view text) {
  const std::string upper = kova::text::to_ascii_upper(text);
  bool pm = false;
  auto marker = upper.find("AM");
  if (marker == std::string::npos) {
    marker = upper.find("PM");
    pm = true;
  }
  if (marker == std::string::npos) return std::nullopt;
  std::size_t start = marker;
  while (start > 0 && (is_digit(upper[start - 1]) || upper[start - 1] == ':')) --start;
  const std::string_view run = std::string_view(upper).substr(start, marker - start);
  const auto colon = run.find(':');
  const auto hour = read_number<unsigned>(run.substr(0, colon), false);
  if (!hour) return std::nullopt;
  unsigned minute = 0;
  if (colon != std::string_view::npos) {
    std::string_view piece = run.substr(colon + 1);
    // Seconds are dropped: in "9:05:30AM" the piece is cut to "05". A missing or unreadable minute
    // counts as 0.
    piece = piece.substr(0, piece.find(':'));
    minute = read_number<unsigned>(piece, false).value_or(0);
  }
  if (*hour < 1 || *hour > 12 || minute > 59) return std::nullopt;
  // Twelve is the first hour of each half, so it becomes 0 before the PM shift: 12AM gives 0 and
  // 12PM gives 12.
  unsigned h24 = *hour == 12 ? 0 : *hour;
  if (pm) h24 += 12;
  return ClockTime{h24, minute};
}

// Adds up the hours and minutes written before "ago". "2h 15m ago" gives 2 * 3600 + 15 * 60 = 8100
// seconds.
std::optional<std::int64_t> parse_relative_age(std::string_view text) {
  const std::string lower = kova::text::to_ascii_lower(text);
  const auto ago = lower.find("ago");
  if (ago == std::string::npos) return std::nullopt;
  std::optional<std::int64_t> hours, minutes;
  std::string digits;
  const auto value = [](const std::string& d) { return read_number<std::int64_t>(d, false).value_or(0); };
  for (char c : std::string_view(lower).substr(0, ago)) {
    if (is_digit(c)) {
      digits.push_back(c);
      continue;
    }
    if (c == 'h' && !digits.empty()) hours = value(digits);
    if (c == 'm' && !digits.empty()) minutes = value(digits);
    // Any other character ends the number, so digits count only when the h or m follows them
    // directly. It also keeps later letters of a word like "min" from using the same digits again.
    digits.clear();
  }
  if (!hours && !minutes) return std::nullopt;
  // The sum is done in 128 bits because an hour count that fits in 64 bits can overflow once
  // multiplied by 3600. The limit check then runs on the true total.
  const __int128 total = static_cast<__int128>(hours.value_or(0)) * 3600 + static_cast<__int128>(minutes.value_or(0)) * 60;
  if (total > kMaxAgeSeconds) return std::nullopt;
  return static_cast<std::int64_t>(total);
}

std::optional<Instant> eastern_time_on(std::string_view date, unsigned hour, unsigned minute) {
  const auto day = kova::timetext::parse_date(date);
  if (!day) return std::nullopt;
  return kova::provider::eastern::eastern_to_utc(*day, hour, minute);
}

std::optional<std::chrono::year_month_day> report_date(std::string_view slug) {
  std::array<std::string_view, 3> pieces{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dash = slug.find('-', at);
    if (dash == std::string_view::npos) {
      // Year and month must each be followed by a dash, but the day may end the text, so
      // "2025-02-06" is read as well as "2025-02-06-acme".
      if (i < 2) return std::nullopt;
      pieces[i] = slug.substr(at);
    } else {
      pieces[i] = slug.substr(at, dash - at);
      at = dash + 1;
    }
  }
  const auto y = read_number<std::int32_t>(pieces[0], true);
  const auto m = read_number<unsigned>(pieces[1], true);
  const auto d = read_number<unsigned>(pieces[2], true);
  // The ranges are checked before the chrono types are built, since those store small integers and
  // could wrap a large number into a valid-looking one: 257 held in eight bits is month 1. Zero
  // values and days such as 30 February are left to ok().
  if (!y || !m || !d || *y < -32767 || *y > 32767 || *m > 12 || *d > 31) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*y}, std::chrono::month{*m}, std::chrono::day{*d}};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::optional<std::string> event_date_from_report_url(std::string_view url) {
  const auto at = url.find(kReportsPath);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(at + kReportsPath.size());
  // If the path marker occurs again, the slug ends there, so the date comes from the first one.
  rest = rest.substr(0, rest.find(kReportsPath));
  const auto date = report_date(rest);
  if (!date) return std::nullopt;
  return format_date(*date);
}

// Walks the page card by card, in page order. A listing needs a readable report link and date, a
// ticker and a status badge; without one of them the card is skipped and the walk goes on.
std::vector<domain::EarningsCallListing> parse_calls_board(std::string_view page, Instant now,
                                                           std::string_view origin) {
  std::vector<domain::EarningsCallListing> calls;
  std::size_t scan = 0;
  for (;;) {
    const auto card = page.find(kCardMarker, scan);
    if (card == std::string_view::npos) return calls;
    const auto card_start = card + kCardMarker.size();
    const auto link = page.find(kReportLinkMarker, card_start);
    if (link == std::string_view::npos) return calls;
    const auto next_card = page.find(kCardMarker, card_start);
    // Another card begins before the link, so the link is not this card's. Scanning restarts at
    // the later card; otherwise its link would be paired with this card's text.
    if (next_card != std::string_view::npos && next_card < link) {
      scan = card_start;
      continue;
    }
    const std::string_view head = page.substr(card_start, link - card_start);
    // The scan moves past the link before any check can skip the card, so each round makes
    // progress and the loop ends.
    scan = link + kReportLinkMarker.size();

    const auto gt = page.find('>', link);
    if (gt == std::string_view::npos) continue;
    const auto href = attribute_value(page.substr(link, gt + 1 - link), "href");
    if (!href) continue;
    auto report_url = absolute_url(*href, origin);
    if (!report_url) continue;
    std::string_view path = *href;
    while (path.starts_with('/')) path.remove_prefix(1);
    if (!path.starts_with("earnings/reports/")) continue;
    const auto date = report_date(path.substr(std::string_view("earnings/reports/").size()));
    if (!date) continue;

    const auto h4 = element_text(head, R"(class="h4)");
    if (!h4) continue;
    std::string ticker = decoded_trimmed(h4->inner);
    if (ticker.empty()) continue;
    const auto badge = element_text(head, R"(class="stock-badge)");
    if (!badge) continue;

    domain::EarningsCallListing entry;
    // The exchange is searched for after the h4 tag opens, since it sits in a small element
    // following the ticker text that h4->inner stopped at.
    if (const auto small = element_text(h4->rest, "<small")) {
      std::string exchange = decoded_trimmed(small->inner);
      if (!exchange.empty()) entry.exchange = std::move(exchange);
    }
    if (const auto h5 = element_text(head, R"(class="h5)")) entry.company = decoded_trimmed(h5->inner);
    // The ticker stands in for a missing company name. This has to happen before the ticker is
    // moved into the entry on the next line.
    if (entry.company.empty()) entry.company = ticker;
    entry.ticker = std::move(ticker);
    entry.event_date = format_date(*date);
    entry.phase = domain::earnings_call_phase(badge->tag);
    entry.status_label = collapse_whitespace(kova::provider::html::decode_entities(badge->inner));
    // An upcoming call's label holds a clock time, which is combined with the date from the report
    // link. In the other phases the label holds an age, which is counted back from now. A label
    // that cannot be read leaves starts_at unset.
    if (entry.phase == domain::EarningsCallPhase::Upcoming) {
      if (const auto clock = parse_clock_time(entry.status_label)) {
        entry.starts_at = eastern_time_on(entry.event_date, clock->hour, clock->minute);
      }
    } else if (const auto age = parse_relative_age(entry.status_label)) {
      entry.starts_at = now - std::chrono::seconds(*age);
    }
    if (const auto img = element_text(head, "<img")) {
      if (const auto src = attribute_value(img->tag, "src")) entry.logo_url = absolute_url(*src, origin);
    }
    entry.report_url = std::move(*report_url);
    calls.push_back(std::move(entry));
  }
}

domain::EarningsCallDetail parse_call_detail(std::string_view page, std::string report_url,
                                             std::string_view fallback_date, std::string_view media_host) {
  domain::EarningsCallDetail detail;
  detail.report_url = std::move(report_url);
  if (auto quarter = dd_text(page, "Quarter"); quarter && !quarter->empty()) detail.fiscal_period = std::move(*quarter);

  std::optional<std::chrono::year_month_day> date;
  if (auto value = dd_text(page, "Conference Call Date")) {
    // Commas become spaces so that "February 6, 2025" splits into the three words February, 6 and
    // 2025, even if no space follows the comma.
    std::replace(value->begin(), value->end(), ',', ' ');
    const auto words = split_whitespace(*value);
    for (std::size_t i = 0; i < words.size(); ++i) {
      const auto month = month_number(words[i]);
      if (!month) continue;
      if (i + 2 < words.size()) {
        const auto day = read_number<unsigned>(words[i + 1], true);
        const auto year = read_number<std::int32_t>(words[i + 2], true);
        if (day && year && *day <= 31 && *year >= -32767 && *year <= 32767) {
          const std::chrono::year_month_day d{std::chrono::year{*year}, std::chrono::month{*month},
                                              std::chrono::day{*day}};
          if (d.ok()) date = d;
        }
      }
      // The first word that reads as a month settles it, whether or not a valid date follows.
      // Earlier words such as a weekday are passed over.
      break;
    }
  }
  if (!date) {
    // The caller's date is used only when the page gave no valid one.
    if (const auto fallback = kova::timetext::parse_date(fallback_date)) date = *fallback;
  }
  const auto time = dd_text(page, "Conference Call Time");
  const auto clock = time ? parse_clock_time(*time) : std::nullopt;
  // Both parts are needed; a date without a time leaves starts_at unset rather than set to
  // midnight.
  if (date && clock) detail.starts_at = kova::provider::eastern::eastern_to_utc(*date, clock->hour, clock->minute);
  detail.deck_url = dd_document_link(page, "Slide Deck", media_host);
  detail.press_release_url = dd_document_link(page, "Press Release", media_host);
  return detail;
}

std::optional<ConferenceCallForm> conference_call_form(std::string_view page) {
  const auto token = script_string(page, "ScrpRestrict");
  const auto prefix = script_string(page, "ScrpPrefix");
  const auto symbol = script_string(page, "ScrpSymbol");
  // The first three values must be present and non-empty or there is no form to send. The fourth
  // is optional and goes out as an empty string when absent.
  if (!token || token->empty() || !prefix || prefix->empty() || !symbol || symbol->empty()) return std::nullopt;
  return ConferenceCallForm{{"token", *token},
                            {"prefix", *prefix},
                            {"symbol", *symbol},
                            {"conferenceCall", script_string(page, "ScrpConferenceCall").value_or("")}};
}

// Overwrites audio_url, transcript_url and audio on each call, so nothing from an earlier reply
// remains; the other fields are untouched. A reply that is not an object leaves both links empty
// and marks the audio Unavailable.
void apply_call_media(domain::EarningsCallDetail& detail, const kova::json::Value& reply,
                      std::string_view media_host) {
  const auto string_member = [&](std::string_view key) -> const std::string* {
    if (!reply.is_object()) return nullptr;
    const auto* v = reply.find(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
  };
  const auto* audio = string_member("audioUrl");
  detail.audio_url = audio ? media_file_url(*audio, media_host) : std::nullopt;
  bool upcoming = false;
  if (reply.is_object()) {
    if (const auto* v = reply.find("isUpcoming"); v && v->is_bool()) upcoming = v->as_bool();
  }
  detail.transcript_url = std::nullopt;
  if (const auto* transcript = string_member("transcriptUrl")) {
    auto url = media_file_url(*transcript, media_host);
    // A link on the media host without this extension is dropped, since parse_transcript reads one
    // JSON value per line.
    if (url && kova::text::to_ascii_lower(*url).find(".jsonl") != std::string::npos) detail.transcript_url = std::move(url);
  }
  // An accepted audio link outranks isUpcoming, which matters only when there is none. An .m3u8
  // address is an HLS playlist and counts as Live; other audio counts as Replay.
  if (detail.audio_url) {
    detail.audio = kova::text::to_ascii_lower(*detail.audio_url).find(".m3u8") != std::string::npos
                       ? domain::EarningsCallAudio::Live
                       : domain::EarningsCallAudio::Replay;
  } else {
    detail.audio = upcoming ? domain::EarningsCallAudio::Upcoming : domain::EarningsCallAudio::Unavailable;
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const char32_t c = kova::text::next_char(bytes, pos);
    // A genuine U+FFFD takes three bytes in UTF-8, so this result after a one-byte step means a
    // bad byte. Such a byte grows to three, so the output can exceed the reserved size.
    if (c == U'\uFFFD' && pos - start == 1) {
      kova::text::append_utf8(out, c);
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace kova::provider::marketbeat
