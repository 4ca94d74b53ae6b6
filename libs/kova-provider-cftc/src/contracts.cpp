// The followed contracts: about twenty over the six sectors.
#include "kova/provider/cftc/contracts.hpp"

#include <array>

#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::cftc {

namespace {

using domain::CotSector;

// Holds the constant table of followed contracts and looks entries up in it, by the service's code
// or by display symbol. Both lookups walk the table and hand back a pointer into it; the table has
// static storage, so the pointer stays valid, and nullptr means the contract is not followed.
// Codes are text, not numbers: 067651 starts with a zero and 13874A ends in a letter. Rows must
// stay grouped in ascending sector order.
constexpr std::array<FollowedContract, 22> kContracts{{
    {"099741", "6E", "Euro FX", CotSector::Currencies},
    {"096742", "6B", "British Pound", CotSector::Currencies},
    {"097741", "6J", "Japanese Yen", CotSector::Currencies},
    {"090741", "6C", "Canadian Dollar", CotSector::Currencies},
    {"232741", "6A", "Australian Dollar", CotSector::Currencies},
    {"098662", "DX", "U.S. Dollar Index", CotSector::Currencies},
    {"067651", "CL", "WTI Crude Oil", CotSector::Energies},
    {"023651", "NG", "Natural Gas", CotSector::Energies},
    {"111659", "RB", "RBOB Gasoline", CotSector::Energies},
    {"088691", "GC", "Gold", CotSector::Metals},
    {"084691", "SI", "Silver", CotSector::Metals},
    {"085692", "HG", "Copper", CotSector::Metals},
    {"042601", "ZT", "2-Year T-Note", CotSector::Rates},
    {"044601", "ZF", "5-Year T-Note", CotSector::Rates},
    {"043602", "ZN", "10-Year T-Note", CotSector::Rates},
    {"020601", "ZB", "U.S. Treasury Bond", CotSector::Rates},
    {"002602", "ZC", "Corn", CotSector::Agriculture},
    {"005602", "ZS", "Soybeans", CotSector::Agriculture},
    {"001602", "ZW", "Wheat", CotSector::Agriculture},
    {"083731", "KC", "Coffee", CotSector::Agriculture},
    {"13874A", "ES", "E-mini S&P 500", CotSector::Other},
    {"209742", "NQ", "Nasdaq-100 Mini", CotSector::Other},
}};

}  // namespace

std::span<const FollowedContract> followed_contracts() noexcept { return kContracts; }

// Blanks around the symbol and ASCII case do not count, so " gc " finds GC.
const FollowedContract* find_by_symbol(std::string_view display_symbol) noexcept {
  const auto wanted = text::trim(display_symbol);
  if (wanted.empty()) return nullptr;
  for (const auto& contract : kContracts) {
    if (text::equals_ignoring_ascii_case(contract.display_symbol, wanted)) return &contract;
  }
  return nullptr;
}

// Compares exactly, with no trimming or case folding: "13874a" does not find 13874A.
const FollowedContract* find_by_code(std::string_view code) noexcept {
  for (const auto& contract : kContracts) {
    if (contract.code == code) return &contract;
  }
  return nullptr;
}

}  // namespace kova::provider::cftc
