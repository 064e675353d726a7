#include "client/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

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

// The sessions one thread keeps for resumption, by what the handshake that made them
// verified and offered (see sessionKey). Only that thread's handshakes use them, so no lock.
class SessionCache {
 public:
  // Tickets kept per key (a server sends two per TLS 1.3 handshake), and keys kept.
  static constexpr std::size_t kPerKey = 4;
  static constexpr std::size_t kKeys = 32;

  SessionCache() = default;
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;
  ~SessionCache() {
    for (auto& [key, sessions] : byKey_) {
      for (SSL_SESSION* s : sessions) SSL_SESSION_free(s);
    }
  }

  // Takes over `session`.
  void keep(const std::string& key, SSL_SESSION* session) {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) {
      if (byKey_.size() >= kKeys) drop(byKey_.begin());
      it = byKey_.emplace(key, std::deque<SSL_SESSION*>()).first;
    }
    auto& sessions = it->second;
    if (sessions.size() >= kPerKey) {
      SSL_SESSION_free(sessions.front());
      sessions.pop_front();
    }
    sessions.push_back(session);
  }

  // The newest resumable session for `key`, the caller's to free, or null. A TLS 1.3
  // session leaves the cache: its ticket is for one connection.
  SSL_SESSION* take(const std::string& key) {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return nullptr;
    auto& sessions = it->second;
    while (!sessions.empty()) {
      SSL_SESSION* s = sessions.back();
      if (SSL_SESSION_is_resumable(s) != 1) {
        sessions.pop_back();
        SSL_SESSION_free(s);
        continue;
      }
      if (SSL_SESSION_get_protocol_version(s) >= TLS1_3_VERSION) {
        sessions.pop_back();
        return s;
      }
      // An earlier protocol's session serves many connections: each gets a copy of its own
      // (see onNewSession).
      return SSL_SESSION_dup(s);
    }
    return nullptr;
  }

  static SessionCache& ofThisThread() {
    thread_local SessionCache cache;
    return cache;
  }

 private:
  using Map = std::unordered_map<std::string, std::deque<SSL_SESSION*>>;
  void drop(Map::iterator it) {
    for (SSL_SESSION* s : it->second) SSL_SESSION_free(s);
    byKey_.erase(it);
  }
  Map byKey_;
};

// What a session may be resumed for: the name or address its certificate was checked
// against, the port, and the ALPN offer.
std::string sessionKey(std::string_view host, unsigned port, std::string_view alpn) {
  std::string key(host);
  key += ':';
  key += std::to_string(port);
  key += '/';
  key += alpn;
  return key;
}

void freeKey(void*, void* key, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(key);
}

// Where each SSL of ours holds its session key.
int keyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeKey);
  return index;
}

// A server's new session (a TLS 1.3 ticket comes after the handshake, read with the data).
// The cache keeps a copy: OpenSSL marks the connection's own session object as not to be
// resumed when the connection ends without a close_notify, as ours usually do (idle,
// GOAWAY), and a ticket in the cache would go with it.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
  const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, keyIndex()));
  if (key == nullptr) return 0;
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) SessionCache::ofThisThread().keep(*key, copy);
  return 0;  // the session stays OpenSSL's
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
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(c, onNewSession);
  keyIndex();
  return ctx;
}

}  // namespace

ssl::context& tlsClientContext() {
  static ssl::context* ctx = makeContext();  // never destroyed: connections may outlive main
  return *ctx;
}

boost::system::error_code prepareTlsClient(SSL* s, std::string_view host, unsigned port,
                                           std::string_view alpn) {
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
  auto key = std::make_unique<std::string>(sessionKey(host, port, alpn));
  if (SSL_SESSION* session = SessionCache::ofThisThread().take(*key)) {
    SSL_set_session(s, session);
    SSL_SESSION_free(session);
  }
  if (SSL_set_ex_data(s, keyIndex(), key.get()) == 1) (void)key.release();
  return {};
}

std::string_view negotiatedAlpn(const SSL* s) {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(s, &data, &length);
  return {reinterpret_cast<const char*>(data), length};
}

}  // namespace orvane
