// The process-wide TLS library set-up that every HTTPS and secure WebSocket client relies on.
#pragma once

#include <cstdint>

namespace kova::app {

enum class TlsInstall : std::uint8_t {
  Installed,         // this call initialised the library
  AlreadyInstalled,  // an earlier call did; nothing changed
  Failed,            // the library refused to initialise
};

// Initialises the TLS library once per process; safe from any thread.
TlsInstall install_tls_crypto_provider();

// The start-up step: installs the provider, and when it was already there logs
// "event=crypto_provider_already_installed" at debug level under kova.startup.
TlsInstall prepare_tls();

}  // namespace kova::app
