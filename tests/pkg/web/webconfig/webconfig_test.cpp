/*
 * Exercises the web configuration from text to running behaviour: the YAML parser and file loader,
 * the cipher suite registry, the password check with its handler, and the building of an OpenSSL
 * server context. Parser tests run tables of small files, each paired with the outcome or a piece
 * of the message it must give. The password tests put a recording check and a hand-moved clock in
 * place of the real ones, so slots, waits and time windows come out the same on each run. The
 * context tests share one directory of certificates made with the openssl command before the first
 * of them runs, and ask the linked OpenSSL what it offers instead of assuming it.
 */
#include "pkg/web/webconfig/webconfig.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/logger/logger.h"
#include "pkg/web/webconfig/basic_auth.h"
#include "pkg/web/webconfig/cipher_suites.h"
#include "pkg/web/webconfig/tls_context.h"
#include "tests/pkg/web/test_certs.h"
#include "tests/support/bcrypt.h"
#include "tests/support/codecs.h"
#include "tests/support/openssl_probe.h"

namespace corvid::web::webconfig {
namespace {

namespace fs = std::filesystem;

using testing_support::Bcrypt;

using corvid::testing_support::Base64;

// Makes the value of an Authorization header: user and password joined by a colon, then Base64. An
// empty password still gives the colon, so a user "a" without a password encodes "a:". A user name
// with a colon in it would be read back as a shorter name, because the password may hold colons
// and the name may not.
std::string Basic(const std::string& user, const std::string& password) {
  return "Basic " + Base64(user + ":" + password);
}

TEST(WebConfigTest, ReadsEveryBuiltKey) {
  WebConfig c;
  // Seven characters of prefix, 22 of salt and 31 of digest make the 60 of a bcrypt hash. The
  // salt's 128 bits fill 21 characters and two bits of the 22nd, so that one must stand for a
  // multiple of 16 in bcrypt's alphabet; "e" stands for 32. The digest's 184 bits leave two spare
  // bits in its last character, and "a", which is 28, has both at zero.
  const std::string hash = "$2y$10$" + std::string(21, 'a') + "e" + std::string(31, 'a');
  auto err = ParseWebConfig(
      "tls_server_config:\n"
      "  cert_file: certs/server.crt\n"
      "  key_file: /abs/server.key\n"
      "  client_ca_file: ca.crt\n"
      "  client_auth_type: VerifyClientCertIfGiven\n"
      "  min_version: TLS13\n"
      "  max_version: TLS13\n"
      "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]\n"
      "  curve_preferences: [X25519, CurveP256]\n"
      "basic_auth_users:\n"
      "  alice: " +
          hash +
          "\n"
          "http_server_config:\n"
          "  headers:\n"
          "    Strict-Transport-Security: max-age=31536000\n"
          "    X-Frame-Options: deny\n",
      "/etc/corvid", c);
  ASSERT_FALSE(err) << err.Message();
  // A relative path is joined to the directory given as the second argument, as for the
  // certificate and the client CA. The absolute path of the key stays as written.
  EXPECT_EQ(c.Tls.CertFile, "/etc/corvid/certs/server.crt");
  EXPECT_EQ(c.Tls.KeyFile, "/abs/server.key");
  EXPECT_EQ(c.Tls.ClientCAFile, "/etc/corvid/ca.crt");
  EXPECT_EQ(c.Tls.ClientAuthType, ClientAuth::VerifyClientCertIfGiven);
  EXPECT_EQ(c.Tls.MinVersion, TlsVersion::TLS13);
  EXPECT_EQ(c.Tls.CipherSuites, std::vector<std::string>{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"});
  // Curve names are kept in one spelling whatever the file uses: CurveP256 is stored as P-256, the
  // form the context tests also use, while X25519 stays the same.
  EXPECT_EQ(c.Tls.CurvePreferences, (std::vector<std::string>{"X25519", "P-256"}));
  ASSERT_EQ(c.Users.size(), 1u);
  EXPECT_EQ(c.Users[0].Name, "alice");
  EXPECT_EQ(c.Users[0].Hash, hash);
  ASSERT_EQ(c.Headers.size(), 2u);
  // Headers keep the order of the file, so the second entry is the second header written there.
  EXPECT_EQ(c.Headers[1].name, "X-Frame-Options");
  EXPECT_EQ(c.Headers[1].value, "deny");
}

TEST(WebConfigTest, DefaultsWithoutTheOptionalKeys) {
  WebConfig c;
  // The same WebConfig takes three parses in a row. Each must start from the defaults, otherwise
  // what an earlier file set would show up in the later expectations.
  ASSERT_FALSE(ParseWebConfig("tls_server_config:\n  cert_file: a\n  key_file: b\n", "/d", c));
  EXPECT_TRUE(c.Tls.Enabled());
  EXPECT_EQ(c.Tls.MinVersion, TlsVersion::TLS12);
  EXPECT_EQ(c.Tls.MaxVersion, TlsVersion::TLS13);
  EXPECT_EQ(c.Tls.ClientAuthType, ClientAuth::NoClientCert);

  // A client CA alone asks for verified client certificates.
  ASSERT_FALSE(
      ParseWebConfig("tls_server_config: {cert_file: a, key_file: b, client_ca_file: c}", "/d", c));
  EXPECT_EQ(c.Tls.ClientAuthType, ClientAuth::RequireAndVerifyClientCert);

  // An empty file configures nothing: plain HTTP, no users.
  ASSERT_FALSE(ParseWebConfig("", "/d", c));
  // The parse before this one turned TLS on in the same object, so this also shows that an empty
  // file clears the earlier settings instead of leaving them in place.
  EXPECT_FALSE(c.Tls.Enabled());
  EXPECT_TRUE(c.Users.empty());
}

TEST(WebConfigTest, RefusesBrokenFilesWithTheirOwnMessage) {
  // Seven characters of prefix and 53 more give the 60 of a bcrypt hash, so the case that cuts it
  // to 59 is one character short.
  const std::string hash = "$2b$10$" + std::string(53, 'a');
  const struct {
    std::string text;
    // A fragment of the expected message, looked up with find. Where a case starts it with "line
    // N", the number of the line is checked as well.
    std::string message;
  } cases[] = {
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  certfile: c\n",
       "line 4: unknown key \"certfile\" in tls_server_config"},
      {"tls_server_confg: {}\n", "line 1: unknown key \"tls_server_confg\" in the file"},
      {"http_server_config:\n  http2: false\n",
       "http_server_config: http2 is not supported by corvid"},
      {"tls_server_config:\n  cert_file: a\n",
       "tls_server_config: cert_file is set but key_file is missing"},
      {"tls_server_config:\n  key_file: a\n",
       "tls_server_config: key_file is set but cert_file is missing"},
      {"tls_server_config:\n  min_version: TLS13\n",
       "tls_server_config: cert_file and key_file are missing"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: VerifyAll\n",
       "line 4: tls_server_config: unknown client_auth_type \"VerifyAll\""},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: "
       "RequireAndVerifyClientCert\n",
       "client_auth_type RequireAndVerifyClientCert needs client_ca_file"},
      {"tls_server_config: {cert_file: a, key_file: b, client_ca_file: c, client_auth_type: "
       "NoClientCert}",
       "client_ca_file is set but client_auth_type NoClientCert does not verify client "
       "certificates"},
      {"tls_server_config: {cert_file: a, key_file: b, min_version: TLS14}",
       "tls_server_config: unknown min_version \"TLS14\""},
      {"tls_server_config: {cert_file: a, key_file: b, min_version: TLS13, max_version: TLS12}",
       "max_version TLS12 is below min_version TLS13"},
      {"tls_server_config: {cert_file: a, key_file: b, curve_preferences: [P256]}",
       "tls_server_config: unknown curve \"P256\""},
      {"tls_server_config: {cert_file: [a], key_file: b}",
       "tls_server_config.cert_file must be a text"},
      {"basic_auth_users:\n  alice: plain-password\n",
       "line 2: basic_auth_users: the password hash of user \"alice\" is not a bcrypt hash"},
      {"basic_auth_users:\n  alice: $1$abcdefgh$0123456789012345678901\n", "is not a bcrypt hash"},
      {"basic_auth_users:\n  alice: \"" + hash.substr(0, 59) + "\"\n", "is not a bcrypt hash"},
      {"basic_auth_users:\n  \"a:b\": " + hash + "\n", "user name \"a:b\" must be non-empty"},
      {"http_server_config:\n  headers:\n    Content-Type: text/html\n",
       "line 3: http_server_config.headers: \"Content-Type\" is set by the server itself"},
      {"http_server_config:\n  headers:\n    www-authenticate: x\n",
       "\"www-authenticate\" is set by the server itself"},
      {"http_server_config:\n  headers:\n    \"X Bad\": x\n", "\"X Bad\" is not a header name"},
      {"http_server_config:\n  headers:\n    Content-Security-Policy: \"a\\r\\nSet-Cookie: x\"\n",
       "holds a line break"},
      {"basic_auth_users: [alice]\n", "basic_auth_users must be a mapping"},
      {"tls_server_config:\n  [cert_file]: a\n", "line 2: tls_server_config: a key must be a text"},
      {"basic_auth_users:\n  ~: x\n", "line 2: basic_auth_users: a key must be a text"},
      {"http_server_config:\n  headers:\n    {a: b}: x\n",
       "line 3: http_server_config.headers: a key must be a text"},
      {"http_server_config:\n  headers: on\n", "http_server_config.headers must be a mapping"},
      {"- tls_server_config\n", "the file must be a mapping"},
      {"tls_server_config: {cert_file: a\n", "yaml: line"},
  };
  for (const auto& c : cases) {
    WebConfig config;
    // A user left over from before makes the last check of the loop mean something: a parser that
    // returned its error without clearing the output would leave this entry behind, and the server
    // could then run with users the refused file does not name.
    config.Users.push_back(User{"left", "over"});
    const utils::Error err = ParseWebConfig(c.text, "/d", config);
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.Message().find(c.message), std::string::npos)
        << c.text << "\ngave: " << err.Message();
    EXPECT_TRUE(config.Users.empty()) << "a refused file configures nothing: " << c.text;
  }
}

// Every suite by name: the accepted ones, and each kind of refusal with
// its reason. The line is the entry's own.
TEST(WebConfigTest, AcceptsOnlyForwardSecretAuthenticatedSuites) {
  const struct {
    std::string name;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", ""},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", ""},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", ""},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", ""},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", ""},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", ""},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", "RSA key exchange has no forward secrecy"},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", "RSA key exchange has no forward secrecy"},
      {"TLS_RSA_WITH_NULL_SHA256", "RSA key exchange has no forward secrecy"},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "CBC mode is not authenticated encryption"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", "CBC mode is not authenticated encryption"},
      {"TLS_ECDHE_RSA_WITH_NULL_SHA", "NULL cipher: nothing is encrypted"},
      {"TLS_ECDH_anon_WITH_AES_128_CBC_SHA", "anonymous: the server is not authenticated"},
      {"TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", "finite-field Diffie-Hellman key exchange"},
      {"TLS_PSK_WITH_AES_128_GCM_SHA256", "pre-shared key exchange has no forward secrecy"},
      {"TLS_ECDHE_PSK_WITH_CHACHA20_POLY1305_SHA256",
       "not an ECDHE key exchange with a certificate"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CCM", "other than AES-GCM or ChaCha20-Poly1305"},
      {"TLS_ECDHE_RSA_WITH_ARIA_128_GCM_SHA256", "other than AES-GCM or ChaCha20-Poly1305"},
      {"TLS_AES_128_GCM_SHA256", "is a TLS 1.3 suite"},
      {"TLS_ECDHE_RSA_WITH_AES_512_GCM", "unknown cipher suite"},
      {"ECDHE-RSA-AES128-GCM-SHA256", "unknown cipher suite"},
      // Known to the registry though few libraries build them: the reason
      // is the same whether this OpenSSL has them or not.
      {"TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "finite-field Diffie-Hellman key exchange"},
      {"TLS_DH_anon_WITH_AES_128_GCM_SHA256", "finite-field Diffie-Hellman key exchange"},
      {"TLS_DH_RSA_WITH_AES_128_GCM_SHA256",
       "static Diffie-Hellman key exchange has no forward secrecy"},
      {"TLS_ECDH_ECDSA_WITH_AES_128_GCM_SHA256",
       "static Diffie-Hellman key exchange has no forward secrecy"},
      {"TLS_RSA_EXPORT_WITH_RC4_40_MD5", "RSA key exchange has no forward secrecy"},
      {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", "the RC4 stream cipher is broken"},
      {"TLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA", "CBC mode is not authenticated encryption"},
      {"TLS_ECDHE_ECDSA_WITH_CAMELLIA_128_GCM_SHA256", "other than AES-GCM or ChaCha20-Poly1305"},
      {"TLS_KRB5_WITH_3DES_EDE_CBC_SHA", "not an ECDHE key exchange with a certificate"},
      {"TLS_SRP_SHA_RSA_WITH_AES_128_CBC_SHA", "not an ECDHE key exchange with a certificate"},
      {"TLS_ECCPWD_WITH_AES_128_GCM_SHA256", "not an ECDHE key exchange with a certificate"},
      {"TLS_NULL_WITH_NULL_NULL", "not an ECDHE key exchange with a certificate"},
      {"TLS_AEGIS_128L_SHA256", "is a TLS 1.3 suite"},
      {"TLS_FALLBACK_SCSV", "is a signalling value, not a cipher suite"},
      {"tls_ecdhe_rsa_with_aes_128_gcm_sha256", "unknown cipher suite"},
  };
  for (const auto& c : cases) {
    // The suite is judged twice, by the refusal function directly and then through a whole file.
    // The two must agree, so a name the function accepts cannot be refused by the parser or the
    // other way round.
    EXPECT_EQ(CipherSuiteRefusal(c.name).empty(), c.refusal.empty()) << c.name;
    WebConfig config;
    const utils::Error err = ParseWebConfig(
        "tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites:\n"
        "    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n    - " +
            c.name + "\n",
        "/d", config);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      // The list starts with a fixed accepted suite, so the tested name is the last element. For
      // the case that tests that same suite the list simply holds it twice, which the parser
      // allows.
      EXPECT_EQ(config.Tls.CipherSuites.back(), c.name);
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find("line 6: tls_server_config.cipher_suites: "), std::string::npos)
        << err.Message();
    EXPECT_NE(err.Message().find("\"" + c.name + "\""), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find(c.refusal), std::string::npos) << err.Message();
  }
}

// Every row of the registry gets a reason of its own kind, and what the
// reasons leave over is exactly the accepted list.
TEST(WebConfigTest, EverySuiteOfTheRegistryHasItsReason) {
  std::set<std::string_view> names;
  std::vector<std::string> accepted;
  for (const CipherSuite& s : IanaCipherSuites()) {
    EXPECT_TRUE(names.insert(s.name).second) << s.name << " twice";
    // Compares addresses, not contents: the lookup must return the very row of the table. If two
    // rows had the same name, the lookup could give back just one of them and the other would fail
    // here, besides failing the insert above.
    EXPECT_EQ(FindCipherSuite(s.name), &s) << s.name;
    EXPECT_EQ(s.name.substr(0, 4), "TLS_") << s.name;
    const std::string refusal = CipherSuiteRefusal(s.name);
    if (refusal.empty()) {
      accepted.emplace_back(s.name);
      continue;
    }
    // These two texts are the catch-all answers. A suite in the table that got one of them would
    // mean that no specific rule covers its key exchange, cipher or mode, so a newly added row
    // with an unhandled kind fails here.
    EXPECT_EQ(refusal.find("unknown cipher suite"), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find("not one of the suites corvid offers"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("\"" + std::string(s.name) + "\""), std::string::npos) << refusal;
  }
  std::vector<std::string> listed(kAcceptedCipherSuites.begin(), kAcceptedCipherSuites.end());
  // Both lists are sorted first because the registry and the accepted list need not share an
  // order; what is compared is the set of names. The order of the accepted list matters elsewhere,
  // for the order in which suites are offered.
  std::sort(accepted.begin(), accepted.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(accepted, listed);
  // The registry's extent: 0x0000 to 0xD005, well over three hundred names.
  EXPECT_GT(IanaCipherSuites().size(), 330u);
  EXPECT_EQ(IanaCipherSuites().front().code, 0x0000);
  EXPECT_EQ(IanaCipherSuites().back().code, 0xD005);
}

// The table against every suite this OpenSSL knows: the same name stands for
// the same code, key exchange, authentication and cipher. A library without
// some suites checks fewer rows, never different ones.
TEST(WebConfigTest, TheRegistryAgreesWithTheLibrary) {
  testing_support::SslCtxPtr all = testing_support::NewServerCtx();
  ASSERT_TRUE(all);
  // In OpenSSL's cipher strings ALL leaves out the suites without encryption, and COMPLEMENTOFALL
  // adds those back. Together they give the widest list the library can compare with the table.
  ASSERT_EQ(SSL_CTX_set_cipher_list(all.get(), "ALL:COMPLEMENTOFALL"), 1);
  const STACK_OF(SSL_CIPHER)* known = SSL_CTX_get_ciphers(all.get());
  // Translates OpenSSL's key exchange identifiers into the table's own values. Several identifiers
  // may share one value, as the two GOST ones do, and the "any" identifier is what OpenSSL reports
  // for TLS 1.3 suites, whose names say nothing about the key exchange.
  const auto kx = [](int nid) {
    switch (nid) {
      case NID_kx_rsa:
        return KeyExchange::Rsa;
      case NID_kx_ecdhe:
        return KeyExchange::Ecdhe;
      case NID_kx_dhe:
        return KeyExchange::Dhe;
      case NID_kx_psk:
        return KeyExchange::Psk;
      case NID_kx_rsa_psk:
        return KeyExchange::RsaPsk;
      case NID_kx_dhe_psk:
        return KeyExchange::DhePsk;
      case NID_kx_ecdhe_psk:
        return KeyExchange::EcdhePsk;
      case NID_kx_srp:
        return KeyExchange::Srp;
      case NID_kx_gost:
      case NID_kx_gost18:
        return KeyExchange::Gost;
      case NID_kx_any:
        return KeyExchange::Tls13;
      default:
        return KeyExchange::Signal;  // matches no row of a suite
    }
  };
  // The same translation for authentication. OpenSSL's null authentication is the table's Anon,
  // meaning the server is not authenticated, and "any" again marks a TLS 1.3 suite.
  const auto auth = [](int nid) {
    switch (nid) {
      case NID_auth_rsa:
        return Authentication::Rsa;
      case NID_auth_ecdsa:
        return Authentication::Ecdsa;
      case NID_auth_dss:
        return Authentication::Dss;
      case NID_auth_psk:
        return Authentication::Psk;
      case NID_auth_null:
        return Authentication::Anon;
      case NID_auth_srp:
        return Authentication::Srp;
      case NID_auth_gost01:
      case NID_auth_gost12:
        return Authentication::Gost;
      case NID_auth_any:
        return Authentication::Tls13;
      default:
        return Authentication::None;
    }
  };
  int checked = 0;
  for (int i = 0; i < sk_SSL_CIPHER_num(known); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(known, i);
    const char* standard = SSL_CIPHER_standard_name(c);
    // The two-byte number sent in the handshake, without the extra bits OpenSSL keeps in its
    // internal identifiers, so it can be compared with the code column of the table.
    const auto code = static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(c));
    if (standard == nullptr || code >= 0xFF00) continue;  // private use: no IANA name
    SCOPED_TRACE(standard);
    const CipherSuite* row = FindCipherSuite(standard);
    // A fatal check, because the lines after it read through the pointer. A suite the library
    // knows and the table lacks ends the test here, with its name shown by the trace above.
    ASSERT_NE(row, nullptr);
    ++checked;
    EXPECT_EQ(row->code, code);
    EXPECT_EQ(row->kx, kx(SSL_CIPHER_get_kx_nid(c)));
    EXPECT_EQ(row->auth, auth(SSL_CIPHER_get_auth_nid(c)));
    EXPECT_EQ(row->mac == RecordMac::Aead, SSL_CIPHER_is_aead(c) == 1);
    // OpenSSL gives a suite that encrypts nothing the undefined cipher identifier, which must go
    // together with the Null cipher of the row and with no other one.
    EXPECT_EQ(row->cipher == BulkCipher::Null, SSL_CIPHER_get_cipher_nid(c) == NID_undef);
    // OpenSSL's long cipher names hold the mode: "aes-128-gcm", "camellia-256-cbc".
    const std::string_view mode = row->mode == CipherMode::Gcm   ? "-gcm"
                                  : row->mode == CipherMode::Cbc ? "-cbc"
                                  : row->mode == CipherMode::Ccm || row->mode == CipherMode::Ccm8
                                      ? "-ccm"
                                      : "";
    // Rows in another mode, such as a stream cipher, give an empty text. Searching for it would
    // succeed on each name and prove nothing, so those rows skip the check. Both CCM variants look
    // for the same "-ccm", as they differ in the length of the tag and not in the cipher.
    if (!mode.empty()) {
      const std::string ln = OBJ_nid2ln(SSL_CIPHER_get_cipher_nid(c));
      EXPECT_NE(ln.find(mode), std::string::npos) << ln;
    }
  }
  // The loop skips suites it cannot compare, so without this line a library that listed none with
  // a standard name would pass the test with nothing checked.
  EXPECT_GT(checked, 0);
}

TEST(WebConfigTest, RefusesVersionsBelowTls12) {
  const struct {
    std::string versions;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"min_version: TLS12", ""},
      {"min_version: TLS13", ""},
      {"max_version: TLS12", ""},
      {"{min_version: TLS12, max_version: TLS12}", ""},
      {"min_version: TLS10", "min_version TLS10 is refused: corvid does not offer TLS 1.0 or 1.1"},
      {"min_version: TLS11", "min_version TLS11 is refused"},
      {"max_version: TLS11", "max_version TLS11 is refused"},
      {"{min_version: TLS10, max_version: TLS13}", "min_version TLS10 is refused"},
      {"{min_version: TLS13, max_version: TLS12}", "max_version TLS12 is below min_version TLS13"},
      {"min_version: SSL30", "unknown min_version \"SSL30\" (TLS12 or TLS13)"},
  };
  for (const auto& c : cases) {
    std::string text = "tls_server_config: {cert_file: a, key_file: b, ";
    // Completes the flow mapping opened on the line before. A single setting such as "min_version:
    // TLS12" gets the closing brace added; a pair written in braces loses its opening one and
    // keeps its own closing one. Both end as {cert_file: a, key_file: b, ...}, with the
    // certificate settings there so that a refusal can come from the versions alone.
    text += c.versions.front() == '{' ? c.versions.substr(1) : c.versions + "}";
    WebConfig config;
    const utils::Error err = ParseWebConfig(text, "/d", config);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << text << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << text;
    EXPECT_NE(err.Message().find(c.refusal), std::string::npos) << err.Message();
  }
}

TEST(WebConfigTest, AcceptsOnlyTheSecurityHeadersWithValuesBrowsersHonour) {
  const struct {
    std::string name, value;
    std::string refusal;  // empty: accepted
    // Left out in the refused cases, where it is an empty string and is not looked at.
    std::string written;  // the name written in answers
  } cases[] = {
      {"Strict-Transport-Security", "max-age=31536000; includeSubDomains", "",
       "Strict-Transport-Security"},
      {"Content-Security-Policy", "default-src 'self'", "", "Content-Security-Policy"},
      {"X-Frame-Options", "deny", "", "X-Frame-Options"},
      {"X-Frame-Options", "sameorigin", "", "X-Frame-Options"},
      {"X-Frame-Options", "SAMEORIGIN", "", "X-Frame-Options"},
      {"x-frame-options", "DENY", "", "X-Frame-Options"},
      {"X-Content-Type-Options", "nosniff", "", "X-Content-Type-Options"},
      {"X-XSS-Protection", "1; mode=block", "", "X-XSS-Protection"},
      {"X-Frame-Options", "foo", "X-Frame-Options must be deny or sameorigin, not \"foo\""},
      {"X-Frame-Options", "allow-from https://a.example", "must be deny or sameorigin"},
      {"X-Frame-Options", "", "must be deny or sameorigin, not \"\""},
      {"X-Content-Type-Options", "sniff", "X-Content-Type-Options must be nosniff, not \"sniff\""},
      {"Access-Control-Allow-Origin", "*",
       "\"Access-Control-Allow-Origin\" cannot be configured (only Strict-Transport-Security, "
       "Content-Security-Policy, X-Frame-Options, X-Content-Type-Options, X-XSS-Protection)"},
      {"Server", "corvid", "\"Server\" cannot be configured"},
      {"Set-Cookie", "a=b", "\"Set-Cookie\" cannot be configured"},
      {"Content-Type", "text/html", "\"Content-Type\" is set by the server itself"},
  };
  for (const auto& c : cases) {
    WebConfig config;
    // The value goes in double quotes so that YAML reads it as text whatever it holds. Without
    // them a lone "*" would be read as an alias, an empty value as null, and the test would meet a
    // YAML error instead of the header rules.
    const std::string text =
        "http_server_config:\n  headers:\n    " + c.name + ": \"" + c.value + "\"\n";
    const utils::Error err = ParseWebConfig(text, "/d", config);
    if (c.refusal.empty()) {
      ASSERT_FALSE(err) << text << err.Message();
      ASSERT_EQ(config.Headers.size(), 1u);
      // The name is written in its standard spelling even if the file has another, so
      // x-frame-options becomes X-Frame-Options. The value is kept as typed: "DENY" is accepted
      // without regard to case but stays in capitals.
      EXPECT_EQ(config.Headers[0].name, c.written);
      EXPECT_EQ(config.Headers[0].value, c.value);
      continue;
    }
    ASSERT_TRUE(err) << text;
    EXPECT_NE(err.Message().find("line 3: http_server_config.headers: " + std::string()),
              std::string::npos)
        << err.Message();
    EXPECT_NE(err.Message().find(c.refusal), std::string::npos) << err.Message();
  }
  // The same header twice, in two spellings.
  WebConfig config;
  // As YAML keys the two spellings are different texts, so a comparison of keys alone would let
  // both through. The repeat shows up when header names are compared without regard to case, and
  // the message quotes the second spelling as the file has it.
  const utils::Error err = ParseWebConfig(
      "http_server_config:\n  headers:\n    X-Frame-Options: deny\n    x-frame-options: deny\n",
      "/d", config);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("\"x-frame-options\" appears twice"), std::string::npos)
      << err.Message();
}

// Only the form of a hash is checked at start: a salt or digest that ends
// in a character bcrypt never writes there could never match, and is
// refused; any cost from 4 to 31 is taken as it is.
TEST(WebConfigTest, ChecksTheFormOfHashesOnly) {
  // In a bcrypt hash the characters from 0 to 6 are the version and cost, those from 7 to 28 the
  // salt and those from 29 to 59 the digest. Cutting at 7 therefore swaps version and cost while
  // keeping the rest, and changing position 28 or 59 touches just the last character of salt or
  // digest. The "+" put at position 20 lies inside the salt and is not in bcrypt's alphabet.
  const std::string good = Bcrypt("x");
  const struct {
    std::string hash;
    bool accepted;
  } cases[] = {
      {good, true},
      {"$2b$31$" + good.substr(7), true},
      {"$2a$04$" + good.substr(7), true},
      {"$2y$04$" + good.substr(7), true},
      {good.substr(0, 28) + "v" + good.substr(29), false},  // salt's last character
      {good.substr(0, 59) + "/", false},                    // digest's last character
      {"$2b$03$" + good.substr(7), false},
      {"$2b$32$" + good.substr(7), false},
      {"$2x$04$" + good.substr(7), false},
      {good.substr(0, 20) + "+" + good.substr(21), false},
  };
  for (const auto& c : cases) {
    WebConfig config;
    const utils::Error err =
        ParseWebConfig("basic_auth_users:\n  alice: \"" + c.hash + "\"\n", "/d", config);
    // Parsing does not compute a hash, which is why the case with cost 31 can be in this table
    // without holding up the test.
    EXPECT_EQ(!err, c.accepted) << c.hash << ": " << err.Message();
  }
}

TEST(WebConfigTest, TheDocumentedExampleIsAValidFile) {
  std::ifstream in(std::string(CORVID_SOURCE_DIR) + "/docs/web-configuration.md");
  std::string line, example;
  bool inside = false;
  while (std::getline(in, line)) {
    // Finds the example by its first line, a YAML comment with the file's path. That line is not
    // copied; the lines after it are, up to the closing fence of the code block. Changing this
    // line in the documentation means changing it here too.
    if (line == "# /etc/vela-exporter/web-config.yml") {
      inside = true;
    } else if (inside && line == "```") {
      break;
    } else if (inside) {
      example += line + "\n";
    }
  }
  // Catches both a document that could not be opened and one whose marker line has changed. An
  // empty text is a valid configuration, so without this check the parse itself would succeed and
  // the failure would show up later as missing settings.
  ASSERT_FALSE(example.empty());
  WebConfig c;
  const utils::Error err = ParseWebConfig(example, "/etc/vela-exporter", c);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c.Tls.CertFile, "/etc/vela-exporter/corvid.crt");
  ASSERT_EQ(c.Users.size(), 1u);
  EXPECT_EQ(c.Headers.size(), 3u);
}

TEST(WebConfigTest, LoadNamesAMissingFile) {
  WebConfig c;
  auto err = LoadWebConfig("/nonexistent/web.yml", c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open /nonexistent/web.yml: no such file or directory");
}

// The reader keeps both entries of a key written twice; which one a walk
// takes is not what the author can know, so the file is refused, both lines
// named, wherever the key stands.
TEST(WebConfigTest, AKeyNamedTwiceIsRefusedWithBothLines) {
  // A real hash, so that the user entries are valid on their own and the repeated name is the one
  // thing left to refuse.
  const std::string hash = Bcrypt("pw");
  const struct {
    std::string name;
    std::string text;
    std::string message;
  } cases[] = {
      {"section", "tls_server_config:\n  cert_file: a\n  key_file: b\ntls_server_config: {}\n",
       "line 4: key \"tls_server_config\" appears twice (first on line 1)"},
      {"key in a section", "tls_server_config:\n  cert_file: a\n  key_file: b\n  cert_file: c\n",
       "line 4: key \"cert_file\" appears twice (first on line 2)"},
      {"user",
       "basic_auth_users:\n  alice: " + hash + "\n  bob: " + hash + "\n  alice: " + hash + "\n",
       "line 4: key \"alice\" appears twice (first on line 2)"},
      {"flow mapping", "tls_server_config: {cert_file: a, key_file: b, key_file: c}\n",
       "line 1: key \"key_file\" appears twice (first on line 1)"},
      {"headers",
       "http_server_config:\n  headers:\n    X-Frame-Options: deny\n  headers:\n"
       "    X-Frame-Options: sameorigin\n",
       "line 4: key \"headers\" appears twice (first on line 2)"},
  };
  for (const auto& c : cases) {
    WebConfig config;
    // As in the table of broken files, a leftover user shows whether the refusal clears the
    // output.
    config.Users.push_back(User{"left", "over"});
    const utils::Error err = ParseWebConfig(c.text, "/d", config);
    EXPECT_EQ(err.Message(), c.message) << c.name;
    EXPECT_TRUE(config.Users.empty()) << c.name;
  }
}

// Only a regular file of at most 1 MiB is read: the endless device used to
// end the start in bad_alloc and a FIFO without a writer to hold it.
TEST(WebConfigTest, LoadReadsOnlyABoundedRegularFile) {
  // mkdtemp writes the name it chose over the six X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char tmpl[] = "/tmp/corvid-webconfig-load-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string fifo = (dir / "fifo").string();
  // Nothing opens this FIFO for writing. A plain blocking open for reading would wait for a writer
  // and the test would hang here, so the loader has to find out what kind of file it is without
  // such an open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir / "big.yml").string();
  // The shift gives 2 MiB of x behind a "#", twice the limit. Since the whole file is one YAML
  // comment, its content would be accepted as an empty configuration, and its size is the sole
  // reason to refuse it.
  std::ofstream(big) << "# " << std::string(2 << 20, 'x') << "\n";
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"/dev/zero", "open /dev/zero: not a regular file (a character device)"},
      {fifo, "open " + fifo + ": not a regular file (a FIFO)"},
      {big, "read " + big + ": larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    WebConfig config;
    const utils::Error err = LoadWebConfig(c.path, config);
    EXPECT_EQ(err.Message(), c.message);
  }
  fs::remove_all(dir);
}

TEST(BasicAuthTest, DecodesOnlyWellFormedBasicCredentials) {
  std::string creds;
  // The password itself holds a colon. The decoded text is handed back whole, as user and password
  // still joined, so the split at the first colon is left to the caller.
  EXPECT_TRUE(DecodeBasic("Basic " + Base64("alice:pa:ss"), creds));
  EXPECT_EQ(creds, "alice:pa:ss");
  // The scheme name is matched without regard to case, and an empty password is well formed as
  // long as the colon is there.
  EXPECT_TRUE(DecodeBasic("basic " + Base64("a:"), creds));
  EXPECT_EQ(creds, "a:");
  // In order: nothing, a scheme without credentials, another scheme, credentials without a colon,
  // Base64 without its padding, with a character outside the alphabet, and with the padding sign
  // in front of the data.
  for (const std::string& bad : std::vector<std::string>{
           "", "Basic", "Bearer " + Base64("a:b"), "Basic " + Base64("nocolon"),
           "Basic YWxpY2U6cGFzcw", "Basic YWxp!2U6cGFzcw==", "Basic =YWxpY2U6cGFzcw="}) {
    EXPECT_FALSE(DecodeBasic(bad, creds)) << bad;
  }
}

TEST(BasicAuthTest, AcceptsOnlyTheRightUserAndPassword) {
  BasicAuth auth({User{"alice", Bcrypt("secret")}, User{"bob", Bcrypt("hunter2")}});
  EXPECT_TRUE(auth.Check(Basic("alice", "secret")));
  EXPECT_TRUE(auth.Check(Basic("bob", "hunter2")));
  // Both passwords are valid for somebody, and both have just been accepted. A password must match
  // the hash of the user it came with, so crossing them over is refused in both directions.
  EXPECT_FALSE(auth.Check(Basic("alice", "hunter2")));
  EXPECT_FALSE(auth.Check(Basic("bob", "secret")));
  EXPECT_FALSE(auth.Check(Basic("carol", "secret")));
  EXPECT_FALSE(auth.Check(Basic("alice", "secre")));
  EXPECT_FALSE(auth.Check(Basic("alice", "")));
  EXPECT_FALSE(auth.Check(Basic("", "secret")));
  EXPECT_FALSE(auth.Check(""));
  // A cached success stands for exactly those credentials.
  EXPECT_TRUE(auth.Check(Basic("alice", "secret")));
  EXPECT_FALSE(auth.Check(Basic("alice", "secret ")));
  // Joined without a separator, "alicesecret" with an empty password is the same text as "alice"
  // with "secret", which is remembered by now. The memory of good credentials must therefore keep
  // the boundary between name and password; the trailing space in the check before shows that it
  // must compare the password in full.
  EXPECT_FALSE(auth.Check(Basic("alicesecret", "")));
}

TEST(BasicAuthTest, StaysRightWhenTheCacheOverflows) {
  std::vector<User> users;
  // Three users more than the cache holds, each with a password of its own, so that successful
  // logins must push out earlier ones.
  for (std::size_t i = 0; i < BasicAuth::kCacheSize + 3; ++i) {
    users.push_back(User{"u" + std::to_string(i), Bcrypt("p" + std::to_string(i))});
  }
  BasicAuth auth(users);
  // The first round fills the cache past its size. The second comes back to users whose entries
  // may have been dropped by then, and they must be verified from their hash again.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < users.size(); ++i) {
      EXPECT_TRUE(auth.Check(Basic(users[i].Name, "p" + std::to_string(i))));
      // The wrong password is that of the next user, one the cache may well have seen. For the
      // last user it belongs to nobody.
      EXPECT_FALSE(auth.Check(Basic(users[i].Name, "p" + std::to_string(i + 1))));
    }
  }
}

TEST(BasicAuthTest, HandlerAsksForCredentialsOnEveryRequestWithoutThem) {
  int served = 0;
  // The headers wrap the password check and not the other way round. Requests that are refused do
  // not reach the inner handler, so with the order reversed the 401 would go out without the
  // configured headers.
  Handler h = WithHeaders(
      {Header{"X-Frame-Options", "deny"}},
      RequireBasicAuth(std::make_shared<BasicAuth>(std::vector<User>{{"alice", Bcrypt("s")}}),
                       [&](const Request&, ResponseWriter& w) {
                         ++served;
                         w.Write("ok");
                       }));
  Request req;
  ResponseWriter denied;
  h(req, denied);
  EXPECT_EQ(denied.Status(), 401);
  EXPECT_EQ(denied.GetHeader("WWW-Authenticate"), "Basic");
  EXPECT_EQ(denied.GetHeader("X-Frame-Options"), "deny");
  // A refused request must not run the inner handler at all; hiding its output would not be enough
  // if the handler had effects of its own.
  EXPECT_EQ(served, 0);

  req.headers.push_back(Header{"Authorization", Basic("alice", "s")});
  ResponseWriter ok;
  h(req, ok);
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_EQ(ok.Body(), "ok");
  EXPECT_EQ(ok.GetHeader("X-Frame-Options"), "deny");
  EXPECT_EQ(served, 1);
}

// A password check that records the hashes it is given and, for the
// password "hold", waits until let go: the bcrypt slots can then be held
// for as long as a test needs.
class Probe {
 public:
  // The returned function holds a pointer to this object, so a Probe must be declared before the
  // BasicAuth that uses it and outlive it. The hash is recorded before the wait, which means a
  // check that is being held is already counted. After the wait the real comparison runs, so
  // "hold" is denied like other wrong passwords.
  PasswordCheck Check() {
    return [this](std::string_view password, const std::string& hash) {
      std::unique_lock lock(mu_);
      hashes_.push_back(hash);
      if (password == "hold") {
        ++holding_;
        changed_.notify_all();
        // Waiting gives up the mutex, which is what lets a second check enter and the test thread
        // read the hashes meanwhile. The flag is not reset, so after Release a later "hold" passes
        // straight through.
        changed_.wait(lock, [&] { return released_; });
        --holding_;
      }
      return BcryptMatches(password, hash);
    };
  }
  // Blocks until exactly n checks are being held, with no time limit. It has to be called before
  // Release, and with an n that the slots allow: asking for three with two slots would wait
  // forever.
  void WaitHolding(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return holding_ == n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // Returns a copy made under the lock, so the caller can look through it while other threads add
  // to the original.
  std::vector<std::string> Hashes() {
    std::lock_guard lock(mu_);
    return hashes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> hashes_;
  int holding_ = 0;
  bool released_ = false;
};

// The hash's cost taken over into a hash of the same form: what matters to
// the choice of the unknown user's cost is the number, not the work.
std::string WithCost(const std::string& hash, const std::string& cost) {
  // Keeps the version, puts in the new cost and continues from the dollar sign after the old one:
  // "$2b$10$..." with "05" becomes "$2b$05$...". The cost must have two digits, as everything
  // behind it would shift otherwise. The digest was computed at the old cost, so the result has
  // the right form but no longer matches its password.
  return hash.substr(0, 4) + cost + hash.substr(6);
}

TEST(BasicAuthTest, AnUnknownUserCostsOneCheckAtTheCommonestCost) {
  const std::string h = Bcrypt("p");
  const struct {
    std::vector<std::string> costs;
    // The cost that occurs most often wins, not the highest or the first: of 09, 06, 06 and 07 it
    // is 6. An unknown name then takes as long as the typical known one, so the time of an answer
    // says little about which names exist.
    int expected;
  } cases[] = {
      {{"04"}, 4},
      {{"06", "05", "06"}, 6},
      {{"05", "07"}, 7},  // of a tie, the highest
      {{"09", "06", "06", "07"}, 6},
  };
  for (const auto& c : cases) {
    std::vector<User> users;
    for (std::size_t i = 0; i < c.costs.size(); ++i) {
      users.push_back(User{"u" + std::to_string(i), WithCost(h, c.costs[i])});
    }
    Probe probe;
    // Built with the default limits and the recording check, so that the hashes passed to it can
    // be counted and their cost read.
    BasicAuth auth(users, {}, probe.Check());
    EXPECT_EQ(auth.UnknownUserCost(), c.expected);
    EXPECT_TRUE(probe.Hashes().empty()) << "nothing is computed at start";
    EXPECT_EQ(auth.Check(Basic("nobody", "p"), "10.0.0.1"), BasicAuth::Verdict::Denied);
    const auto hashes = probe.Hashes();
    // Exactly one hash is computed for a name that is not in the list. None would answer
    // noticeably faster than for a known user, and one per user would multiply the work.
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(BcryptCost(hashes[0]), c.expected) << hashes[0];
    EXPECT_EQ(hashes[0].size(), 60u);
    for (const User& u : users) EXPECT_NE(hashes[0], u.Hash);
  }
}

// The hash an unknown user is checked against is one bcrypt takes and
// computes in full, at the cost asked for; no password matches it.
TEST(BasicAuthTest, TheUnknownUsersHashCostsAFullCheck) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    // Alternates between cost 4 and 5, so four hashes are made at each. These are the two lowest
    // costs bcrypt takes, which keeps the real computations below short.
    const std::string hash = UnmatchableBcrypt(4 + i % 2);
    ASSERT_EQ(hash.size(), 60u);
    EXPECT_EQ(BcryptCost(hash), 4 + i % 2);
    EXPECT_TRUE(seen.insert(hash).second) << "salt and digest are random";
    // The hash goes through the parser to show that it has the form asked of configured ones,
    // including the spare bits at the end of salt and digest.
    WebConfig config;
    EXPECT_FALSE(ParseWebConfig("basic_auth_users:\n  a: \"" + hash + "\"\n", "/d", config))
        << hash;
    // crypt_rn wants its working area cleared before the first use, which the braces do. It
    // returns null when it cannot use the setting, so the check after the call tells a computed
    // hash from a rejected one.
    crypt_data data{};
    const char* out = crypt_rn("password", hash.c_str(), &data, sizeof data);
    ASSERT_NE(out, nullptr);
    // Computed, with the salt taken as it is: the same 29 first characters.
    EXPECT_EQ(std::string(out).substr(0, 29), hash.substr(0, 29));
    EXPECT_EQ(std::strlen(out), 60u);
    EXPECT_FALSE(BcryptMatches("password", hash));
    EXPECT_FALSE(BcryptMatches("", hash));
  }
  // And setting up with a cost that would take days to compute takes none.
  BasicAuth slow({User{"alice", WithCost(Bcrypt("p"), "31")}});
  EXPECT_EQ(slow.UnknownUserCost(), 31);
}

// With every slot held by wrong passwords, a further check is turned away
// after the wait without being made, while remembered credentials pass at
// once; freed slots take checks again.
TEST(BasicAuthTest, BoundsTheChecksAtOnceButNeverHoldsARememberedScrape) {
  Probe probe;
  // Two slots for checks and a short wait of 20 ms: long enough to go through the waiting path,
  // short enough that the refusals below cost little time.
  BasicAuth auth({User{"alice", Bcrypt("right")}, User{"bob", Bcrypt("other")}},
                 AuthLimits{.concurrentChecks = 2, .checkWait = std::chrono::milliseconds(20)},
                 probe.Check());
  EXPECT_EQ(auth.ConcurrentChecks(), 2u);
  // Must come first, while the slots are free: it is what makes these credentials remembered for
  // the checks made when both slots are taken.
  ASSERT_EQ(auth.Check(Basic("alice", "right"), "10.0.0.9"), BasicAuth::Verdict::Allowed);

  std::vector<std::thread> holders;
  // Sized before the threads start, so each writes to an element of its own and nothing moves
  // while they run. The elements are read after the joins.
  std::vector<BasicAuth::Verdict> held(2);
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&, i] { held[i] = auth.Check(Basic("bob", "hold"), "10.0.0.1"); });
  }
  // Both threads must be inside the password check, each with a slot, before the test goes on.
  // Without this wait the next check could find a free slot and be answered in the normal way.
  probe.WaitHolding(2);
  const std::size_t before = probe.Hashes().size();
  // The password is right and still gets TooMany, not Denied: the credentials were not judged at
  // all. The second check, with an unknown user and no address, needs a slot just the same.
  EXPECT_EQ(auth.Check(Basic("bob", "other"), "10.0.0.2"), BasicAuth::Verdict::TooMany);
  EXPECT_EQ(auth.Check(Basic("nobody", "x"), ""), BasicAuth::Verdict::TooMany);
  EXPECT_EQ(probe.Hashes().size(), before) << "turned away without a check";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(auth.Check(Basic("alice", "right"), "10.0.0.9"), BasicAuth::Verdict::Allowed);
    // The address here is the one whose wrong passwords occupy the slots. Remembered credentials
    // need neither a slot nor a particular address, so the answer does not depend on where they
    // come from.
    EXPECT_EQ(auth.Check(Basic("alice", "right"), "10.0.0.1"), BasicAuth::Verdict::Allowed);
  }
  // Has to come before the joins, because the threads are waiting inside the check and would not
  // end otherwise.
  probe.Release();
  for (auto& t : holders) t.join();
  EXPECT_EQ(held[0], BasicAuth::Verdict::Denied);
  EXPECT_EQ(held[1], BasicAuth::Verdict::Denied);
  // The same request that was turned away above now passes, which shows that the slots were given
  // back and that being turned away was not remembered against these credentials.
  EXPECT_EQ(auth.Check(Basic("bob", "other"), "10.0.0.2"), BasicAuth::Verdict::Allowed);
}

// Sends the log to `lines` at level warning.
class LogSink : public logger::Writer {
 public:
  // The logger takes ownership of the sink, so the test cannot keep hold of the sink itself.
  // Sharing the vector lets it read the lines afterwards.
  explicit LogSink(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
  utils::Error Write(std::string_view line) override {
    // Stores a copy of the text, since the view need not stay valid after the call returns.
    lines_->emplace_back(line);
    return {};
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

TEST(BasicAuthTest, AnAddressWithTooManyFailuresIsTurnedAwayForTheRestOfTheWindow) {
  auto lines = std::make_shared<std::vector<std::string>>();
  logger::Init(std::make_unique<LogSink>(lines), "warn");
  // The clock passed below reads this variable by reference, so adding to it moves time for the
  // BasicAuth. The test checks a whole minute without sleeping.
  auto now = std::chrono::steady_clock::now();
  Probe probe;
  BasicAuth auth(
      {User{"alice", Bcrypt("right")}, User{"bob", Bcrypt("other")}},
      AuthLimits{
          .failuresPerWindow = 3, .window = std::chrono::seconds(60), .clock = [&] { return now; }},
      probe.Check());
  using V = BasicAuth::Verdict;
  ASSERT_EQ(auth.Check(Basic("alice", "right"), "192.0.2.7"), V::Allowed);
  // Failures count whatever the user: known, unknown, empty password.
  EXPECT_EQ(auth.Check(Basic("alice", "wrong"), "192.0.2.1"), V::Denied);
  now += std::chrono::seconds(20);
  EXPECT_EQ(auth.Check(Basic("nobody", "x"), "192.0.2.1"), V::Denied);
  // Two failures against a limit of three, so the address is not refused yet and there is nothing
  // to wait for.
  EXPECT_EQ(auth.RefusedFor("192.0.2.1"), 0);
  EXPECT_EQ(auth.Check(Basic("bob", ""), "192.0.2.1"), V::Denied);
  // One for the accepted login and one for each of the three failures. The empty password was thus
  // checked against a hash like the others and not rejected early.
  EXPECT_EQ(probe.Hashes().size(), 4u);

  // Refused for the rest of the minute that began with the first failure,
  // without a check, whatever is sent; remembered credentials still pass.
  EXPECT_EQ(auth.Check(Basic("alice", "wrong"), "192.0.2.1"), V::TooMany);
  EXPECT_EQ(auth.Check(Basic("bob", "other"), "192.0.2.1"), V::TooMany);
  // The window of 60 seconds began with the first failure and 20 have passed since, which leaves
  // 40. Counting from the third failure would give 60 here.
  EXPECT_EQ(auth.RefusedFor("192.0.2.1"), 40);
  EXPECT_EQ(auth.Check(Basic("alice", "right"), "192.0.2.1"), V::Allowed);
  EXPECT_EQ(probe.Hashes().size(), 4u);
  // Other addresses, and requests without one, are checked as before.
  EXPECT_EQ(auth.Check(Basic("alice", "wrong"), "192.0.2.2"), V::Denied);
  EXPECT_EQ(auth.Check(Basic("alice", "wrong"), "2001:db8::1"), V::Denied);
  EXPECT_EQ(auth.Check(Basic("bob", "other"), ""), V::Allowed);
  // Four from before plus the three checks just made; the refusals and the remembered login in
  // between added none.
  EXPECT_EQ(probe.Hashes().size(), 7u);

  // Now 59 seconds after the first failure, so the address is still refused. The one second added
  // next makes it 60, and the window no longer includes that moment. The refused attempts in
  // between did not prolong it.
  now += std::chrono::seconds(39);
  EXPECT_EQ(auth.Check(Basic("alice", "wrong"), "192.0.2.1"), V::TooMany);
  now += std::chrono::seconds(1);
  // The minute is over: checked again, and counted afresh.
  EXPECT_EQ(auth.Check(Basic("alice", "wrong"), "192.0.2.1"), V::Denied);
  EXPECT_EQ(auth.RefusedFor("192.0.2.1"), 0);
  EXPECT_EQ(auth.Check(Basic("alice", "wrong"), "192.0.2.1"), V::Denied);
  EXPECT_EQ(auth.Check(Basic("alice", "wrong"), "192.0.2.1"), V::Denied);
  // The new window had its three failures, the first of them right after the old one ended, so the
  // limit applies anew.
  EXPECT_EQ(auth.Check(Basic("alice", "wrong"), "192.0.2.1"), V::TooMany);

  // One warning per address and window, naming the address.
  std::vector<std::string> warnings;
  for (const std::string& l : *lines) {
    if (l.find("Too many failed password checks") != std::string::npos) warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("from 192.0.2.1: 3 within 60s"), std::string::npos) << warnings[0];
  logger::InitDefaultLog();
}

// The addresses tracked stay bounded: the oldest window gives way.
TEST(BasicAuthTest, TracksABoundedNumberOfAddresses) {
  auto now = std::chrono::steady_clock::now();
  BasicAuth auth(
      {User{"alice", Bcrypt("right")}},
      AuthLimits{.failuresPerWindow = 1, .trackedAddresses = 2, .clock = [&] { return now; }});
  using V = BasicAuth::Verdict;
  EXPECT_EQ(auth.Check(Basic("alice", "x"), "a"), V::Denied);
  now += std::chrono::seconds(1);
  EXPECT_EQ(auth.Check(Basic("alice", "x"), "b"), V::Denied);
  // One failure is the limit here, so "a" is refused as long as it is tracked. That turns the
  // verdict into a way to see who is tracked: TooMany means yes, Denied means the address had been
  // forgotten.
  EXPECT_EQ(auth.Check(Basic("alice", "x"), "a"), V::TooMany);
  now += std::chrono::seconds(1);
  // Two addresses fill the table, so "c" needs a place. The window of "a" began first, one second
  // before that of "b", and is the one dropped; the refusal of "a" just before did not make it
  // count as recent.
  EXPECT_EQ(auth.Check(Basic("alice", "x"), "c"), V::Denied);
  // "a" made room for "c"; "b" is still counted.
  EXPECT_EQ(auth.Check(Basic("alice", "x"), "a"), V::Denied);
  // Denying "a" again made it tracked anew and needed a place as well. The oldest window then was
  // that of "b", so "c" keeps its count and is refused.
  EXPECT_EQ(auth.Check(Basic("alice", "x"), "c"), V::TooMany);
}

TEST(BasicAuthTest, HandlerAnswers429WithRetryAfterWhenTurnedAway) {
  int served = 0;
  auto now = std::chrono::steady_clock::now();
  Handler h = RequireBasicAuth(
      std::make_shared<BasicAuth>(std::vector<User>{{"alice", Bcrypt("s")}},
                                  AuthLimits{.failuresPerWindow = 1, .clock = [&] { return now; }}),
      [&](const Request&, ResponseWriter& w) {
        ++served;
        w.Write("ok");
      });
  Request req;
  req.remoteAddr = "198.51.100.4";
  req.headers.push_back(Header{"Authorization", Basic("alice", "bad")});
  ResponseWriter first, second;
  h(req, first);
  EXPECT_EQ(first.Status(), 401);
  // The same request is sent again 15 seconds into the window that the first failure opened. With
  // a limit of one it is already over.
  now += std::chrono::seconds(15);
  h(req, second);
  EXPECT_EQ(second.Status(), 429);
  // The limits above set no window, so the default of 60 seconds applies, and 15 of them have
  // passed. The header gives the seconds left, not the full length.
  EXPECT_EQ(second.GetHeader("Retry-After"), "45");
  // A 429 carries no challenge: the credentials were not judged, and asking for them again would
  // make a browser prompt its user for a password that would not be looked at.
  EXPECT_EQ(second.GetHeader("WWW-Authenticate"), "");
  EXPECT_EQ(served, 0);
}

// Makes the certificates once for the whole suite, as this runs the openssl command several times,
// and removes them after the last test. The process id in the directory name keeps test processes
// running side by side apart. The tests treat the files as read-only and vary their own copy of
// the configuration, so they do not depend on the order in which they run.
class TlsContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ =
        new fs::path(fs::temp_directory_path() / ("corvid-tlsctx-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    ASSERT_TRUE(testcerts::MakeAll(*dir_));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  // A configuration that works as it stands, with certificate and key and the defaults for the
  // rest. Tests change one thing in it, so that the outcome can be put down to that change.
  static TlsServerConfig Config() {
    TlsServerConfig c;
    c.CertFile = (*dir_ / "server.crt").string();
    c.KeyFile = (*dir_ / "server.key").string();
    return c;
  }
  static fs::path* dir_;
};
fs::path* TlsContextTest::dir_ = nullptr;

TEST_F(TlsContextTest, MakesAContextFromGoodFiles) {
  std::shared_ptr<boost::asio::ssl::context> ctx;
  TlsServerConfig c = Config();
  c.ClientCAFile = (*dir_ / "ca.crt").string();
  c.ClientAuthType = ClientAuth::RequireAndVerifyClientCert;
  // A suite and groups this library has; the server's key is ECDSA.
  for (std::string_view name : kAcceptedCipherSuites) {
    // The test certificate has an ECDSA key, so an RSA suite could not be used with it. The first
    // accepted ECDSA suite the library offers is taken, and which one that is depends on the
    // library.
    if (name.find("ECDSA") != std::string_view::npos &&
        testing_support::LibraryOffersSuite(std::string(name))) {
      c.CipherSuites = {std::string(name)};
      break;
    }
  }
  ASSERT_FALSE(c.CipherSuites.empty()) << "this OpenSSL offers no accepted ECDSA suite";
  c.CurvePreferences = testing_support::AvailableGroups({"X25519", "P-256", "P-384"});
  ASSERT_FALSE(c.CurvePreferences.empty());
  auto err = NewSslContext(c, ctx);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(ctx, nullptr);
  // No version was set in the configuration, so the lower limit must come from the default of TLS
  // 1.2.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->native_handle()), TLS1_2_VERSION);
  // Requiring a verified certificate takes both flags. The first asks the client for one and
  // checks what it sends; without the second, a client that sends none would still get its
  // connection.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->native_handle()),
            SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
}

// Without cipher_suites the TLS 1.2 suites offered are exactly those of the
// accepted set this library can offer, in its order; TLS 1.3 keeps the
// suites OpenSSL's configuration gives every context.
TEST_F(TlsContextTest, OffersExactlyTheAcceptedSuitesByDefault) {
  std::shared_ptr<boost::asio::ssl::context> ctx;
  auto err = NewSslContext(Config(), ctx);
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> tls12, tls13;
  // The list belongs to the context and must not be freed here. It holds the TLS 1.3 suites as
  // well as the older ones, which is why the loop sorts them into two lists by version.
  const STACK_OF(SSL_CIPHER)* offered = SSL_CTX_get_ciphers(ctx->native_handle());
  for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(offered, i);
    (std::string_view(SSL_CIPHER_get_version(c)) == "TLSv1.3" ? tls13 : tls12)
        .push_back(SSL_CIPHER_standard_name(c));
  }
  std::vector<std::string> expected;
  // Built by walking the accepted list, so the comparison below covers the order of preference too
  // and not just which suites are there.
  for (std::string_view name : kAcceptedCipherSuites) {
    if (testing_support::LibraryOffersSuite(std::string(name))) expected.emplace_back(name);
  }
  // If the library offered none of the accepted suites, two empty lists would compare equal and
  // the test would pass without showing anything.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(tls12, expected);
  EXPECT_EQ(tls13, testing_support::DefaultTls13Suites());
  EXPECT_FALSE(tls13.empty());
}

TEST_F(TlsContextTest, RefusesFilesAndNamesThatCannotServe) {
  // Several of these rules are also checked by the parser. Here the configuration is filled in
  // directly, without a file, so the context has to refuse the bad values by itself.
  const struct {
    // Spoils one aspect of a configuration that otherwise works. The lambdas capture nothing,
    // since the directory they use is a static member of the fixture.
    std::function<void(TlsServerConfig&)> change;
    std::string message;
  } cases[] = {
      {[](TlsServerConfig& c) { c.KeyFile = "/nonexistent/server.key"; },
       "tls_server_config.key_file: open /nonexistent/server.key: no such file or directory"},
      {[](TlsServerConfig& c) { c.CertFile = "/nonexistent/server.crt"; },
       "tls_server_config.cert_file: open /nonexistent/server.crt: no such file or directory"},
      {[](TlsServerConfig& c) { c.KeyFile = (*dir_ / "client.key").string(); },
       "does not belong to cert_file"},
      {[](TlsServerConfig& c) { c.KeyFile = (*dir_ / "server.crt").string(); },
       "not a PEM private key"},
      {[](TlsServerConfig& c) { c.CertFile = (*dir_ / "server.key").string(); },
       "not a PEM certificate"},
      {[](TlsServerConfig& c) { c.CipherSuites = {"TLS_AES_128_GCM_SHA256"}; },
       "is a TLS 1.3 suite"},
      {[](TlsServerConfig& c) { c.CipherSuites = {"TLS_ECDHE_RSA_WITH_AES_512_GCM"}; },
       "unknown cipher suite"},
      {[](TlsServerConfig& c) { c.CipherSuites = {"TLS_RSA_WITH_AES_128_CBC_SHA"}; },
       "RSA key exchange has no forward secrecy"},
      {[](TlsServerConfig& c) { c.MinVersion = TlsVersion::TLS10; },
       "corvid does not offer TLS 1.0 or 1.1"},
      {[](TlsServerConfig& c) {
         // Both versions are allowed on their own; just their order is wrong, so the refusal must
         // come from comparing them.
         c.MinVersion = TlsVersion::TLS13;
         c.MaxVersion = TlsVersion::TLS12;
       },
       "max_version is below min_version"},
      {[](TlsServerConfig& c) {
         c.ClientCAFile = "/nonexistent/ca.crt";
         c.ClientAuthType = ClientAuth::RequireAndVerifyClientCert;
       },
       "tls_server_config.client_ca_file: open /nonexistent/ca.crt"},
  };
  for (const auto& c : cases) {
    TlsServerConfig config = Config();
    c.change(config);
    std::shared_ptr<boost::asio::ssl::context> ctx;
    const utils::Error err = NewSslContext(config, ctx);
    ASSERT_TRUE(err) << c.message;
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
    // A refused configuration must leave the pointer empty, so a caller cannot go on with a
    // half-built context.
    EXPECT_EQ(ctx, nullptr);
  }
}

// A suite corvid accepts but the library cannot offer stops the start with
// that reason; without cipher_suites such a suite is left out, and a
// library that offers none of the accepted ones stops the start too.
TEST(CipherListTest, SuitesTheLibraryCannotOfferAreRefusedByName) {
  // A made-up library, given as pairs of standard name and OpenSSL name, so the outcome does not
  // depend on the OpenSSL linked in. Its third suite is one it offers but corvid does not accept,
  // which tells the two conditions apart.
  const std::vector<LibrarySuite> noChaCha = {
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
  };
  const struct {
    // Empty stands for a file without cipher_suites. Then the accepted suites the library offers
    // are taken, in the accepted order: from the list above the RSA key exchange suite drops out
    // and two remain. With names given, their own order is kept, as the second case shows by
    // asking for the two in reverse.
    std::vector<std::string> names;
    std::vector<LibrarySuite> offered;
    std::string list;   // when it succeeds
    std::string error;  // else
  } cases[] = {
      {{}, noChaCha, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384", ""},
      {{"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
       noChaCha,
       "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       ""},
      {{"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
       noChaCha,
       "",
       "tls_server_config.cipher_suites: cipher suite "
       "\"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256\" cannot be offered: OpenSSL "},
      {{"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
       noChaCha,
       "",
       "(of the accepted suites it offers: TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, "
       "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384)"},
      // Offered by the library is not enough: corvid's own reason comes first.
      {{"TLS_RSA_WITH_AES_128_GCM_SHA256"},
       noChaCha,
       "",
       "RSA key exchange has no forward secrecy"},
      {{"TLS_DHE_RSA_WITH_AES_128_GCM_SHA256"}, {}, "", "finite-field Diffie-Hellman"},
      {{}, {}, "", "can offer none of the accepted TLS 1.2 cipher suites"},
      {{"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
       {},
       "",
       "(of the accepted suites it offers: none)"},
  };
  for (const auto& c : cases) {
    // Old content in the output shows whether a success replaces the text. Appending to it would
    // give a string starting with "stale" and fail the comparison.
    std::string list = "stale";
    const utils::Error err = OpenSslCipherList(c.names, c.offered, list);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(list, c.list);
      continue;
    }
    ASSERT_TRUE(err) << c.error;
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
  }
}

// Against the library itself: what it offers is what corvid makes a context
// with, one accepted suite at a time; what it lacks stops the start.
TEST_F(TlsContextTest, EachAcceptedSuiteAsTheLibraryOffersIt) {
  for (std::string_view name : kAcceptedCipherSuites) {
    SCOPED_TRACE(name);
    // The certificate stays the ECDSA one even for RSA suites. Making the context succeeds all the
    // same, because whether the key fits the suite matters when a client connects and not at this
    // point.
    TlsServerConfig c = Config();
    c.CipherSuites = {std::string(name)};
    std::shared_ptr<boost::asio::ssl::context> ctx;
    const utils::Error err = NewSslContext(c, ctx);
    // The library decides which of two outcomes is right for the suite, so the test holds with
    // builds that lack some of them.
    if (!testing_support::LibraryOffersSuite(std::string(name))) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find("cannot be offered"), std::string::npos) << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    const STACK_OF(SSL_CIPHER)* offered = SSL_CTX_get_ciphers(ctx->native_handle());
    std::vector<std::string> tls12;
    for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i) {
      const SSL_CIPHER* s = sk_SSL_CIPHER_value(offered, i);
      // The configured list governs the suites up to TLS 1.2. Those of TLS 1.3 are in the context
      // whatever the list says, so they are left out before comparing.
      if (std::string_view(SSL_CIPHER_get_version(s)) != "TLSv1.3") {
        tls12.emplace_back(SSL_CIPHER_standard_name(s));
      }
    }
    // Exactly the configured suite and nothing beside it: a context that added its defaults to the
    // list would fail here.
    EXPECT_EQ(tls12, std::vector<std::string>{std::string(name)});
  }
}

}  // namespace
}  // namespace corvid::web::webconfig
