/*
 * Turns a TlsServerConfig into a ready OpenSSL server context and swaps in a fresh one when the
 * files behind it change. NewSslContext builds each context through Fill, which loads the key
 * pair, then the protocol limits, then the client CAs, and stops at the first error.
 * TlsContextSource holds the context in use with a stamp of the files it was built from; Current
 * compares stamps and rebuilds under the mutex. A context is handed out only once it is complete,
 * so a failed rebuild leaves the one in use untouched.
 */
#include "pkg/web/webconfig/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/buffer.hpp>

#include "pkg/logger/logger.h"
#include "pkg/utils/file.h"
#include "pkg/web/webconfig/cipher_suites.h"

namespace corvid::web::webconfig {
namespace {

namespace ssl = boost::asio::ssl;

int ProtocolVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::TLS10:
      return TLS1_VERSION;
    case TlsVersion::TLS11:
      return TLS1_1_VERSION;
    case TlsVersion::TLS12:
      return TLS1_2_VERSION;
    case TlsVersion::TLS13:
      return TLS1_3_VERSION;
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return TLS1_2_VERSION;
}

// OpenSSL's reason for the last failure, or `fallback`.
std::string SslReason(const char* fallback) {
  // The code is read before the queue is cleared; clearing keeps an old failure from being blamed
  // on a later OpenSSL call. The result is a copy, so `fallback` may point into a temporary.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : fallback;
}

// True when `pem` holds a private key that OpenSSL can read.
bool IsPemKey(const std::string& pem) {
  // The BIO reads straight from `pem` without copying, so the string must outlive it. Both free
  // calls below accept null.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key =
      bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  const bool ok = key != nullptr;
  EVP_PKEY_free(key);
  BIO_free(bio);
  ERR_clear_error();
  return ok;
}

// Certificates asked for but not checked: any certificate will do.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

// The server's certificate chain and its private key, which must match.
utils::Error LoadKeyPair(const TlsServerConfig& config, ssl::context& ctx) {
  std::string cert, key;
  if (auto err = utils::ReadFile(config.CertFile, cert))
    return err.Wrap("tls_server_config.cert_file: ");
  if (auto err = utils::ReadFile(config.KeyFile, key))
    return err.Wrap("tls_server_config.key_file: ");
  boost::system::error_code ec;
  // The certificate goes in first, because OpenSSL compares the private key with the certificate
  // already loaded.
  ctx.use_certificate_chain(boost::asio::buffer(cert), ec);
  if (ec) {
    return utils::Error("tls_server_config.cert_file " + config.CertFile +
                        ": not a PEM certificate: " + SslReason(ec.message().c_str()));
  }
  ctx.use_private_key(boost::asio::buffer(key), ssl::context::pem, ec);
  // An error from use_private_key can mean unreadable text or a readable key of another
  // certificate. Parsing the key again on its own tells the two apart, so the operator gets the
  // right message.
  const bool isKey = !ec || IsPemKey(key);
  std::fill(key.begin(), key.end(), '\0');
  if (!isKey) {
    // IsPemKey has emptied the error queue by now, so the reason shown is the message kept in
    // `ec`.
    return utils::Error("tls_server_config.key_file " + config.KeyFile +
                        ": not a PEM private key: " + SslReason(ec.message().c_str()));
  }
  if (ec || SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    ERR_clear_error();
    return utils::Error("tls_server_config: key_file " + config.KeyFile +
                        " does not belong to cert_file " + config.CertFile);
  }
  return {};
}

// The protocol versions, TLS 1.2 cipher suites and curves on offer.
utils::Error SetProtocols(const TlsServerConfig& config, SSL_CTX* native) {
  // The comparisons here and below rely on TlsVersion listing its versions from oldest to newest.
  if (config.MinVersion < TlsVersion::TLS12 || config.MaxVersion < TlsVersion::TLS12) {
    return utils::Error("tls_server_config: corvid does not offer TLS 1.0 or 1.1");
  }
  if (config.MaxVersion < config.MinVersion) {
    return utils::Error("tls_server_config: max_version is below min_version");
  }
  if (SSL_CTX_set_min_proto_version(native, ProtocolVersion(config.MinVersion)) != 1 ||
      SSL_CTX_set_max_proto_version(native, ProtocolVersion(config.MaxVersion)) != 1) {
    return utils::Error("tls_server_config: " + SslReason("cannot set the protocol versions"));
  }
  // Without cipher_suites, the accepted set: OpenSSL's own default would
  // also offer suites without forward secrecy.
  std::string list;
  if (auto err = OpenSslCipherList(config.CipherSuites, list)) return err;
  // This list governs TLS 1.2 and below; OpenSSL keeps the TLS 1.3 suites in a separate setting,
  // which stays at its default.
  if (SSL_CTX_set_cipher_list(native, list.c_str()) != 1) {
    return utils::Error("tls_server_config.cipher_suites: " + SslReason("no usable cipher suite"));
  }
  if (!config.CurvePreferences.empty()) {
    std::string groups;
    // Joined in order of preference: "X25519" and "P-256" become "X25519:P-256".
    for (const std::string& g : config.CurvePreferences) groups += (groups.empty() ? "" : ":") + g;
    if (SSL_CTX_set1_groups_list(native, groups.c_str()) != 1) {
      return utils::Error("tls_server_config.curve_preferences: " +
                          SslReason("cannot set the curves"));
    }
  }
  return {};
}

// The certificate authorities client certificates are checked against and
// named to clients; none without a client_ca_file.
utils::Error LoadClientCAs(const TlsServerConfig& config, SSL_CTX* native) {
  if (config.ClientCAFile.empty()) return {};
  std::string pem;
  // The text itself is not used: this read gives a plain file error, while OpenSSL opens the file
  // again by its path.
  if (auto err = utils::ReadFile(config.ClientCAFile, pem)) {
    return err.Wrap("tls_server_config.client_ca_file: ");
  }
  // These are only the names sent to clients as a hint; the certificates used for checking are
  // loaded separately by the next call.
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(config.ClientCAFile.c_str());
  if (names == nullptr ||
      SSL_CTX_load_verify_locations(native, config.ClientCAFile.c_str(), nullptr) != 1) {
    if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
    return utils::Error("tls_server_config.client_ca_file " + config.ClientCAFile +
                        ": no PEM certificate: " + SslReason("cannot load it"));
  }
  // The context takes ownership of `names`, so only the failure path above frees them.
  SSL_CTX_set_client_CA_list(native, names);
  return {};
}

// Whether client certificates are asked for, required and checked.
void SetClientAuth(ClientAuth auth, SSL_CTX* native) {
  // Resumed sessions must keep the client check of the first handshake.
  static constexpr unsigned char kSessionContext[] = "corvid";
  // The size leaves out the closing NUL, so the context is the six letters alone.
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  switch (auth) {
    case ClientAuth::NoClientCert:
      SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::RequestClientCert:
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER, AcceptAny);
      break;
    case ClientAuth::RequireAnyClientCert:
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
      break;
    case ClientAuth::VerifyClientCertIfGiven:
      // With a null callback OpenSSL's own verdict stands: a bad certificate ends the handshake,
      // while a client that sends none is let in.
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::RequireAndVerifyClientCert:
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
}

// On an error `ctx` is left partly configured, so the caller must discard it.
utils::Error Fill(const TlsServerConfig& config, ssl::context& ctx) {
  SSL_CTX* native = ctx.native_handle();
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                  ssl::context::single_dh_use);
  // The server's order of suites wins, except that a client that puts
  // ChaCha20-Poly1305 first (one without AES instructions) gets it.
  SSL_CTX_set_options(
      native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  if (auto err = LoadKeyPair(config, ctx)) return err;
  if (auto err = SetProtocols(config, native)) return err;
  if (auto err = LoadClientCAs(config, native)) return err;
  SetClientAuth(config.ClientAuthType, native);
  return {};
}

// Adds one entry per configured file, for example "12:1800:1700000000.5;" for inode 12, 1800 bytes
// and a modification time with 5 nanoseconds. The nanoseconds are not padded, as stamps are only
// compared for equality. A file that cannot be examined gets an entry too, so its disappearance
// and its return both count as changes.
void AppendStamp(const std::string& path, std::string& out) {
  if (path.empty()) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out += "missing;";
    return;
  }
  out += std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ';';
}

}  // namespace

utils::Error NewSslContext(const TlsServerConfig& config, std::shared_ptr<ssl::context>& out) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  if (auto err = Fill(config, *ctx)) return err;
  out = std::move(ctx);
  return {};
}

utils::Error TlsContextSource::New(TlsServerConfig config, std::shared_ptr<TlsContextSource>& out) {
  auto source = std::shared_ptr<TlsContextSource>(new TlsContextSource());
  source->config_ = std::move(config);
  // Stamped before loading: a file replaced in between then differs from the stamp at the next
  // check and is loaded again. Stamping afterwards would hide that change.
  source->loaded_ = source->stamp();
  if (auto err = NewSslContext(source->config_, source->current_)) return err;
  source->checked_ = std::chrono::steady_clock::now();
  out = std::move(source);
  return {};
}

TlsContextSource::Stamp TlsContextSource::stamp() const {
  Stamp s;
  AppendStamp(config_.CertFile, s.state);
  AppendStamp(config_.KeyFile, s.state);
  AppendStamp(config_.ClientCAFile, s.state);
  return s;
}

// The lock is held through a reload, so other callers wait for it and one change is loaded once.
// The returned pointer keeps a replaced context alive for as long as its connections need it.
std::shared_ptr<ssl::context> TlsContextSource::Current() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // With a check at 0 s, a call at 0.9 s returns without touching the files and one at 1.0 s looks
  // at them.
  if (now - checked_ < kCheckInterval) return current_;
  checked_ = now;
  Stamp seen = stamp();
  if (seen == loaded_) return current_;
  // Remembered even when loading fails: the next change tries again, and an
  // unchanged broken pair is not reported every second.
  loaded_ = std::move(seen);
  std::shared_ptr<ssl::context> fresh;
  // If a new certificate lands before its key, the pair does not match and the old context stays;
  // writing the key changes the stamp again, and that load succeeds.
  if (auto err = NewSslContext(config_, fresh)) {
    logger::Warnf("Failed to reload the TLS certificate, keeping the previous one: {}", err);
    return current_;
  }
  logger::Infof("Reloaded the TLS certificate from {}", config_.CertFile);
  current_ = std::move(fresh);
  return current_;
}

}  // namespace corvid::web::webconfig
