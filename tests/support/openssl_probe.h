#pragma once

// Questions a test asks the OpenSSL it runs on before it relies on a suite,
// a group or the library's defaults: what a machine's build or policy leaves
// out differs, and a test must hold on any of them. Each answer comes from a
// fresh context, as a server made now would see it.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::testing_support {

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

inline SslCtxPtr NewServerCtx() {
  return SslCtxPtr(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
}

// Whether a TLS 1.2 server here can offer the suite `iana` (its IANA name):
// the library knows it, and its providers and security level allow it.
inline bool LibraryOffersSuite(const std::string& iana) {
  const char* name = OPENSSL_cipher_name(iana.c_str());
  SslCtxPtr ctx = NewServerCtx();
  if (!ctx || name == nullptr || std::strcmp(name, "(NONE)") == 0) return false;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx.get(), name) != 1) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  STACK_OF(SSL_CIPHER)* supported = ssl ? SSL_get1_supported_ciphers(ssl.get()) : nullptr;
  bool found = false;
  for (int i = 0; supported != nullptr && i < sk_SSL_CIPHER_num(supported); ++i) {
    const char* standard = SSL_CIPHER_standard_name(sk_SSL_CIPHER_value(supported, i));
    found = found || (standard != nullptr && iana == standard);
  }
  sk_SSL_CIPHER_free(supported);
  return found;
}

// Whether the library can key exchanges with the group `group` (OpenSSL's
// name: "X25519", "P-256", ...).
inline bool LibraryHasGroup(const std::string& group) {
  SslCtxPtr ctx = NewServerCtx();
  const bool ok = ctx && SSL_CTX_set1_groups_list(ctx.get(), group.c_str()) == 1;
  ERR_clear_error();
  return ok;
}

// The groups of `wanted` the library has, in that order.
inline std::vector<std::string> AvailableGroups(const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const std::string& g : wanted) {
    if (LibraryHasGroup(g)) out.push_back(g);
  }
  return out;
}

// The TLS 1.3 suites (IANA names) a server context offers before anything
// is set on it: the library's defaults under its configuration.
inline std::vector<std::string> DefaultTls13Suites() {
  std::vector<std::string> out;
  SslCtxPtr ctx = NewServerCtx();
  const STACK_OF(SSL_CIPHER)* ciphers = ctx ? SSL_CTX_get_ciphers(ctx.get()) : nullptr;
  for (int i = 0; ciphers != nullptr && i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    if (std::string_view(SSL_CIPHER_get_version(c)) == "TLSv1.3") {
      out.emplace_back(SSL_CIPHER_standard_name(c));
    }
  }
  return out;
}

}  // namespace corvid::testing_support
