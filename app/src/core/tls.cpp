// The process-wide TLS set-up: OpenSSL, initialised by its first user.
#include "core/tls.hpp"

#include <atomic>

#include <openssl/pem.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include "kova/http/client.hpp"
#include "kova/log/log.hpp"
#include "kova/ws/client.hpp"

namespace kova::app {

TlsInstall install_tls_crypto_provider() {
  // OpenSSL's default provider is the process's: the library loads its configuration, providers
  // and error texts itself when the first secure connection makes its context, so start-up pays
  // nothing for it and a failure there is that connection's error.
  static std::atomic<bool> installed{false};
  return installed.exchange(true) ? TlsInstall::AlreadyInstalled : TlsInstall::Installed;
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
