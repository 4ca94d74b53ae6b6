// Reading the service's answer: one value tree, each element read by the column table on its
// own, so that one bad row costs only itself.
#include "kova/provider/cftc/wire.hpp"

#include <array>
#include <type_traits>

#include "kova/json/parse.hpp"
#include "kova/json/read.hpp"

namespace kova::provider::cftc {

namespace {

// A figure arrives as a string; a number (or a date) keeps its own text, null is absent.
struct FigureCodec {
  // Reads the service's body into wire rows: the whole text is parsed once, then each object in
  // the top-level array is read through the record built from the column table. Figures stay text
  // at this stage, so whether they are valid numbers is decided later, when a row is converted. An
  // element that cannot be read adds to the skipped count, while a body that is not an array fails
  // the answer.
  static json::Result read(json::Input& in, std::optional<std::string>& out) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    switch (*kind) {
      // Null leaves the figure empty, the same state as a column that is not sent.
      case json::Kind::null:
        out.reset();
        return in.take_null();
      // Kept as text, so 12 becomes "12" without passing through floating point.
      case json::Kind::number: {
        auto number = in.take_number();
        if (!number) return std::unexpected(std::move(number.error()));
        out.emplace(*number);
        return {};
      }
      case json::Kind::string: {
        std::string text;
        if (auto taken = in.take_string_into(text); !taken) return taken;
        out = std::move(text);
        return {};
      }
      // Objects, arrays and booleans end here, and the error costs the element its place among the
      // rows.
      default:
        return std::unexpected(in.invalid_type("a string"));
    }
  }
  template <class W>
  static void write(W& w, const std::optional<std::string>& v) {
    if (v) {
      w.string(*v);
    } else {
      w.null();
    }
  }
};

// Positions matter: the record below and the row conversion both address columns by index, so a
// name added in the middle shifts both.
constexpr std::array<std::string_view, 15> kColumns{
    column::kReportDate,
    column::kContractCode,
    "open_interest_all",
    "noncomm_positions_long_all",
    "noncomm_positions_short_all",
    "noncomm_postions_spread_all",  // the publisher's spelling
    "comm_positions_long_all",
    "comm_positions_short_all",
    "nonrept_positions_long_all",
    "nonrept_positions_short_all",
    "change_in_open_interest_all",
    "change_in_noncomm_long_all",
    "change_in_noncomm_short_all",
    "change_in_comm_long_all",
    "change_in_comm_short_all",
};

// Binds one member to the name at position i. Optional lets a row without the column through, so
// that the conversion can name what is missing.
template <auto M>
json::Field<CotWireRow> column_field(std::size_t i) {
  return json::field<M, FigureCodec>(kColumns[i], json::optional);
}

}  // namespace

const json::Record<CotWireRow>& json_record(std::type_identity<CotWireRow>) {
  using R = CotWireRow;
  // Built on the first call and shared by later ones; initialization of a local static is
  // thread-safe. Each index must match the member's place in the column table.
  static const json::Record<R> record{"CotWireRow", {
      column_field<&R::report_date>(0),
      column_field<&R::contract_code>(1),
      column_field<&R::open_interest>(2),
      column_field<&R::non_commercial_long>(3),
      column_field<&R::non_commercial_short>(4),
      column_field<&R::non_commercial_spread>(5),
      column_field<&R::commercial_long>(6),
      column_field<&R::commercial_short>(7),
      column_field<&R::non_reportable_long>(8),
      column_field<&R::non_reportable_short>(9),
      column_field<&R::change_open_interest>(10),
      column_field<&R::change_non_commercial_long>(11),
      column_field<&R::change_non_commercial_short>(12),
      column_field<&R::change_commercial_long>(13),
      column_field<&R::change_commercial_short>(14),
  }};
  return record;
}

std::span<const std::string_view> wire_columns() noexcept { return kColumns; }

// An empty array is a success with no rows; an object such as {"error":true} is malformed and
// marked as not retryable.
ProviderResult<CotWireRows> read_cot_answer(std::string_view body) {
  const ProviderError malformed{false, ProviderId::Cftc, ProviderErrorKind::MalformedResponse};
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_array()) return std::unexpected(malformed);
  CotWireRows out;
  auto& elements = parsed->as_array();
  out.rows.reserve(elements.size());
  for (const auto& element : elements) {
    if (!element.is_object()) {
      ++out.skipped;
      continue;
    }
    auto row = json::read<CotWireRow>(element);
    if (!row) {
      ++out.skipped;
      continue;
    }
    out.rows.push_back(std::move(*row));
  }
  return out;
}

}  // namespace kova::provider::cftc
