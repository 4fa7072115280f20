#pragma once

// Which TLS 1.2 cipher suites corvid offers. Only suites with forward secrecy
// and authenticated encryption are accepted: ECDHE key exchange with AES-GCM
// or ChaCha20-Poly1305. Every other suite OpenSSL knows is refused with the
// reason it falls short. TLS 1.3 suites are not chosen here; OpenSSL offers
// its own set, all of which meet that bar.

#include <array>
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

// Why the suite `name` (IANA) is refused, as a phrase that names it: empty
// when it is accepted.
std::string CipherSuiteRefusal(std::string_view name);

// The OpenSSL cipher list of the suites `names` (IANA), in their order; all
// accepted ones when `names` is empty. The error says why a name is refused.
utils::Error OpenSslCipherList(const std::vector<std::string>& names, std::string& list);

}  // namespace corvid::web::webconfig
