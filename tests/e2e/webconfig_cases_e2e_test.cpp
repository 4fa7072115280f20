// The cases of the web configuration format that Prometheus exporters share,
// run against the real corvid binary: each configuration file is written
// here, and either the start must fail with the reason, or real TLS clients
// (OpenSSL, with their versions, suites, groups and certificates chosen per
// probe) must get what the format promises: the protocol version, the suite
// the server picks, a client certificate required or checked, 200 or 401
// for basic authentication. Where corvid differs from the format's
// reference behaviour on purpose, the case says so in a comment
// (docs/web-configuration.md lists these differences). The password limits close the table.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "pkg/web/webconfig/cipher_suites.h"
#include "tests/e2e/harness.h"
#include "tests/pkg/web/test_certs.h"
#include "tests/support/bcrypt.h"
#include "tests/support/codecs.h"
#include "tests/support/loopback.h"
#include "tests/support/openssl_probe.h"

namespace corvid::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using corvid::testing_support::Bcrypt;

std::string Basic(const std::string& credentials) {
  return "Basic " + corvid::testing_support::Base64(credentials);
}

// What a client offers. Suites and groups in OpenSSL's names; empty: the
// client's defaults.
struct Client {
  int minVersion = TLS1_VERSION;
  int maxVersion = TLS1_3_VERSION;
  std::string ciphers;  // TLS 1.2 suites
  std::string groups;
  std::string cert;         // a client certificate: "client" (trusted) or "stranger"
  std::string credentials;  // user:password for basic authentication
};

// What it got.
struct Outcome {
  std::string version;  // "TLSv1.2", "TLSv1.3"; empty: no handshake
  std::string cipher;   // the suite's IANA name
  int status = 0;       // HTTP status of GET /metrics; 0: no answer
};

// One GET /metrics over TLS as `client` describes, certificates from `certs`.
Outcome Exchange(int port, const Client& client, const fs::path& certs, const fs::path& stranger) {
  Outcome out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  // Level 0, so that this client can offer what corvid must refuse.
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_min_proto_version(ctx.get(), client.minVersion);
  SSL_CTX_set_max_proto_version(ctx.get(), client.maxVersion);
  if (!client.ciphers.empty() && SSL_CTX_set_cipher_list(ctx.get(), client.ciphers.c_str()) != 1) {
    ADD_FAILURE() << "client cipher list " << client.ciphers;
    return out;
  }
  if (!client.groups.empty() && SSL_CTX_set1_groups_list(ctx.get(), client.groups.c_str()) != 1) {
    ADD_FAILURE() << "client groups " << client.groups;
    return out;
  }
  if (!client.cert.empty()) {
    const fs::path dir = client.cert == "stranger" ? stranger : certs;
    SSL_CTX_use_certificate_file(ctx.get(), (dir / "client.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx.get(), (dir / "client.key").c_str(), SSL_FILETYPE_PEM);
  }
  const int fd = testing_support::ConnectLoopback(port, std::chrono::seconds(10));
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    return out;
  }
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    out.version = SSL_get_version(ssl);
    const char* name = SSL_CIPHER_standard_name(SSL_get_current_cipher(ssl));
    out.cipher = name != nullptr ? name : "";
    std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!client.credentials.empty()) {
      request += "Authorization: " + Basic(client.credentials) + "\r\n";
    }
    request += "\r\n";
    std::string answer;
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char buf[16384];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
    // A certificate refused after a TLS 1.3 handshake shows only here.
    if (answer.rfind("HTTP/1.1 ", 0) == 0) out.status = std::stoi(answer.substr(9, 3));
  }
  SSL_free(ssl);
  ::close(fd);
  return out;
}

// What a probe expects: the version and suite when given, and the status.
struct Probe {
  std::string what;
  Client client;
  int status;                // 0: refused at the handshake (or the certificate)
  std::string version = "";  // when not empty
  std::string cipher = "";   // when not empty
};

struct Case {
  std::string name;
  std::string web;      // {cert}, {key}, {ca} and {users} stand for the test's own
  std::string refusal;  // not empty: the start fails with this text
  std::vector<Probe> probes = {};
};

class WebConfigCases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A server that refuses a client may close before the request is
    // written; that must fail the write, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    certs_ = new TempDir();
    stranger_ = new TempDir();
    ASSERT_TRUE(testcerts::MakeAll(certs_->path()));
    WriteFile(certs_->path() / "junk.pem", "not a certificate\n");
    ASSERT_TRUE(testcerts::MakeCA(stranger_->path()));
    ASSERT_TRUE(testcerts::MakeSigned(stranger_->path(), "client", "stranger", false));
    users_ = new std::string("basic_auth_users:\n  alice: " + Bcrypt("s3cret") +
                             "\n  bob: " + Bcrypt("hunter2") + "\n");
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete stranger_;
    delete users_;
  }

  static std::string Fill(std::string text) {
    const std::pair<std::string, std::string> names[] = {
        {"{cert}", (certs_->path() / "server.crt").string()},
        {"{key}", (certs_->path() / "server.key").string()},
        {"{ca}", (certs_->path() / "ca.crt").string()},
        {"{users}", *users_},
        {"{junk}", (certs_->path() / "junk.pem").string()},
    };
    for (const auto& [from, to] : names) {
      for (std::size_t at; (at = text.find(from)) != std::string::npos;) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  }

  void Start(const std::string& web) {
    WriteFile(dir_.path() / "web.yml", Fill(web));
    corvid_.emplace(
        Options{.config = "port: 0\nlog:\n  log_path: " + (dir_.path() / "corvid.log").string() +
                          "\nweb:\n  config_file: " + (dir_.path() / "web.yml").string() + "\n"});
  }

  Outcome Get(const Client& client) {
    return Exchange(corvid_->Port(), client, certs_->path(), stranger_->path());
  }

  void Run(const Case& c) {
    SCOPED_TRACE(c.name);
    Start(c.web);
    if (!c.refusal.empty()) {
      EXPECT_EQ(corvid_->Wait(), 1);
      EXPECT_THAT(corvid_->Stderr(), HasSubstr(c.refusal));
      EXPECT_THAT(corvid_->Stdout(), Not(HasSubstr("Listening")));
      corvid_.reset();
      return;
    }
    ASSERT_TRUE(corvid_->WaitReady()) << corvid_->Stderr();
    for (const Probe& p : c.probes) {
      const Outcome o = Get(p.client);
      EXPECT_EQ(o.status, p.status) << p.what;
      if (!p.version.empty()) {
        EXPECT_EQ(o.version, p.version) << p.what;
      }
      if (!p.cipher.empty()) {
        EXPECT_EQ(o.cipher, p.cipher) << p.what;
      }
    }
    corvid_.reset();
  }

  static TempDir* certs_;
  static TempDir* stranger_;
  static std::string* users_;
  TempDir dir_;
  std::optional<Exporter> corvid_;
};
TempDir* WebConfigCases::certs_ = nullptr;
TempDir* WebConfigCases::stranger_ = nullptr;
std::string* WebConfigCases::users_ = nullptr;

const std::string kTls = "tls_server_config:\n  cert_file: {cert}\n  key_file: {key}\n";
constexpr int kRefused = 0;

// Files the start refuses, each with the reason it gives.
TEST_F(WebConfigCases, FilesRefusedAtStart) {
  const Case cases[] = {
      {"key file missing", "tls_server_config:\n  cert_file: {cert}\n",
       "cert_file is set but key_file is missing"},
      {"cert file missing", "tls_server_config:\n  key_file: {key}\n",
       "key_file is set but cert_file is missing"},
      {"neither file, other keys", "tls_server_config:\n  client_auth_type: RequireAnyClientCert\n",
       "cert_file and key_file are missing"},
      {"cert file not there",
       "tls_server_config:\n  cert_file: /nonexistent.crt\n  key_file: {key}\n",
       "tls_server_config.cert_file: open /nonexistent.crt: no such file or directory"},
      {"key file not there",
       "tls_server_config:\n  cert_file: {cert}\n  key_file: /nonexistent.key\n",
       "tls_server_config.key_file: open /nonexistent.key: no such file or directory"},
      {"cert file junk", "tls_server_config:\n  cert_file: {junk}\n  key_file: {key}\n",
       "not a PEM certificate"},
      {"key is the certificate", "tls_server_config:\n  cert_file: {cert}\n  key_file: {cert}\n",
       "not a PEM private key"},
      {"client CA file not there", kTls + "  client_ca_file: /nonexistent-ca.crt\n",
       "tls_server_config.client_ca_file: open /nonexistent-ca.crt"},
      {"invented client_auth_type", kTls + "  client_auth_type: Whatever\n",
       "unknown client_auth_type \"Whatever\""},
      {"verification without a client CA",
       kTls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "client_auth_type RequireAndVerifyClientCert needs client_ca_file"},
      // On purpose: the reference package accepts this without a CA;
      // corvid wants the CA that client certificates are checked against.
      {"verify-if-given without a client CA",
       kTls + "  client_auth_type: VerifyClientCertIfGiven\n",
       "client_auth_type VerifyClientCertIfGiven needs client_ca_file"},
      {"invented cipher suite", kTls + "  cipher_suites: [TLS_RSA_WITH_INVENTED_CIPHER]\n",
       "unknown cipher suite \"TLS_RSA_WITH_INVENTED_CIPHER\""},
      {"RSA key exchange", kTls + "  cipher_suites: [TLS_RSA_WITH_AES_128_GCM_SHA256]\n",
       "\"TLS_RSA_WITH_AES_128_GCM_SHA256\" is refused: RSA key exchange has no forward secrecy"},
      {"CBC suite",
       kTls + "  cipher_suites:\n    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n"
              "    - TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA\n",
       "line 6: tls_server_config.cipher_suites: cipher suite "
       "\"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA\" is refused: CBC mode is not authenticated "
       "encryption"},
      {"NULL suite", kTls + "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_NULL_SHA]\n",
       "NULL cipher: nothing is encrypted"},
      {"DHE suite", kTls + "  cipher_suites: [TLS_DHE_RSA_WITH_AES_128_GCM_SHA256]\n",
       "finite-field Diffie-Hellman key exchange"},
      // On purpose: the reference package takes TLS 1.3 names and ignores
      // them; corvid says they cannot be chosen.
      {"TLS 1.3 suite by name", kTls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       "\"TLS_AES_128_GCM_SHA256\" is a TLS 1.3 suite"},
      {"invented curve", kTls + "  curve_preferences: [CurveP999]\n",
       "unknown curve \"CurveP999\""},
      {"invented version", kTls + "  min_version: TLS111\n", "unknown min_version \"TLS111\""},
      // On purpose: the reference package serves TLS 1.0 and 1.1 when asked.
      {"TLS 1.0", kTls + "  min_version: TLS10\n",
       "min_version TLS10 is refused: corvid does not offer TLS 1.0 or 1.1"},
      {"TLS 1.1", kTls + "  min_version: TLS11\n  max_version: TLS12\n",
       "min_version TLS11 is refused"},
      {"max below min", kTls + "  min_version: TLS13\n  max_version: TLS12\n",
       "max_version TLS12 is below min_version TLS13"},
      // On purpose: keys corvid does not build are refused, not ignored.
      {"prefer_server_cipher_suites", kTls + "  prefer_server_cipher_suites: false\n",
       "prefer_server_cipher_suites is not supported by corvid"},
      {"client_allowed_sans", kTls + "  client_allowed_sans: [a.example]\n",
       "client_allowed_sans is not supported by corvid"},
      {"http2", "http_server_config:\n  http2: true\n", "http2 is not supported by corvid"},
      {"header outside the security set",
       "http_server_config:\n  headers:\n    Access-Control-Allow-Origin: \"*\"\n",
       "\"Access-Control-Allow-Origin\" cannot be configured"},
      {"X-Frame-Options value", "http_server_config:\n  headers:\n    X-Frame-Options: foo\n",
       "X-Frame-Options must be deny or sameorigin, not \"foo\""},
      {"X-Content-Type-Options value",
       "http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n",
       "X-Content-Type-Options must be nosniff, not \"sniff\""},
      {"header the server writes", "http_server_config:\n  headers:\n    Content-Type: text/html\n",
       "\"Content-Type\" is set by the server itself"},
      {"plain password", "basic_auth_users:\n  alice: s3cret\n",
       "the password hash of user \"alice\" is not a bcrypt hash"},
      {"unknown top-level key", "tls_config:\n  cert_file: {cert}\n",
       "unknown key \"tls_config\" in the file"},
      {"not YAML", "tls_server_config: {cert_file: x\n", "yaml: line"},
      {"static DH suite", kTls + "  cipher_suites: [TLS_DH_RSA_WITH_AES_128_GCM_SHA256]\n",
       "\"TLS_DH_RSA_WITH_AES_128_GCM_SHA256\" is refused: static Diffie-Hellman key exchange "
       "has no forward secrecy"},
      {"signalling value", kTls + "  cipher_suites: [TLS_FALLBACK_SCSV]\n",
       "\"TLS_FALLBACK_SCSV\" is a signalling value, not a cipher suite"},
  };
  for (const Case& c : cases) Run(c);
  // An accepted suite this OpenSSL cannot offer stops the start, saying so.
  for (std::string_view name : web::webconfig::kAcceptedCipherSuites) {
    if (testing_support::LibraryOffersSuite(std::string(name))) continue;
    Run({"accepted but not offered here", kTls + "  cipher_suites: [" + std::string(name) + "]\n",
         "cipher suite \"" + std::string(name) + "\" cannot be offered: OpenSSL"});
  }
}

// Files corvid serves, each probed by clients.
TEST_F(WebConfigCases, ClientsGetWhatTheFileAsks) {
  // The server's order is seen only with a client whose own order differs
  // and does not start with ChaCha20 (which the server then lets win):
  // the library's default order is a machine's policy, so it is set here.
  const std::string aes256First = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256";
  const Client tls12{.maxVersion = TLS1_2_VERSION, .ciphers = aes256First};
  const Client cbcOnly{.maxVersion = TLS1_2_VERSION,
                       .ciphers = "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA"};
  const Client rsaKex{.maxVersion = TLS1_2_VERSION,
                      .ciphers = "AES128-GCM-SHA256:AES256-GCM-SHA384"};
  const Client nullOnly{.maxVersion = TLS1_2_VERSION, .ciphers = "eNULL"};
  // Probes that need a suite or group this library may lack (a FIPS build
  // has no ChaCha20) are made only where it has them; the rest hold anyway.
  const bool chacha =
      testing_support::LibraryOffersSuite("TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256");
  if (!chacha) std::cout << "[ NOTE ] this OpenSSL offers no ChaCha20: its probes are left out\n";
  std::vector<Probe> chachaFirst, chachaOnly;
  if (chacha) {
    chachaFirst.push_back(
        {"ChaCha20 first",
         Client{.maxVersion = TLS1_2_VERSION,
                .ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"},
         200, "TLSv1.2", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"});
    chachaOnly.push_back(
        {"no suite in common", Client{.ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305"}, kRefused});
  }
  // The groups a client offers beside P-384, or instead of it.
  const std::vector<std::string> others = testing_support::AvailableGroups({"X25519", "P-256"});
  ASSERT_TRUE(testing_support::LibraryHasGroup("P-384"));
  ASSERT_FALSE(others.empty()) << "this OpenSSL has neither X25519 nor P-256";
  std::string otherGroups;
  for (const std::string& g : others) otherGroups += (otherGroups.empty() ? "" : ":") + g;
  const auto with = [](std::vector<Probe> probes, const std::vector<Probe>& more) {
    probes.insert(probes.end(), more.begin(), more.end());
    return probes;
  };
  const Case cases[] = {
      {"defaults", kTls, "",
       with(
           {
               {"a modern client", Client{}, 200, "TLSv1.3"},
               {"a TLS 1.2 client", tls12, 200, "TLSv1.2",
                "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
               {"a TLS 1.1 client", Client{.maxVersion = TLS1_1_VERSION}, kRefused},
               {"a TLS 1.0 client", Client{.maxVersion = TLS1_VERSION}, kRefused},
               {"CBC suites only", cbcOnly, kRefused},
               {"RSA key exchange only", rsaKex, kRefused},
               {"NULL suites only", nullOnly, kRefused},
               {"AES-256 only",
                Client{.maxVersion = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384"},
                200, "TLSv1.2", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
           },
           chachaFirst)},
      {"TLS 1.3 only",
       kTls + "  min_version: TLS13\n",
       "",
       {
           {"a TLS 1.2 client", tls12, kRefused},
           {"a modern client", Client{}, 200, "TLSv1.3"},
       }},
      {"TLS 1.2 only",
       kTls + "  max_version: TLS12\n",
       "",
       {{"a modern client", Client{.ciphers = aes256First}, 200, "TLSv1.2",
         "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"}}},
      // On purpose: corvid picks by the file's order of suites (the server's
      // preference); the reference package now picks by its own order.
      {"some suites, the server's order",
       kTls + "  max_version: TLS12\n  cipher_suites:\n"
              "    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n"
              "    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n",
       "",
       with(
           {
               {"both offered, AES-128 first",
                Client{.ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"},
                200, "TLSv1.2", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
               {"no suite in common, CBC only",
                Client{.ciphers = "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA"}, kRefused},
           },
           chachaOnly)},
      {"one curve",
       kTls + "  curve_preferences: [CurveP384]\n",
       "",
       {
           {"P-384 offered", Client{.groups = otherGroups + ":P-384"}, 200},
           {"no curve in common", Client{.groups = otherGroups}, kRefused},
       }},
      {"RequestClientCert",
       kTls + "  client_auth_type: RequestClientCert\n",
       "",
       {
           {"no certificate", Client{}, 200},
           {"a stranger's certificate", Client{.cert = "stranger"}, 200},
       }},
      {"RequireAnyClientCert",
       kTls + "  client_auth_type: RequireAnyClientCert\n",
       "",
       {
           {"no certificate", Client{}, kRefused},
           {"a stranger's certificate", Client{.cert = "stranger"}, 200},
       }},
      {"VerifyClientCertIfGiven",
       kTls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: {ca}\n",
       "",
       {
           {"no certificate", Client{}, 200},
           {"a trusted certificate", Client{.cert = "client"}, 200},
           {"a stranger's certificate", Client{.cert = "stranger"}, kRefused},
       }},
      {"RequireAndVerifyClientCert",
       kTls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: {ca}\n",
       "",
       {
           {"no certificate", Client{}, kRefused},
           {"a trusted certificate", Client{.cert = "client"}, 200},
           {"a stranger's certificate", Client{.cert = "stranger"}, kRefused},
           {"a stranger over TLS 1.2", Client{.maxVersion = TLS1_2_VERSION, .cert = "stranger"},
            kRefused},
       }},
      {"basic authentication over TLS",
       kTls + "{users}",
       "",
       {
           {"no credentials", Client{}, 401},
           {"the right password", Client{.credentials = "alice:s3cret"}, 200},
           {"the right password again (remembered)", Client{.credentials = "alice:s3cret"}, 200},
           {"another user's password", Client{.credentials = "alice:hunter2"}, 401},
           {"an unknown user", Client{.credentials = "carol:s3cret"}, 401},
           {"an empty password", Client{.credentials = "bob:"}, 401},
           {"the second user", Client{.credentials = "bob:hunter2"}, 200},
       }},
  };
  for (const Case& c : cases) Run(c);
}

// Without TLS: the users and headers alone, over plain HTTP.
TEST_F(WebConfigCases, PlainHttpWithUsersAndHeaders) {
  Start(
      "{users}http_server_config:\n  headers:\n"
      "    Strict-Transport-Security: max-age=31536000; includeSubDomains\n"
      "    Content-Security-Policy: default-src 'none'\n"
      "    x-frame-options: DENY\n"
      "    X-Content-Type-Options: nosniff\n"
      "    X-XSS-Protection: \"1; mode=block\"\n");
  ASSERT_TRUE(corvid_->WaitReady()) << corvid_->Stderr();
  const auto denied = Request(corvid_->Port(), "GET", "/metrics");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->Header("www-authenticate"), "Basic");
  const auto ok =
      Request(corvid_->Port(), "GET", "/metrics", {{"Authorization", Basic("alice:s3cret")}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_THAT(ok->body, HasSubstr("exporter_status 1\n"));
  // Written as the file gives the values, under the headers' usual names.
  EXPECT_EQ(ok->Header("strict-transport-security"), "max-age=31536000; includeSubDomains");
  EXPECT_EQ(ok->Header("content-security-policy"), "default-src 'none'");
  EXPECT_EQ(ok->Header("x-frame-options"), "DENY");
  EXPECT_EQ(ok->Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(ok->Header("x-xss-protection"), "1; mode=block");
  EXPECT_THAT(corvid_->Stdout(), HasSubstr("Listening and serving corvid on [http://"));
}

// Ten failed checks from one address within a minute: that address gets
// 429 without a check for the rest of the minute, logged once; credentials
// remembered from a success still pass.
TEST_F(WebConfigCases, AnAddressThatKeepsGuessingIsTurnedAway) {
  Start("{users}");
  ASSERT_TRUE(corvid_->WaitReady()) << corvid_->Stderr();
  const auto get = [&](const std::string& credentials) {
    const auto r =
        Request(corvid_->Port(), "GET", "/metrics", {{"Authorization", Basic(credentials)}});
    return r ? r->status : 0;
  };
  ASSERT_EQ(get("alice:s3cret"), 200);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(get("alice:guess" + std::to_string(i)), 401) << i;
  const auto refused =
      Request(corvid_->Port(), "GET", "/metrics", {{"Authorization", Basic("mallory:guess")}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  const int retry = std::atoi(refused->Header("retry-after").c_str());
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  // Not even the right password of a user not remembered gets a check ...
  EXPECT_EQ(get("bob:hunter2"), 429);
  // ... but the remembered one passes, as a Prometheus server sharing the
  // address with the guesser must.
  EXPECT_EQ(get("alice:s3cret"), 200);
  EXPECT_EQ(get("alice:guess-again"), 429);
  const fs::path log = dir_.path() / "corvid.log";
  ASSERT_TRUE(WaitForFileText(log, "Too many failed password checks from 127.0.0.1"));
  const auto lines = LinesWith(ReadFile(log), "Too many failed password checks");
  ASSERT_EQ(lines.size(), 1u) << ReadFile(log);
  EXPECT_THAT(lines[0], HasSubstr("[WARNING]"));
}

// A hash at cost 31 would take days to compute; the start checks its form
// only, so corvid is up at once.
TEST_F(WebConfigCases, StartsWithoutComputingAHash) {
  const std::string hash = Bcrypt("x", 4);
  Start("basic_auth_users:\n  alice: $2b$31$" + hash.substr(7) + "\n");
  EXPECT_TRUE(corvid_->WaitReady()) << corvid_->Stderr();
}

// corvid.yaml's web section, and the files it and -c name, fail closed: a
// section that cannot be read whole, or a file that cannot be, ends the
// start with status 1 and the line, never in plain HTTP without the
// password. {web} stands for a working web configuration file (TLS and
// users), {dir} for the test's directory.
TEST_F(WebConfigCases, ABrokenWebSectionStopsTheStart) {
  WriteFile(dir_.path() / "web.yml", Fill(kTls + "{users}"));
  WriteFile(dir_.path() / "twice.yml", Fill(kTls + "  cert_file: {cert}\n{users}"));
  WriteFile(dir_.path() / "big.yml", "# " + std::string(2 << 20, 'x') + "\n");
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  const std::string dir = dir_.path().string();
  const auto fill = [&](std::string text) {
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"{web}", dir + "/web.yml"}, {"{dir}", dir}}) {
      for (std::size_t at; (at = text.find(from)) != std::string::npos;) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  };
  struct BadCase {
    std::string name;
    std::string config;  // after the lines of port and log (lines 1 to 3)
    std::string refusal;
  } cases[] = {
      {"wrong type", "web:\n  config_file: {web}\n  read_header_timeout: soon\n",
       "line 6: cannot unmarshal !!str `soon` into duration"},
      {"misspelt key", "web:\n  config_file: {web}\n  idle_timout: 5s\n",
       "line 6: unknown key \"idle_timout\" in web"},
      {"file name of the wrong type", "web:\n  config_file: [{web}]\n",
       "line 5: cannot unmarshal !!seq into string"},
      {"section of the wrong type", "web: {web}\n", "into exporter.WebConfig"},
      // The packaged file's shape with its comment taken for a second section.
      {"web twice", "web:\n  config_file: {web}\naddress: 127.0.0.1\nweb:\n  idle_timeout: 120s\n",
       "line 7: key \"web\" appears twice (first on line 4)"},
      {"web twice, the second empty", "web:\n  config_file: {web}\nweb:\n",
       "line 6: key \"web\" appears twice (first on line 4)"},
      {"config_file twice", "web:\n  config_file: {web}\n  config_file: \"\"\n",
       "line 6: key \"config_file\" appears twice (first on line 5)"},
      {"syntax error", "web:\n  config_file: {web}\naddress: [127.0.0.1\n",
       "Failed to parse config file: yaml: line "},
      {"web file missing", "web:\n  config_file: {dir}/missing.yml\n",
       "open {dir}/missing.yml: no such file or directory"},
      {"web file a device", "web:\n  config_file: /dev/zero\n",
       "open /dev/zero: not a regular file (a character device)"},
      {"web file a FIFO", "web:\n  config_file: {dir}/fifo\n",
       "open {dir}/fifo: not a regular file (a FIFO)"},
      {"web file too large", "web:\n  config_file: {dir}/big.yml\n",
       "read {dir}/big.yml: larger than 1 MiB"},
      {"key twice in the web file", "web:\n  config_file: {dir}/twice.yml\n",
       "line 4: key \"cert_file\" appears twice (first on line 2)"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Exporter ex(
        Options{.config = "port: 0\nlog:\n  log_path: " + dir + "/corvid.log\n" + fill(c.config)});
    EXPECT_EQ(ex.Wait(), 1) << ex.Stderr();
    EXPECT_THAT(ex.Stderr(), HasSubstr(fill(c.refusal)));
    EXPECT_THAT(ex.Stderr(), Not(HasSubstr("Use default config")));
    EXPECT_THAT(ex.Stdout(), Not(HasSubstr("Listening")));
  }
}

// -c names a file that is no regular file of at most 1 MiB: the endless
// device used to end in bad_alloc (status 134), the FIFO to hold the start.
TEST_F(WebConfigCases, AConfigurationFileThatCannotBeReadWholeStopsTheStart) {
  const std::string fifo = (dir_.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir_.path() / "big.yaml").string();
  WriteFile(big, "port: 0\n# " + std::string(2 << 20, 'x') + "\n");
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "open /dev/zero: not a regular file (a character device)"},
      {fifo, "open " + fifo + ": not a regular file (a FIFO)"},
      {big, "read " + big + ": larger than 1 MiB"},
  };
  for (const auto& [path, refusal] : cases) {
    Exporter ex(Options{.args = {"-c", path}, .writeDefaultConfig = false});
    EXPECT_EQ(ex.Wait(), 1) << path << ex.Stderr();
    EXPECT_THAT(ex.Stderr(), HasSubstr("Failed to read config file: " + refusal)) << path;
    EXPECT_THAT(ex.Stdout(), Not(HasSubstr("Listening"))) << path;
  }
}

// Outside the web section a key named twice is reported like a value of the
// wrong type: the start goes on, the keys applied, the later value winning.
TEST_F(WebConfigCases, AKeyTwiceElsewhereIsReportedAndTheStartGoesOn) {
  Exporter ex(Options{.config = "port: 0\nlog:\n  log_path: " + dir_.path().string() +
                                "/corvid.log\nmetricsPath: /a\nmetricsPath: /b\n"});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  // On the console, which quotes the message.
  EXPECT_THAT(ex.Stderr(),
              HasSubstr(R"(line 5: key \"metricsPath\" appears twice (first on line 4))"));
  EXPECT_THAT(ex.Stderr(), HasSubstr("Use default config"));
  const auto res = Request(ex.Port(), "GET", "/b");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ex.Signal(SIGTERM);
  EXPECT_EQ(ex.Wait(), 0);
}

}  // namespace
}  // namespace corvid::e2e
