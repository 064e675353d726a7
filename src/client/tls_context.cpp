#include "client/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <string>

namespace orvane {

namespace ssl = boost::asio::ssl;

namespace {

const char* nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// OpenSSL decodes a certificate's extensions (key identifiers, constraints) on first use
// and keeps them in the certificate. Two handshakes on two threads that verify against
// the same fresh authority can both decode them, one replacing what the other is reading
// (an uncaught race in OpenSSL 3.0). Decoding every trusted certificate here, while only
// this thread holds the context, leaves nothing for the handshakes to fill.
void fillCertificateCaches(X509_STORE* store) {
  X509_STORE_lock(store);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
  }
  X509_STORE_unlock(store);
}

ssl::context* makeContext() {
  auto* ctx = new ssl::context(ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  // SSL_CERT_FILE and SSL_CERT_DIR replace the system's store; OpenSSL's own lookup would
  // read each of them beside the system's defaults instead.
  const char* file = nonEmptyEnv("SSL_CERT_FILE");
  const char* dir = nonEmptyEnv("SSL_CERT_DIR");
  if (file != nullptr || dir != nullptr) {
    // A file or folder that does not load leaves nothing trusted: every handshake fails.
    if (file != nullptr) SSL_CTX_load_verify_file(c, file);
    if (dir != nullptr) SSL_CTX_load_verify_dir(c, dir);
  } else {
    SSL_CTX_set_default_verify_paths(c);
  }
  ERR_clear_error();
  fillCertificateCaches(SSL_CTX_get_cert_store(c));
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

}  // namespace

ssl::context& tlsClientContext() {
  static ssl::context* ctx = makeContext();  // never destroyed: connections may outlive main
  return *ctx;
}

boost::system::error_code prepareTlsClient(SSL* s, std::string_view host, std::string_view alpn) {
  const std::string name(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok = true;
  if (isIpLiteral(name)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;  // no SNI for addresses (RFC 6066 3)
  } else {
    ok = SSL_set_tlsext_host_name(s, name.c_str()) == 1 && SSL_set1_host(s, name.c_str()) == 1;
  }
  if (ok && !alpn.empty()) {
    ok = SSL_set_alpn_protos(s, reinterpret_cast<const unsigned char*>(alpn.data()),
                             static_cast<unsigned>(alpn.size())) == 0;  // 0 is success here
  }
  if (!ok) return {static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()};
  return {};
}

std::string_view negotiatedAlpn(const SSL* s) {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(s, &data, &length);
  return {reinterpret_cast<const char*>(data), length};
}

}  // namespace orvane
