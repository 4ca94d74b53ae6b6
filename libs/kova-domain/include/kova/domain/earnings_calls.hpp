// Earnings calls as the UI receives them: the board of live, upcoming and ended calls, one
// call's detail with its links, and a transcript as paragraphs; and the requests that name a
// call's pages and files. Every member is always written (absent values as null).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/domain/enums/calendars.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {

// Carries earnings calls to the UI as plain value types, each paired with a json_record overload
// that maps its members to camelCase JSON keys. Data narrows step by step: a board holds listings,
// a listing's report_url names one call's detail, and the detail's transcript_url names the
// transcript. The request types carry those links back as command arguments. The JSON code reaches
// a record by overload on std::type_identity, so each overload stays in the namespace of its type.
// The records are built once and shared; the values themselves hold no shared state.
struct EarningsCallListing {
  std::string ticker;
  std::optional<std::string> exchange;
  std::string company;
  std::optional<std::string> logo_url;
  std::string event_date;  // "YYYY-MM-DD"
  EarningsCallPhase phase = EarningsCallPhase::Upcoming;
  std::optional<kova::timetext::Instant> starts_at;
  std::string status_label;
  std::string report_url;
  bool operator==(const EarningsCallListing&) const = default;
};

// Equality covers fetched_at and the order of calls, so two fetches with identical listings still
// compare unequal when their times differ.
struct EarningsCallsBoard {
  std::vector<EarningsCallListing> calls;
  kova::timetext::Instant fetched_at{};
  bool operator==(const EarningsCallsBoard&) const = default;
};

// The links are independent optionals: an absent one becomes null, which differs from an empty
// string. The type does not tie audio to audio_url, so code that fills one must keep the other in
// step.
struct EarningsCallDetail {
  std::string report_url;
  std::optional<std::string> fiscal_period;
  std::optional<kova::timetext::Instant> starts_at;
  EarningsCallAudio audio = EarningsCallAudio::Unavailable;
  std::optional<std::string> audio_url;
  std::optional<std::string> deck_url;
  std::optional<std::string> press_release_url;
  std::optional<std::string> transcript_url;
  bool operator==(const EarningsCallDetail&) const = default;
};

struct TranscriptParagraph {
  std::string id;  // "p-<index>"
  std::optional<std::string> speaker_id;
  std::optional<std::string> section;
  // A start of 0.0 is a real position at the beginning and is written as a number; only an empty
  // optional becomes null. Test has_value(), not the number, before using it.
  std::optional<double> start_seconds;
  std::optional<double> end_seconds;
  std::string text;
  bool operator==(const TranscriptParagraph&) const = default;
};

struct EarningsCallTranscript {
  std::vector<TranscriptParagraph> paragraphs;
  kova::timetext::Instant fetched_at{};
  bool operator==(const EarningsCallTranscript&) const = default;
};

// The phase of a board entry from its status badge's opening tag: "badge-live" gives Live,
// else "badge-ended" Ended, else Upcoming (plain, case-sensitive tests).
EarningsCallPhase earnings_call_phase(std::string_view badge_tag) noexcept;

// Command arguments ("request").
struct EarningsCalendarRequest {
  std::string week_start;  // any day of the week, read unchanged
};
struct EarningsCallDetailRequest {
  std::string report_url;
};
// Takes the transcript_url of an EarningsCallDetail, which is optional there, so a request can
// only be formed when the detail has one.
struct EarningsCallTranscriptRequest {
  std::string transcript_url;
};
// The key is documentUrl, whereas the detail carries its deck link as deckUrl, so the caller has
// to rename it.
struct EarningsCallDeckRequest {
  std::string document_url;
};

// Each entry binds a member pointer to its key. Renaming a member without updating its entry fails
// to compile, but changing a key string compiles and silently changes the JSON the UI sees.
inline const kova::json::Record<EarningsCallListing>& json_record(std::type_identity<EarningsCallListing>) {
  using kova::json::field;
  using R = EarningsCallListing;
  // A function-local static is initialised on the first call, safely across threads, and lives
  // until program exit, so the returned reference stays valid for callers.
  static const kova::json::Record<R> record{"EarningsCallListing", {
      field<&R::ticker>("ticker"),
      field<&R::exchange>("exchange"),
      field<&R::company>("company"),
      field<&R::logo_url>("logoUrl"),
      field<&R::event_date>("eventDate"),
      field<&R::phase>("phase"),
      field<&R::starts_at>("startsAt"),
      field<&R::status_label>("statusLabel"),
      field<&R::report_url>("reportUrl"),
  }};
  return record;
}

// The elements of calls have their own record above, so a new listing key is added there and not
// here.
inline const kova::json::Record<EarningsCallsBoard>& json_record(std::type_identity<EarningsCallsBoard>) {
  using kova::json::field;
  using R = EarningsCallsBoard;
  static const kova::json::Record<R> record{"EarningsCallsBoard", {
      field<&R::calls>("calls"),
      field<&R::fetched_at>("fetchedAt"),
  }};
  return record;
}

inline const kova::json::Record<EarningsCallDetail>& json_record(std::type_identity<EarningsCallDetail>) {
  using kova::json::field;
  using R = EarningsCallDetail;
  static const kova::json::Record<R> record{"EarningsCallDetail", {
      field<&R::report_url>("reportUrl"),
      field<&R::fiscal_period>("fiscalPeriod"),
      field<&R::starts_at>("startsAt"),
      field<&R::audio>("audio"),
      field<&R::audio_url>("audioUrl"),
      field<&R::deck_url>("deckUrl"),
      field<&R::press_release_url>("pressReleaseUrl"),
      field<&R::transcript_url>("transcriptUrl"),
  }};
  return record;
}

// A member added to the struct but not listed here still takes part in equality, yet is missing
// from the JSON.
inline const kova::json::Record<TranscriptParagraph>& json_record(std::type_identity<TranscriptParagraph>) {
  using kova::json::field;
  using R = TranscriptParagraph;
  static const kova::json::Record<R> record{"TranscriptParagraph", {
      field<&R::id>("id"),
      field<&R::speaker_id>("speakerId"),
      field<&R::section>("section"),
      field<&R::start_seconds>("startSeconds"),
      field<&R::end_seconds>("endSeconds"),
      field<&R::text>("text"),
  }};
  return record;
}

inline const kova::json::Record<EarningsCallTranscript>& json_record(std::type_identity<EarningsCallTranscript>) {
  using kova::json::field;
  using R = EarningsCallTranscript;
  static const kova::json::Record<R> record{"EarningsCallTranscript", {
      field<&R::paragraphs>("paragraphs"),
      field<&R::fetched_at>("fetchedAt"),
  }};
  return record;
}

// The text passes through without being moved to a Monday: a Wednesday sent as weekStart arrives
// as that Wednesday, while the weekStart of the answering EarningsCalendarWeek is the Monday.
inline const kova::json::Record<EarningsCalendarRequest>& json_record(std::type_identity<EarningsCalendarRequest>) {
  static const kova::json::Record<EarningsCalendarRequest> record{
      "EarningsCalendarRequest", {kova::json::field<&EarningsCalendarRequest::week_start>("weekStart")}};
  return record;
}
inline const kova::json::Record<EarningsCallDetailRequest>& json_record(
    std::type_identity<EarningsCallDetailRequest>) {
  static const kova::json::Record<EarningsCallDetailRequest> record{
      "EarningsCallDetailRequest", {kova::json::field<&EarningsCallDetailRequest::report_url>("reportUrl")}};
  return record;
}
inline const kova::json::Record<EarningsCallTranscriptRequest>& json_record(
    std::type_identity<EarningsCallTranscriptRequest>) {
  static const kova::json::Record<EarningsCallTranscriptRequest> record{
      "EarningsCallTranscriptRequest",
      {kova::json::field<&EarningsCallTranscriptRequest::transcript_url>("transcriptUrl")}};
  return record;
}
inline const kova::json::Record<EarningsCallDeckRequest>& json_record(std::type_identity<EarningsCallDeckRequest>) {
  // The first string names the record in argument errors, so it is kept distinct for each request
  // type even though these requests all have a single text field.
  static const kova::json::Record<EarningsCallDeckRequest> record{
      "EarningsCallDeckRequest", {kova::json::field<&EarningsCallDeckRequest::document_url>("documentUrl")}};
  return record;
}

}  // namespace kova::domain
