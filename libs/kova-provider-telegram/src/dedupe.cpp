// Near-duplicate removal. Headlines become sets of token ids; a kept item's ids go into an
// inverted index, so an item is compared only with the kept items that share a token with it
// (an item sharing none cannot be a near duplicate), counted in one pass over its postings.
#include "kova/provider/telegram/dedupe.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "kova/async/clock.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"
#include "unicode.hpp"

namespace kova::provider::telegram::dedupe {
namespace {

// Turns each headline into a set of stemmed tokens and drops an item whose set lies too close to
// that of an item already kept. Items are visited oldest first, so the earliest telling of a story
// survives, while the result comes back newest first. Ids of dropped items go into DedupeMemory
// and are dropped at once on later calls, until their entries age out or are pushed out by number.
// The token index lives for one call only, so headlines are compared only within one batch.
// normalize_headline must run before headline_tokens, because the stop words and the possessive
// ending are matched in upper case.
constexpr std::array<std::string_view, 22> stop_words{"A",  "AN",  "AND", "ARE",  "AS",   "AT",   "BE",   "BY",
                                                      "FOR", "HAS", "HAVE", "IN",  "IS",   "ITS",  "OF",   "ON",
                                                      "SAID", "SAYS", "THE", "TO",  "WILL", "WITH"};

bool is_word_char(detail::LetterOrDigit& letter_or_digit, char32_t c) { return c == U'_' || letter_or_digit(c); }
bool is_token_char(detail::LetterOrDigit& letter_or_digit, char32_t c) {
  return c == U'\'' || letter_or_digit(c);
}

std::string_view trim_start_ws(std::string_view text) { return text::trim_start(text); }

bool is_dash(char32_t c) { return c == U'-' || c == U'\u2013' || c == U'\u2014'; }

// Takes the text behind a dash for a source name: it must start with A-Z, hold only upper-case
// ASCII letters, digits, spaces and . , & ' and have at most five words. "REUTERS" passes; "UP 5%"
// fails on the percent sign. Only spaces part words, so "A.B" counts as one.
bool acceptable_attribution(std::string_view tail) {
  if (tail.empty() || tail.front() < 'A' || tail.front() > 'Z') return false;
  std::size_t words = 0;
  bool in_word = false;
  for (char c : tail) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' || c == ',' ||
                         c == '&' || c == '\'';
    if (!allowed) return false;
    if (c == ' ') {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words <= 5;
}

// Character starts of the text, for scanning it from the end.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    starts.push_back(pos);
    text::next_char(text, pos);
  }
  return starts;
}

// Scans from the end for a dash that follows white space: "OIL RISES - REUTERS" becomes "OIL
// RISES". A dash is not allowed inside the tail, so only the last dash of the text can match; "OIL
// FALLS - US-CHINA TALKS" stays whole.
std::string_view cut_attribution(std::string_view text) {
  const std::vector<std::size_t> starts = char_starts(text);
  for (std::size_t i = starts.size(); i-- > 1;) {
    std::size_t pos = starts[i];
    if (!is_dash(text::next_char(text, pos))) continue;
    std::size_t prev = starts[i - 1];
    if (!text::is_white_space(text::next_char(text, prev))) continue;
    if (acceptable_attribution(text::trim(text.substr(pos)))) return text::trim_end(text.substr(0, starts[i]));
  }
  return text;
}

struct Signature {
  std::vector<std::uint32_t> tokens;  // distinct token ids
  std::int64_t secs = 0;
};

// Both sizes must be above zero, as they are divisors. With 4 shared tokens out of 5 and 8, the
// union is 9, the Jaccard score 4/9 and the overlap 4/5, so a short headline mostly contained in a
// long one can match by overlap alone.
bool near_duplicate(std::size_t shared, std::size_t a, std::size_t b) {
  const auto inter = static_cast<double>(shared);
  const auto uni = static_cast<double>(a + b - shared);
  if (inter / uni >= JACCARD_THRESHOLD) return true;
  return inter / static_cast<double>(std::min(a, b)) >= OVERLAP_THRESHOLD;
}

// The set and the queue must hold the same ids, so both change together. An id already known keeps
// its first time and place, which leaves the queue in order of dropping with the oldest entry in
// front.
void remember(DedupeMemory& memory, const std::string& id, async::Instant now) {
  if (memory.dropped_ids.insert(id).second) memory.dropped_queue.emplace_back(id, now);
  while (memory.dropped_queue.size() > MAX_REMEMBERED) {
    memory.dropped_ids.erase(memory.dropped_queue.front().first);
    memory.dropped_queue.pop_front();
  }
}

}  // namespace

DedupeMemory empty_memory() { return {}; }

// Strips leading hashtags, each with an optional "|" behind it, then the source name: "#OIL #GAS |
// Crude rises - Reuters" gives "CRUDE RISES".
std::string normalize_headline(std::string_view headline) {
  const std::string upper = detail::to_upper(headline);
  std::string_view text = trim_start_ws(upper);
  detail::LetterOrDigit letter_or_digit;
  while (text.starts_with('#')) {
    std::size_t pos = 1;
    std::size_t tag_end = 1;
    while (pos < text.size()) {
      std::size_t next = pos;
      if (!is_word_char(letter_or_digit, text::next_char(text, next))) break;
      pos = next;
      tag_end = next;
    }
    // A "#" with no word character behind it is not a tag; it and the rest of the text stay.
    if (tag_end == 1) break;
    std::string_view rest = trim_start_ws(text.substr(tag_end));
    if (rest.starts_with('|')) rest = trim_start_ws(rest.substr(1));
    text = rest;
  }
  if (text.empty()) return {};
  return std::string(cut_attribution(text));
}

// The two cuts run in turn: "SALES'S" becomes "SALES", then "SALE". The length test keeps "GAS"
// whole and the "SS" test keeps "GLASS".
std::string stem_token(std::string_view token) {
  if (token.size() >= 2 && token.ends_with("'S")) token.remove_suffix(2);
  if (token.size() >= 4 && token.ends_with('S') && !token.ends_with("SS")) token.remove_suffix(1);
  return std::string(token);
}

std::vector<std::string> headline_tokens(std::string_view normalized) {
  std::vector<std::string> tokens;
  detail::LetterOrDigit letter_or_digit;
  std::size_t pos = 0;
  while (pos < normalized.size()) {
    std::size_t start = pos;
    std::size_t end = pos;
    while (end < normalized.size()) {
      std::size_t next = end;
      if (!is_token_char(letter_or_digit, text::next_char(normalized, next))) break;
      end = next;
    }
    if (end == start) {
      // Steps over one whole character, not one byte, so the next token cannot start inside a
      // multi-byte character.
      text::next_char(normalized, pos);
      continue;
    }
    pos = end;
    const std::string_view piece = normalized.substr(start, end - start);
    // Compared before stemming: "SAYS" would turn into "SAY" and slip past the list.
    if (std::find(stop_words.begin(), stop_words.end(), piece) != stop_words.end()) continue;
    std::string stem = stem_token(piece);
    // Tokens must be distinct, since near_duplicate takes the list's length as the size of a set.
    if (std::find(tokens.begin(), tokens.end(), stem) == tokens.end()) tokens.push_back(std::move(stem));
  }
  return tokens;
}

// An unreadable time becomes 0, which drop_near_duplicates treats as unknown: such an item is
// compared whatever the other item's time is.
std::int64_t published_secs(std::string_view published_at) {
  const auto parsed = timetext::parse_rfc3339(published_at);
  if (!parsed) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(parsed->time_since_epoch()).count();
}

std::vector<domain::NewsItem> drop_near_duplicates(DedupeMemory& memory, std::vector<domain::NewsItem> items) {
  return drop_near_duplicates(memory, std::move(items), async::now());
}

std::vector<domain::NewsItem> drop_near_duplicates(DedupeMemory& memory, std::vector<domain::NewsItem> items,
                                                   async::Instant now) {
  // Stops at the first entry still young enough, which relies on the queue being in time order.
  while (!memory.dropped_queue.empty()) {
    const auto age = now - memory.dropped_queue.front().second;
    if (age < std::chrono::seconds(FORGET_AFTER_SECS)) break;
    memory.dropped_ids.erase(memory.dropped_queue.front().first);
    memory.dropped_queue.pop_front();
  }

  struct Visit {
    std::int64_t secs;
    std::size_t index;
  };
  std::vector<Visit> order;
  order.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) order.push_back({published_secs(items[i].published_at), i});
  // Stable, so of two near duplicates with equal times the one that came first in the input is
  // kept.
  std::stable_sort(order.begin(), order.end(), [](const Visit& a, const Visit& b) { return a.secs < b.secs; });

  std::unordered_map<std::string, std::uint32_t> token_ids;
  std::vector<Signature> kept_signatures;
  std::vector<std::vector<std::uint32_t>> postings;  // token id -> kept signatures holding it
  std::vector<std::uint32_t> shared_counts;          // per kept signature, during one item
  std::vector<std::uint32_t> touched;
  std::vector<std::size_t> kept;

  for (const Visit& visit : order) {
    const domain::NewsItem& item = items[visit.index];
    // A remembered id is skipped without renewing its entry, so it is forgotten a fixed time after
    // it was first dropped.
    if (!memory.dropped_ids.empty() && memory.dropped_ids.contains(item.id)) continue;
    Signature signature{{}, visit.secs};
    for (std::string& token : headline_tokens(normalize_headline(item.headline))) {
      // The next id is the map's size before the insertion, so ids run 0, 1, 2 and index postings
      // directly; postings must grow with each new token.
      const auto [it, added] = token_ids.try_emplace(std::move(token), static_cast<std::uint32_t>(token_ids.size()));
      if (added) postings.emplace_back();
      signature.tokens.push_back(it->second);
    }

    bool duplicate = false;
    // A headline with too few tokens is never judged a duplicate, yet it is kept and indexed; the
    // size test on the other item below stops later ones from matching it.
    if (signature.tokens.size() >= MIN_TOKENS && !kept_signatures.empty()) {
      for (std::uint32_t token : signature.tokens) {
        for (std::uint32_t k : postings[token]) {
          // Only the step from 0 to 1 records the signature, so touched lists each one once.
          if (shared_counts[k]++ == 0) touched.push_back(k);
        }
      }
      for (std::uint32_t k : touched) {
        const Signature& other = kept_signatures[k];
        const bool in_window = signature.secs == 0 || other.secs == 0 ||
                               (signature.secs > other.secs ? signature.secs - other.secs : other.secs - signature.secs) <=
                                   COMPARE_WINDOW_SECS;
        // After a match the loop still runs on, because each touched counter must return to 0
        // before the next item is counted.
        if (!duplicate && in_window && other.tokens.size() >= MIN_TOKENS &&
            near_duplicate(shared_counts[k], signature.tokens.size(), other.tokens.size()))
          duplicate = true;
        shared_counts[k] = 0;
      }
      touched.clear();
    }
    if (duplicate) {
      remember(memory, item.id, now);
      continue;
    }
    const auto index = static_cast<std::uint32_t>(kept_signatures.size());
    // Only kept items enter the index, so an item is never dropped for resembling one that was
    // itself dropped.
    for (std::uint32_t token : signature.tokens) postings[token].push_back(index);
    kept_signatures.push_back(std::move(signature));
    shared_counts.push_back(0);
    kept.push_back(visit.index);
  }

  std::vector<domain::NewsItem> result;
  result.reserve(kept.size());
  for (std::size_t index : kept) result.push_back(std::move(items[index]));
  // Compares the time as text, which is time order for strings of one format and offset; empty
  // times go last.
  std::stable_sort(result.begin(), result.end(),
                   [](const domain::NewsItem& a, const domain::NewsItem& b) { return a.published_at > b.published_at; });
  return result;
}

}  // namespace kova::provider::telegram::dedupe
