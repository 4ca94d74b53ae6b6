// The volatility surface request and answer in their JSON forms.
#include <gtest/gtest.h>

#include "kova/domain/option_visuals.hpp"
#include "kova/json/parse.hpp"

namespace kova::domain {
namespace {

// Checks how a volatility surface request is read and how the finished surface is written. The
// request table runs object and array forms through parse and read, and matches refusals by a part
// of their message. The writer test fills a surface by hand and compares the whole text, then
// clears the mesh and writes again. No surface is computed here, so the figures only need to be
// printed faithfully.
Decimal dec(const char* text) { return Decimal::parse(text).value(); }

TEST(OptionVisualsJson, SurfaceRequestReadsBothForms) {
  struct Case {
    const char* args;
    std::optional<const char*> failure;  // a part of the message; none: reads
  };
  // The array form needs all four elements, with null for an absent spot. An empty spot string is
  // not taken as absent but fails as a decimal, and a JSON number is refused even when its value
  // would do.
  const Case cases[] = {
      {R"({"ticker":"SPY","metric":"iv","axis":"strike"})", std::nullopt},
      {R"({"ticker":"SPY","spot":"512.25","metric":"delta","axis":"delta"})", std::nullopt},
      {R"(["SPY",null,"theta","moneyness"])", std::nullopt},
      {R"(["SPY","512.25","iv"])", "struct OptionSurfaceRequest with 4 elements"},
      {R"({"ticker":"SPY","spot":512.25,"metric":"iv","axis":"strike"})", "a string"},
      {R"({"ticker":"SPY","spot":"","metric":"iv","axis":"strike"})", "invalid decimal value"},
      {R"({"ticker":"SPY","metric":"both","axis":"strike"})", "unknown variant"},
      {R"({"ticker":"SPY","metric":"iv","axis":"calls"})", "unknown variant"},
      {R"({"ticker":"SPY","metric":"iv"})", "axis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto read = json::read<OptionSurfaceRequest>(json::parse(c.args).value());
    // Presence of a failure text means the read must fail, so the error is only looked at when
    // there is one.
    ASSERT_EQ(read.has_value(), !c.failure);
    if (c.failure) {
      EXPECT_NE(read.error().message.find(*c.failure), std::string::npos) << read.error().message;
    }
  }
  const auto both = json::read<OptionSurfaceRequest>(json::parse(R"(["SPY","512.25","gamma","delta"])").value()).value();
  EXPECT_EQ(both, (OptionSurfaceRequest{"SPY", dec("512.25"), OptionSurfaceMetric::Gamma, OptionSurfaceAxis::Delta}));
}

TEST(OptionVisualsJson, SurfaceWritesEveryKeyInOrder) {
  VolatilitySurface surface;
  surface.ticker = "SPY";
  // The six decimal places are kept in the output, so scale is part of what is compared.
  surface.expiries = {SurfaceExpiry{"2027-01-15", 1, {{dec("500.000000"), dec("18.500000")}}}};
  surface.strikes = {dec("500.000000")};
  SurfaceMesh mesh;
  mesh.columns = 50;
  mesh.rows = 1;
  // One row of 50 columns would need 50 values, yet two are written without complaint: the writer
  // does not check the mesh shape. The empty value becomes null in the list and keeps its place.
  mesh.values = {dec("18.5"), std::nullopt};
  mesh.row_dte = {1};
  mesh.value_min = dec("18.5");
  mesh.value_max = dec("18.5");
  mesh.strike_min = dec("500");
  mesh.strike_max = dec("510");
  surface.mesh = mesh;
  surface.term_structure = {TermStructurePoint{"2027-01-15", 1, dec("18.5")}};
  // The figures fit together: 20 - 17 gives the risk reversal of 3, and (20 + 17) / 2 - 18.5 gives
  // the butterfly of 0.
  surface.skew = {ExpirySkew{"2027-01-15", 1, dec("20"), dec("18.5"), dec("17"), dec("490"), dec("510"), dec("3"),
                             dec("0")}};
  surface.atm_iv = dec("18.5");
  surface.term_shape = OptionTermShape::Unknown;
  surface.requested_at = timetext::parse_rfc3339("2026-12-17T15:00:00Z").value();
  surface.warnings = {"w"};
  // Fields not set above show their defaults, such as "positions":[], "gated":false and zero quote
  // counts.
  EXPECT_EQ(json::to_json(surface),
            R"({"ticker":"SPY","expiries":[{"expiry":"2027-01-15","dte":1,"strikes":[{"strike":"500.000000",)"
            R"("iv":"18.500000"}]}],"strikes":["500.000000"],"mesh":{"columns":50,"rows":1,"values":["18.5",null],)"
            R"("positions":[],"rowDte":[1],"valueMin":"18.5","valueMax":"18.5","strikeMin":"500","strikeMax":"510",)"
            R"("spotPosition":null},"termStructure":[{"expiry":"2027-01-15","dte":1,"atmIv":"18.5"}],)"
            R"("skew":[{"expiry":"2027-01-15","dte":1,"putWingIv":"20","atmIv":"18.5","callWingIv":"17",)"
            R"("putWingStrike":"490","callWingStrike":"510","riskReversal":"3","butterfly":"0"}],"skew30d":null,)"
            R"("atmIv":"18.5","ivMin":null,"ivMax":null,"termShape":"unknown","underlyingPrice":null,"gated":false,)"
            R"("quotesUsed":0,"quotesDropped":0,"provider":"yFinance","requestedAt":"2026-12-17T15:00:00Z",)"
            R"("warnings":["w"]})");
  EXPECT_EQ(json::to_json(ConstantMaturitySkew{30, dec("21"), dec("-1.5"), dec("0.4"), true}),
            R"({"tenorDays":30,"atmIv":"21","riskReversal":"-1.5","butterfly":"0.4","bracketed":true})");
  // Without a mesh the key stays and holds null.
  surface.mesh.reset();
  EXPECT_NE(json::to_json(surface).find(R"("mesh":null,)"), std::string::npos);
}

}  // namespace
}  // namespace kova::domain
