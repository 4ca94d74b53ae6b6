// OpenSSL initialisation, done once per process.
#include "core/tls.hpp"

#include <mutex>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "kova/http/client.hpp"
#include "kova/log/log.hpp"
#include "kova/ws/client.hpp"

namespace kova::app {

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

bool holds_pem_certificate(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  const bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

void install_extra_trust_anchor(const std::string& pem) {
  http::set_extra_trust_anchor(pem);
  ws::set_extra_trust_anchor(pem);
}

}  // namespace kova::app
