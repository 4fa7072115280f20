/*
 * Translates IANA cipher suite names into an OpenSSL cipher list and explains each name it
 * refuses. A table of the suites OpenSSL knows is built on first use and then only read.
 * CipherSuiteRefusal() looks a name up there before comparing it with the accepted list, and
 * OpenSslCipherList() relies on that order when it fetches the OpenSSL name.
 */
#include "pkg/web/webconfig/cipher_suites.h"

#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>

namespace corvid::web::webconfig {
namespace {

// What OpenSSL says of one suite it knows.
struct Suite {
  std::string iana;
  std::string openssl;
  bool tls13 = false;
  int kx = NID_undef;
  int auth = NID_undef;
  int cipher = NID_undef;
  bool aead = false;
};

// Every suite this OpenSSL knows, the weak and the NULL ones included, so
// that a refused name is told apart from a misspelt one.
const std::vector<Suite>& KnownSuites() {
  static const std::vector<Suite> suites = [] {
    std::vector<Suite> out;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> all(SSL_CTX_new(TLS_server_method()),
                                                          SSL_CTX_free);
    // ALL leaves out the suites without encryption; COMPLEMENTOFALL adds them.
    if (!all || SSL_CTX_set_cipher_list(all.get(), "ALL:COMPLEMENTOFALL") != 1) return out;
    const STACK_OF(SSL_CIPHER)* known = SSL_CTX_get_ciphers(all.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(known); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(known, i);
      const char* standard = SSL_CIPHER_standard_name(c);
      // Lookups go by the IANA name, so a suite without one could not be found.
      if (standard == nullptr) continue;
      out.push_back(Suite{standard, SSL_CIPHER_get_name(c),
                          std::string_view(SSL_CIPHER_get_version(c)) == "TLSv1.3",
                          SSL_CIPHER_get_kx_nid(c), SSL_CIPHER_get_auth_nid(c),
                          SSL_CIPHER_get_cipher_nid(c), SSL_CIPHER_is_aead(c) == 1});
    }
    return out;
  }();
  return suites;
}

const Suite* Find(std::string_view name) {
  const auto& suites = KnownSuites();
  const auto found =
      std::find_if(suites.begin(), suites.end(), [&](const Suite& s) { return s.iana == name; });
  // The table does not change once built, so the pointer stays valid after the call.
  return found == suites.end() ? nullptr : &*found;
}

// The first shortcoming of a TLS 1.2 suite, in the order that matters most.
std::string Shortcoming(const Suite& s) {
  switch (s.kx) {
    case NID_kx_ecdhe:
      break;
    case NID_kx_rsa:
      return "RSA key exchange has no forward secrecy";
    case NID_kx_dhe:
      return "finite-field Diffie-Hellman key exchange; only ECDHE is offered";
    case NID_kx_psk:
    case NID_kx_rsa_psk:
      return "pre-shared key exchange has no forward secrecy";
    default:
      return "not an ECDHE key exchange with a certificate";
  }
  if (s.auth != NID_auth_rsa && s.auth != NID_auth_ecdsa) {
    return "anonymous: the server is not authenticated";
  }
  if (s.cipher == NID_undef) return "NULL cipher: nothing is encrypted";
  if (!s.aead) return "CBC mode is not authenticated encryption";
  // Reached by ECDHE suites with another authenticated cipher, such as AES-CCM.
  return "an authenticated cipher other than AES-GCM or ChaCha20-Poly1305";
}

std::string AcceptedList() {
  std::string out;
  for (std::string_view n : kAcceptedCipherSuites) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

std::string CipherSuiteRefusal(std::string_view name) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  const Suite* suite = Find(name);
  // An accepted name also ends here when the OpenSSL in use lacks the suite.
  if (suite == nullptr) return "unknown cipher suite " + quoted;
  // Must come before Shortcoming(), whose key exchange test is meant for TLS 1.2 suites and would
  // give a misleading reason.
  if (suite->tls13) {
    return quoted + " is a TLS 1.3 suite; only TLS 1.2 suites can be chosen";
  }
  if (std::find(kAcceptedCipherSuites.begin(), kAcceptedCipherSuites.end(), name) !=
      kAcceptedCipherSuites.end()) {
    return {};
  }
  return "cipher suite " + quoted + " is refused: " + Shortcoming(*suite) +
         " (accepted: " + AcceptedList() + ")";
}

utils::Error OpenSslCipherList(const std::vector<std::string>& names, std::string& list) {
  list.clear();
  const auto add = [&](std::string_view name) -> utils::Error {
    if (std::string refusal = CipherSuiteRefusal(name); !refusal.empty()) {
      return utils::Error("tls_server_config.cipher_suites: " + refusal);
    }
    if (!list.empty()) list += ':';
    // Find() cannot return null here, since an unknown name has been refused above.
    // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 is added as ECDHE-RSA-AES128-GCM-SHA256.
    list += Find(name)->openssl;
    return {};
  };
  if (names.empty()) {
    for (std::string_view n : kAcceptedCipherSuites) {
      if (auto err = add(n)) return err;
    }
    return {};
  }
  for (const std::string& n : names) {
    // Stops at the first refused name; the list then still holds the suites before it, so it is of
    // use only when no error is returned.
    if (auto err = add(n)) return err;
  }
  return {};
}

}  // namespace corvid::web::webconfig
