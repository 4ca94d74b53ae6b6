// OpenSSL initialisation, done once per process.
#include "kova/app/tls.hpp"

#include <mutex>

#include <openssl/ssl.h>

#include "kova/log/log.hpp"

namespace kova::app {

// Initialises OpenSSL and its error strings under a mutex, so concurrent first calls do it once.
// The flag is set only on success, so a call after a failure tries again. prepare_tls passes the
// result on and logs a repeated installation at debug level.
TlsInstall install_tls_crypto_provider() {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  if (installed) return TlsInstall::AlreadyInstalled;
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
    return TlsInstall::Failed;
  }
  installed = true;
  return TlsInstall::Installed;
}

TlsInstall prepare_tls() {
  const TlsInstall result = install_tls_crypto_provider();
  if (result == TlsInstall::AlreadyInstalled && log::enabled(log::Level::Debug)) {
    log::debug("kova.startup", "crypto_provider_already_installed");
  }
  return result;
}

}  // namespace kova::app
