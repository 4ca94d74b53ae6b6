// The built-in company peer table: carried in the application, parsed once on first use.
#pragma once

#include <optional>
#include <string_view>

#include "company/company_peers.hpp"

namespace kova::app::company_peers {

// The carried document (generated at build time from app/data/company_peers.json).
std::string_view peer_table_document();

// Reads a peer table document: "asOf" a text and "subjects" an object of [ticker, name] pair
// lists; other keys are skipped. None when the document does not read.
std::optional<PeerTable> parse_peer_table(std::string_view document);

// The shared table; the first caller parses it while concurrent first callers wait. A carried
// document that does not read stops the process ("bundled peer table parses").
const PeerTable& peer_table();

}  // namespace kova::app::company_peers
