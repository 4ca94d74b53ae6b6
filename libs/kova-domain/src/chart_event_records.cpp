// JSON tables of the chart overlay requests and the chart events answer.
#include "kova/domain/chart_event_records.hpp"

#include "kova/domain/chart_data_json.hpp"

namespace kova::domain {

using kova::json::field;

// Ties the chart request and answer structs to their JSON keys, with one json_record overload per
// type chosen by its std::type_identity tag. Each overload builds its table once, on first call,
// and hands out a reference that stays valid for the rest of the program.
const kova::json::Record<ChartFundamentalsRequest>& json_record(std::type_identity<ChartFundamentalsRequest>) {
  static const kova::json::Record<ChartFundamentalsRequest> record{
      "ChartFundamentalsRequest", {field<&ChartFundamentalsRequest::ticker>("ticker")}};
  return record;
}

// "start" and "end" are plain keys here; the table itself does not check their order.
const kova::json::Record<ChartEventsRequest>& json_record(std::type_identity<ChartEventsRequest>) {
  static const kova::json::Record<ChartEventsRequest> record{
      "ChartEventsRequest",
      {field<&ChartEventsRequest::ticker>("ticker"), field<&ChartEventsRequest::types>("types"),
       field<&ChartEventsRequest::start>("start"), field<&ChartEventsRequest::end>("end")}};
  return record;
}

const kova::json::Record<ChartEventCount>& json_record(std::type_identity<ChartEventCount>) {
  static const kova::json::Record<ChartEventCount> record{
      "ChartEventCount", {field<&ChartEventCount::type>("type"), field<&ChartEventCount::count>("count")}};
  return record;
}

// The record is named "ChartEventError" while the C++ type is ChartEventNote, so a search for
// either name alone misses the other.
const kova::json::Record<ChartEventNote>& json_record(std::type_identity<ChartEventNote>) {
  static const kova::json::Record<ChartEventNote> record{
      "ChartEventError", {field<&ChartEventNote::type>("type"), field<&ChartEventNote::message>("message")}};
  return record;
}

// Events, counts and errors sit side by side, so an answer can carry events of some types together
// with messages about others.
const kova::json::Record<ChartEvents>& json_record(std::type_identity<ChartEvents>) {
  static const kova::json::Record<ChartEvents> record{
      "ChartEvents",
      {field<&ChartEvents::ticker>("ticker"), field<&ChartEvents::events>("events"),
       field<&ChartEvents::counts>("counts"), field<&ChartEvents::errors>("errors")}};
  return record;
}

}  // namespace kova::domain
