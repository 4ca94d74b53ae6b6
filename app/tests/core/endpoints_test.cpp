// The endpoint table and the test environment's endpoint and trust-anchor files.
#include "core/endpoints.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/config.hpp"
#include "kova/testkit/test_certificates.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

// Checks how an endpoint name resolves to a base URL: from endpoint_table by default, or from a
// JSON object of overrides that Endpoints::with_overrides parses. A key with a dot names one
// endpoint; a key without one names a group, the part of the name before the dot. Overrides must
// point at loopback hosts, and a refused entry yields an error naming its key.
// AppConfig::load_test_files reads the same JSON from a file, along with PEM files, and puts the
// setting's name before the error.
TEST(EndpointTable, NamesAreUniqueGroupedAndDefaultsArePublicTlsBases) {
  const std::set<std::string_view> groups = {"yahoo",   "lse",        "alpaca",  "sec",          "cftc",
                                             "dolthub", "marketbeat", "finnhub", "azure-speech", "updates", "marketmap",
                                             "news",    "python-runtime", "ibkr", "x", "telegram",
                                             "community", "youtube"};
  std::set<std::string_view> names;
  // This loop and the one over groups check both directions: a row in a group not listed here
  // fails, and so does a listed group with no row left.
  for (const auto& row : endpoint_table) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(names.insert(row.name).second);
    EXPECT_TRUE(groups.contains(endpoint_group(row.name)));
    // The dot is what tells a full name from a group key in an overrides file, so a name without
    // one could be taken for a group.
    EXPECT_NE(row.name.find('.'), std::string_view::npos);
    // Raw TCP endpoints (the local gateway, Telegram's data centres with their own encryption)
    // are the only ones without TLS.
    EXPECT_TRUE(row.default_base.starts_with("https://") || row.default_base.starts_with("wss://") ||
                row.default_base.starts_with("tcp://127.0.0.1") ||
                (row.name.starts_with("telegram.dc") && row.default_base.starts_with("tcp://")));
    EXPECT_FALSE(row.default_base.ends_with('/'));
    EXPECT_FALSE(row.client.empty());
  }
  for (auto group : groups) {
    EXPECT_TRUE(std::any_of(endpoint_table.begin(), endpoint_table.end(),
                            [&](const EndpointRow& r) { return endpoint_group(r.name) == group; }))
        << group;
  }
  const Endpoints defaults;
  EXPECT_EQ(defaults.base_url("yahoo.query"), "https://query1.finance.yahoo.com");
  EXPECT_EQ(defaults.base_url("lse.stream"), "wss://stream.deruvo-data.com");
  EXPECT_FALSE(defaults.overridden("finnhub.rest"));
}

TEST(EndpointTable, OverridesByGroupAndByNameWithTheFullNameWinning) {
  // yahoo.query stands before its group and alpaca.trading after it, so neither a first-wins nor a
  // last-wins reading of the keys would pass. Where a group's scheme is fitted to an endpoint, TLS
  // or its absence is kept: wss gives https for alpaca.data, and http gives ws for lse.stream.
  auto e = Endpoints::with_overrides(R"({
    "yahoo.query": "http://127.0.0.1:9/q/",
    "yahoo": "https://localhost:8443",
    "lse": "http://127.0.0.1:7000/vault",
    "alpaca": "wss://[::1]:7001",
    "alpaca.trading": "http://127.0.0.2:7002"
  })");
  ASSERT_TRUE(e) << e.error();
  struct Case {
    EndpointName name;
    std::string base;
  } cases[] = {
      {"yahoo.query", "http://127.0.0.1:9/q"},  // the full name wins whatever the key order
      {"yahoo.cookie", "https://localhost:8443"},
      {"yahoo.finance", "https://localhost:8443"},
      {"lse.rest", "http://127.0.0.1:7000/vault"},
      {"lse.stream", "ws://127.0.0.1:7000/vault"},  // a WebSocket endpoint takes ws on the same host and port
      {"alpaca.data", "https://[::1]:7001"},        // and an HTTP one http(s) from a ws(s) base
      {"alpaca.stream", "wss://[::1]:7001"},
      {"alpaca.trading", "http://127.0.0.2:7002"},
      {"finnhub.rest", "https://finnhub.io"},  // untouched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.name());
    EXPECT_EQ(e->base_url(c.name), c.base);
    // finnhub.rest has no key of its own or for its group, so it is the one case that must report
    // false; an override by group counts as much as one by name.
    EXPECT_EQ(e->overridden(c.name), c.name.name() != "finnhub.rest");
  }
  EXPECT_EQ(*Endpoints::with_overrides("{}"), Endpoints());
}

// The scheme of the override does not matter here, as http and tcp both come out as tcp, but a
// port is refused rather than dropped.
TEST(EndpointTable, TheGatewayTakesAnAddressOnly) {
  EXPECT_EQ(Endpoints().base_url("ibkr.gateway"), "tcp://127.0.0.1");
  EXPECT_EQ(Endpoints::with_overrides(R"({"ibkr": "tcp://127.0.0.9"})")->base_url("ibkr.gateway"), "tcp://127.0.0.9");
  EXPECT_EQ(Endpoints::with_overrides(R"({"ibkr": "http://127.0.0.9"})")->base_url("ibkr.gateway"), "tcp://127.0.0.9");
  EXPECT_EQ(tcp_host("tcp://127.0.0.9"), "127.0.0.9");
  auto with_port = Endpoints::with_overrides(R"({"ibkr.gateway": "tcp://127.0.0.9:7497"})");
  ASSERT_FALSE(with_port);
  EXPECT_EQ(with_port.error(),
            R"(entry "ibkr.gateway": "tcp://127.0.0.9:7497" names a port; ibkr.gateway takes an address only (its )"
            R"(ports are fixed))");
}

TEST(EndpointTable, TelegramDataCentresTakeHostAndPort) {
  const Endpoints defaults;
  EXPECT_EQ(defaults.base_url("telegram.dc2"), "tcp://149.154.167.51:443");
  EXPECT_EQ(defaults.base_url("telegram.dc5"), "tcp://91.108.56.130:443");
  EXPECT_EQ(tcp_host(defaults.base_url("telegram.dc1")), "149.154.175.53");
  EXPECT_EQ(tcp_port(defaults.base_url("telegram.dc1")), 443);
  struct Case {
    const char* file;
    EndpointName name;
    const char* base;
  } cases[] = {
      {R"({"telegram.dc4": "tcp://127.0.0.1:4100"})", "telegram.dc4", "tcp://127.0.0.1:4100"},
      {R"({"telegram.dc4": "http://127.0.0.1:4100"})", "telegram.dc4", "tcp://127.0.0.1:4100"},
      {R"({"telegram.dc4": "wss://127.0.0.1:4100"})", "telegram.dc4", "tcp://127.0.0.1:4100"},
      {R"({"telegram.dc4": "tcp://127.0.0.3"})", "telegram.dc4", "tcp://127.0.0.3:443"},
      // The group replaces the preview pages over http and every data centre over tcp.
      {R"({"telegram": "http://127.0.0.1:4200"})", "telegram.dc1", "tcp://127.0.0.1:4200"},
      {R"({"telegram": "http://127.0.0.1:4200"})", "telegram.preview", "http://127.0.0.1:4200"},
      {R"({"telegram": "http://127.0.0.1:4200", "telegram.dc3": "tcp://[::1]:9"})", "telegram.dc3", "tcp://[::1]:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto e = Endpoints::with_overrides(c.file);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->base_url(c.name), c.base);
    EXPECT_TRUE(e->overridden(c.name));
  }
  EXPECT_EQ(tcp_host("tcp://[::1]:9"), "::1");
  EXPECT_EQ(tcp_port("tcp://[::1]:9"), 9);
  // 0 stands for no port in the URL; tcp_port does not fill in 443, which with_overrides has
  // already done for a data centre.
  EXPECT_EQ(tcp_port("tcp://127.0.0.1"), 0);
}

TEST(EndpointTable, ABadEntryIsRefusedByItsName) {
  struct Case {
    const char* file;
    // The text that follows the setting's name once load_test_files has put that in front. The
    // column in the last case is the length of the cut-off file, 10 characters with its trailing
    // space.
    const char* error;
  } cases[] = {
      {R"({"yahoo.qurey": "http://127.0.0.1:1"})", R"(entry "yahoo.qurey": unknown endpoint name)"},
      {R"({"ibkrx": "http://127.0.0.1:1"})", R"(entry "ibkrx": unknown endpoint group)"},
      {R"({"ibkr": "http://127.0.0.1:1"})",
       R"(entry "ibkr": "http://127.0.0.1:1" names a port; ibkr.gateway takes an address only (its ports are fixed))"},
      {R"({"yahoo": 5})", R"(entry "yahoo": the value is not a text)"},
      {R"({"yahoo": "127.0.0.1:80"})", R"(entry "yahoo": "127.0.0.1:80" is not a URL)"},
      {R"({"yahoo": "ftp://127.0.0.1"})", R"(entry "yahoo": "ftp://127.0.0.1" is not an http, https, ws or wss URL)"},
      {R"({"sec": "https://www.sec.gov"})", R"(entry "sec": host "www.sec.gov" is not a loopback address)"},
      {R"({"sec": "http://10.0.0.1:80"})", R"(entry "sec": host "10.0.0.1" is not a loopback address)"},
      {R"({"sec": "http://127.0.0.1.example.com"})",
       R"(entry "sec": host "127.0.0.1.example.com" is not a loopback address)"},
      {R"({"sec": "http://[::2]:1"})", R"(entry "sec": host "[::2]" is not a loopback address)"},
      {R"({"sec": "http://127.0.0.1:99999"})", R"(entry "sec": "http://127.0.0.1:99999" has an invalid port)"},
      {R"({"sec": "http://127.0.0.1:"})", R"(entry "sec": "http://127.0.0.1:" has an invalid port)"},
      {R"({"sec": "http:///x"})", R"(entry "sec": "http:///x" has no host)"},
      {R"({"sec": "http://u@127.0.0.1"})",
       R"(entry "sec": "http://127.0.0.1" must be a base URL without user, query or fragment)"},
      {R"({"sec": "http://u:p%40127.0.0.1:1"})",
       R"(entry "sec": "http://127.0.0.1:1" must be a base URL without user, query or fragment)"},
      {R"({"sec": "http://u\uff20127.0.0.1:1"})",
       R"(entry "sec": "http://127.0.0.1:1" must be a base URL without user, query or fragment)"},
      {R"({"sec": "u:p%40127.0.0.1:1"})", R"(entry "sec": "127.0.0.1:1" is not a URL)"},
      {R"({"sec": "http://127.0.0.1/?a=1"})",
       R"(entry "sec": "http://127.0.0.1/?a=1" must be a base URL without user, query or fragment)"},
      {R"({"sec": "http://127.0.0.1/a b"})",
       R"(entry "sec": "http://127.0.0.1/a b" has a character that must be percent-encoded)"},
      {R"(["yahoo"])", "is not a JSON object"},
      {R"({"yahoo": )", "is not JSON: EOF while parsing a value at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto e = Endpoints::with_overrides(c.file);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), c.error);
  }
}

TEST(EndpointTable, TheTestFilesAreLoadedOrRefusedNamingTheFile) {
  test_support::TempDir tmp;
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file, so the text is written before load_test_files opens the returned path.
  const auto write = [&](const char* name, const std::string& text) {
    std::ofstream(tmp.path() / name) << text;
    return tmp.path() / name;
  };
  AppConfig config;
  config.environment = AppEnvironment::Test;
  config.endpoints_file = write("endpoints.json", R"({"finnhub": "http://127.0.0.1:4000"})");
  config.extra_ca_file = write("ca.pem", testkit::test_certificates().ca_pem);
  // Loading fills the members the files stand for: the parsed overrides go to endpoints, and the
  // text of the certificate file goes unchanged to extra_ca_pem.
  ASSERT_TRUE(config.load_test_files());
  EXPECT_EQ(config.endpoints.base_url("finnhub.rest"), "http://127.0.0.1:4000");
  EXPECT_EQ(config.extra_ca_pem, testkit::test_certificates().ca_pem);

  const std::string prefix = "invalid application configuration: ";
  // Copied from the configuration that just loaded, so the one path changed below is the sole
  // cause of the error.
  AppConfig bad = config;
  bad.endpoints_file = write("bad.json", R"({"finnhub.news": "http://127.0.0.1:4000"})");
  EXPECT_EQ(bad.load_test_files().error().display_text(),
            prefix + R"(KOVA_ENDPOINTS_FILE entry "finnhub.news": unknown endpoint name)");
  bad.endpoints_file = tmp.path() / "missing.json";
  EXPECT_EQ(bad.load_test_files().error().display_text(),
            prefix + "KOVA_ENDPOINTS_FILE \"" + (tmp.path() / "missing.json").string() +
                "\" cannot be read: No such file or directory");
  // Starts again from the good copy; otherwise the missing endpoints file would still be set and
  // the certificate would not be the only fault.
  bad = config;
  // The BEGIN and END markers alone are not enough: the body between them has to decode.
  bad.extra_ca_file = write("not-a-cert.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(bad.load_test_files().error().display_text(), prefix + "KOVA_EXTRA_CA_FILE holds no PEM certificate");

  // Telegram's published server key in its PKCS#1 form reads; a certificate does not.
  bad = config;
  bad.telegram_server_key_file = write("telegram.pem", R"(-----BEGIN RSA PUBLIC KEY-----
MIIBCgKCAQEA6LszBcC1LGzyr992NzE0ieY+BSaOW622Aa9Bd4ZHLl+TuFQ4lo4g
5nKaMBwK/BIb9xUfg0Q29/2mgIR6Zr9krM7HjuIcCzFvDtr+L0GQjae9H0pRB2OO
62cECs5HKhT5DZ98K33vmWiLowc621dQuwKWSQKjWf50XYFw42h21P2KXUGyp2y/
+aEyZ+uVgLLQbRA1dEjSDZ2iGRy12Mk5gpYc397aYp438fsJoHIgJ2lgMv5h7WY9
t6N/byY9Nw9p21Og3AoXSL2q/2IJ1WRUhebgAdGVMlV1fkuOQoEzR7EdpqtQD9Cs
5+bfo3Nhmcyvk5ftB0WkJ9z6bNZ7yxrP8wIDAQAB
-----END RSA PUBLIC KEY-----
)");
  ASSERT_TRUE(bad.load_test_files());
  EXPECT_TRUE(bad.telegram_server_key_pem.has_value());
  // The same text was accepted as extra_ca_file above, so the two settings differ in the kind of
  // PEM block they take.
  bad.telegram_server_key_file = write("not-a-key.pem", testkit::test_certificates().ca_pem);
  EXPECT_EQ(bad.load_test_files().error().display_text(),
            prefix + "KOVA_TELEGRAM_SERVER_KEY_FILE holds no PEM RSA public key");
}

}  // namespace
}  // namespace kova::app
