// A certificate authority and a server certificate made at test time, so that TLS is tested
// against loopback without any key material kept in the repository.
#pragma once

#include <string>

namespace kova::testkit {

struct TestCertificates {
  std::string ca_pem;    // the test CA certificate; clients trust it through their CA option
  std::string cert_pem;  // server certificate for 127.0.0.1 and localhost, signed by the CA
  std::string key_pem;   // the server certificate's private key
};

// Made once per process on first use.
const TestCertificates& test_certificates();

}  // namespace kova::testkit
