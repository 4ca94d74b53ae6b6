// Reading the built-in peer table.
#include "company/company_peer_table.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kova/json/parse.hpp"
#include "kova/json/value.hpp"

namespace kova::app::company_peers {

// Parses the carried peer table and shares one copy of it. The reader is strict: one malformed
// pair list rejects the whole document, so a table is either complete or absent, and peer_table
// turns absence into an abort.
std::optional<PeerTable> parse_peer_table(std::string_view document) {
  auto value = kova::json::parse(document);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* as_of = value->find("asOf");
  const auto* subjects = value->find("subjects");
  if (!as_of || !as_of->is_string() || !subjects || !subjects->is_object()) return std::nullopt;
  PeerTable table;
  table.as_of = as_of->as_string();
  for (const auto& [subject, peers] : subjects->as_object()) {
    if (!peers.is_array()) return std::nullopt;
    // Indexing creates the subject even when its list is empty, so it is still found as a subject.
    auto& rows = table.subjects[subject];
    for (const auto& peer : peers.as_array()) {
      if (!peer.is_array() || peer.as_array().size() != 2 || !peer.as_array()[0].is_string() ||
          !peer.as_array()[1].is_string()) {
        return std::nullopt;
      }
      rows.emplace_back(peer.as_array()[0].as_string(), peer.as_array()[1].as_string());
    }
  }
  return table;
}

const PeerTable& peer_table() {
  // call_once lets one thread write the table; it is only read afterwards, so the returned
  // reference needs no lock.
  static std::once_flag once;
  static std::optional<PeerTable> table;
  std::call_once(once, [] {
    table = parse_peer_table(peer_table_document());
    if (!table) {
      // The document is part of the build: a table that does not read is a broken build.
      std::fputs("bundled peer table parses\n", stderr);
      std::abort();
    }
  });
  return *table;
}

}  // namespace kova::app::company_peers
