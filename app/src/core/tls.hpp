// The process-wide TLS library set-up that every HTTPS and secure WebSocket client relies on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kova::app {

enum class TlsInstall : std::uint8_t {
  Installed,         // this call initialised the library
  AlreadyInstalled,  // an earlier call did; nothing changed
};

// Chooses the TLS library's default provider for the process, once; safe from any thread.
TlsInstall install_tls_crypto_provider();

// The start-up step: installs the provider, and when it was already there logs
// "event=crypto_provider_already_installed" at debug level under kova.startup.
TlsInstall prepare_tls();

// True when the text holds at least one PEM certificate that parses.
bool holds_pem_certificate(std::string_view pem);

// Adds the PEM trust anchor (KOVA_EXTRA_CA_FILE of the test environment) to the trust of every
// HTTP and WebSocket client of the process, beside the system's certificate authorities.
void install_extra_trust_anchor(const std::string& pem);

}  // namespace kova::app
