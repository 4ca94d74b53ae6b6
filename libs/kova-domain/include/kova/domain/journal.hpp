// The requests of the journal view and its report export, and the JSON form of the journal's
// scope (which book it shows): {"kind": "connected"}, {"kind": "local"} or
// {"kind": "book", "broker": ..., "mode": ...}.
#pragma once

#include <string>
#include <type_traits>

#include "kova/domain/broker.hpp"
#include "kova/domain/enums/journal.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// Reads and writes a JournalScope in its tagged form.
struct JournalScopeCodec {
  static kova::json::Result read(kova::json::Input& in, JournalScope& out);
  static void write(kova::json::Writer& w, const JournalScope& scope);
  static void write(kova::json::ValueBuilder& w, const JournalScope& scope);
};

struct JournalRequest {
  JournalWindow window = JournalWindow::OneMonth;
  JournalScope scope;  // connected when not given
};

struct JournalExportRequest {
  JournalWindow window = JournalWindow::OneMonth;
  JournalScope scope;
  JournalExportTable table = JournalExportTable::Summary;
  std::string destination_path;
};

// {"requested", "broker", "mode", "account", "label"}.
const kova::json::Record<JournalScopeView>& json_record(std::type_identity<JournalScopeView>);
const kova::json::Record<JournalRequest>& json_record(std::type_identity<JournalRequest>);
const kova::json::Record<JournalExportRequest>& json_record(std::type_identity<JournalExportRequest>);

}  // namespace kova::domain
