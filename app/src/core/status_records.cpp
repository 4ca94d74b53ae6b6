// Writers of the application status records.
#include "core/status_records.hpp"

#include "kova/json/writer.hpp"

namespace kova::app {

// Turns the backend's reports on itself into JSON text: each writer fills a local string through a
// json::Writer and returns it once the object is closed. Enum values become text through switches
// that also answer for a value outside the enum. The health report arrives as finished JSON, so it
// goes in raw; written as a string it would be quoted and escaped.
std::string application_info_json(const ApplicationInfo& info) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("applicationName").string(info.application_name);
  w.key("applicationVersion").string(info.application_version);
  w.key("environment").string(environment_name(info.environment));
  w.key("health").raw(health_report_json(info.health));
  w.end_object();
  return out;
}

std::string update_notes_json(const std::optional<UpdateNotes>& offer) {
  // No offer gives a bare null in place of the object, while an offer without notes keeps both
  // keys, as in {"version":"1.2.0","notes":null}.
  if (!offer) return "null";
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("version").string(offer->version);
  w.key("notes");
  if (offer->notes) w.string(*offer->notes);
  else w.null();
  w.end_object();
  return out;
}

std::string_view provider_connection_state_name(ProviderConnectionState state) {
  switch (state) {
    case ProviderConnectionState::Connected: return "connected";
    case ProviderConnectionState::Unconfigured: return "unconfigured";
    case ProviderConnectionState::Unavailable: return "unavailable";
  }
  // Reached only by a value that names no enumerator, such as a cast 3, which then reads as
  // unavailable rather than connected.
  return "unavailable";
}

std::string_view diagnostic_name(ProviderConnectionState state) {
  switch (state) {
    case ProviderConnectionState::Connected: return "Connected";
    case ProviderConnectionState::Unconfigured: return "Unconfigured";
    case ProviderConnectionState::Unavailable: return "Unavailable";
  }
  return "Unavailable";
}

std::string provider_test_result_json(const ProviderTestResult& result) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("providerId").string(result.provider_id);
  w.key("state").string(provider_connection_state_name(result.state));
  w.key("message").string(result.message);
  w.key("testedAt").instant(result.tested_at);
  w.end_object();
  return out;
}

}  // namespace kova::app
