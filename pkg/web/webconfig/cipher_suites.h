#pragma once

// Which TLS 1.2 cipher suites corvid offers. Only suites with forward secrecy
// and authenticated encryption are accepted: ECDHE key exchange with AES-GCM
// or ChaCha20-Poly1305. Every other suite of the IANA registry is refused
// with the reason it falls short, taken from corvid's own table of the
// registry, so the reason is the same whatever OpenSSL corvid runs on. TLS
// 1.3 suites are not chosen here; OpenSSL offers its own set, all of which
// meet that bar.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"

namespace corvid::web::webconfig {

// The accepted suites by their IANA names, in the order corvid prefers them
// when the file names none.
inline constexpr std::array<std::string_view, 6> kAcceptedCipherSuites = {
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",       "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
};

// The parts of a suite as the registry names them. Dh and Ecdh are the
// static exchanges; DH_anon and ECDH_anon are ephemeral (Dhe, Ecdhe) without
// authentication. Tls13 marks the suites that fix only the cipher and hash,
// Signal the two values that are not suites at all (SCSV).
// clang-format off
enum class KeyExchange : std::uint8_t {
  Null, Rsa, Dh, Dhe, Ecdh, Ecdhe, Psk, DhePsk, RsaPsk, EcdhePsk, Krb5, Srp, Eccpwd, Gost,
  Tls13, Signal,
};
enum class Authentication : std::uint8_t {
  None, Anon, Rsa, Dss, Ecdsa, Psk, Krb5, Srp, Eccpwd, Gost, Tls13,
};
enum class BulkCipher : std::uint8_t {
  Null, Rc4_40, Rc4_128, Rc2_40, Des40, Des, TripleDes, Idea, Seed, Aes128, Aes256,
  Camellia128, Camellia256, Aria128, Aria256, ChaCha20, Kuznyechik, Magma, Gost28147, Sm4,
  Aegis128L, Aegis256,
};
enum class CipherMode : std::uint8_t {
  None, Stream, Cbc, Gcm, Ccm, Ccm8, Poly1305, Ctr, Mgm, Aegis,
};
// clang-format on
// The record MAC; Aead when the cipher authenticates the records itself.
enum class RecordMac : std::uint8_t { None, Aead, Md5, Sha1, Sha256, Sha384, Omac, Imit };

// One row of the IANA TLS cipher suite registry.
struct CipherSuite {
  std::uint16_t code;  // the two bytes on the wire
  std::string_view name;
  KeyExchange kx;
  Authentication auth;
  BulkCipher cipher;
  CipherMode mode;
  RecordMac mac;
};

// Every named suite of the registry, by code.
std::span<const CipherSuite> IanaCipherSuites();

// The registry's row named `name`, or null when no suite has that name.
const CipherSuite* FindCipherSuite(std::string_view name);

// Why the suite `name` (IANA) is refused, as a phrase that names it: empty
// when it is accepted. Depends on the table only, not on the library.
std::string CipherSuiteRefusal(std::string_view name);

// A TLS 1.2 suite the OpenSSL in this process can offer: both its names.
struct LibrarySuite {
  std::string iana;
  std::string openssl;
};

// The TLS 1.2 suites this process's OpenSSL can offer to a client: those it
// was built with, its providers can run and its security level allows.
const std::vector<LibrarySuite>& LibraryCipherSuites();

// The OpenSSL cipher list of the suites `names` (IANA), in their order; all
// accepted ones that `offered` holds when `names` is empty. The error says
// why a name is refused, or that the library cannot offer it.
utils::Error OpenSslCipherList(const std::vector<std::string>& names,
                               const std::vector<LibrarySuite>& offered, std::string& list);

// The same against LibraryCipherSuites().
utils::Error OpenSslCipherList(const std::vector<std::string>& names, std::string& list);

}  // namespace corvid::web::webconfig
