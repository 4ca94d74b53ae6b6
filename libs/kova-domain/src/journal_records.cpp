// Field tables of the journal view's requests and the tagged form of its scope.
#include "kova/domain/journal.hpp"

#include <variant>

#include "kova/domain/json_codecs.hpp"

namespace kova::domain {

namespace {

using kova::json::field;
using kova::json::Record;

// Turns a journal scope into a JSON object with a "kind" tag and back, and supplies the field
// tables of the journal requests that carry one. Reading goes through a private variant of three
// shapes, which the JSON library fills by tag, and the result is then flattened into the
// tag-plus-optionals JournalScope. Writing skips the variant and spells the object out by hand, so
// both directions have to agree on tag and key names. The tables further down reach this code by
// naming JournalScopeCodec on their scope fields.
struct ScopeConnected {};
struct ScopeLocal {};
struct ScopeBook {
  BrokerId broker = BrokerId::Alpaca;
  BrokerMode mode = BrokerMode::Paper;
};
using ScopeForm = std::variant<ScopeConnected, ScopeLocal, ScopeBook>;

const Record<ScopeConnected>& json_record(std::type_identity<ScopeConnected>) {
  static const Record<ScopeConnected> r{"Connected", {}};
  return r;
}
const Record<ScopeLocal>& json_record(std::type_identity<ScopeLocal>) {
  static const Record<ScopeLocal> r{"Local", {}};
  return r;
}
const Record<ScopeBook>& json_record(std::type_identity<ScopeBook>) {
  static const Record<ScopeBook> r{"Book", {field<&ScopeBook::broker>("broker"), field<&ScopeBook::mode>("mode")}};
  return r;
}
const kova::json::Union<ScopeForm>& json_union(std::type_identity<ScopeForm>) {
  // The names pair by position with the alternatives of ScopeForm, so "book" stands third because
  // ScopeBook does. They are also the literals that write_scope emits; change both together.
  static const kova::json::Union<ScopeForm> u{"JournalScope", {"connected", "local", "book"}};
  return u;
}

template <class W>
void write_scope(W& w, const JournalScope& scope) {
  w.begin_object();
  switch (scope.tag) {
    case JournalScopeTag::Connected:
      w.key("kind").string("connected");
      break;
    case JournalScopeTag::Local:
      w.key("kind").string("local");
      break;
    case JournalScopeTag::Book:
      w.key("kind").string("book");
      // Broker and mode are optional in JournalScope, hence the optional codecs, while ScopeBook
      // on the reading side holds plain values.
      w.key("broker");
      kova::json::Codec<std::optional<BrokerId>>::write(w, scope.broker);
      w.key("mode");
      kova::json::Codec<std::optional<BrokerMode>>::write(w, scope.mode);
      break;
  }
  w.end_object();
}

}  // namespace

kova::json::Result JournalScopeCodec::read(kova::json::Input& in, JournalScope& out) {
  ScopeForm form;
  if (auto r = kova::json::Codec<ScopeForm>::read(in, form); !r) return r;
  if (std::holds_alternative<ScopeLocal>(form)) {
    out = JournalScope{JournalScopeTag::Local, std::nullopt, std::nullopt};
  } else if (const auto* book = std::get_if<ScopeBook>(&form)) {
    out = JournalScope{JournalScopeTag::Book, book->broker, book->mode};
  } else {
    // Connected carries no data and is taken to be JournalScope's default value, so changing the
    // header's defaults changes what "connected" reads as.
    out = JournalScope{};
  }
  return {};
}

void JournalScopeCodec::write(kova::json::Writer& w, const JournalScope& scope) { write_scope(w, scope); }
void JournalScopeCodec::write(kova::json::ValueBuilder& w, const JournalScope& scope) { write_scope(w, scope); }

const Record<JournalScopeView>& json_record(std::type_identity<JournalScopeView>) {
  static const Record<JournalScopeView> r{"JournalScopeView", {
      field<&JournalScopeView::requested, JournalScopeCodec>("requested"),
      field<&JournalScopeView::broker>("broker"),
      field<&JournalScopeView::mode>("mode"),
      field<&JournalScopeView::account>("account"),
      field<&JournalScopeView::label>("label"),
  }};
  return r;
}

const Record<JournalRequest>& json_record(std::type_identity<JournalRequest>) {
  // Here scope is marked defaulted; the export request below uses the same codec without that
  // mark.
  static const Record<JournalRequest> r{"JournalRequest", {
      field<&JournalRequest::window>("window"),
      field<&JournalRequest::scope, JournalScopeCodec>("scope", kova::json::defaulted),
  }};
  return r;
}

const Record<JournalExportRequest>& json_record(std::type_identity<JournalExportRequest>) {
  static const Record<JournalExportRequest> r{"JournalExportRequest", {
      field<&JournalExportRequest::window>("window"),
      field<&JournalExportRequest::scope, JournalScopeCodec>("scope"),
      field<&JournalExportRequest::table>("table"),
      field<&JournalExportRequest::destination_path>("destinationPath"),
  }};
  return r;
}

}  // namespace kova::domain
