/*
 * Tests the web server's configuration from YAML text to working parts. ParseWebConfig and
 * LoadWebConfig fill a WebConfig whose TLS settings, users and headers are compared field by
 * field, or give an error whose message is matched. The users' bcrypt hashes then drive BasicAuth,
 * first directly and then inside a handler chain that answers requests. The TLS settings go to
 * NewSslContext, using certificate files that the TlsContextTest fixture generates once and shares
 * between its tests. Throughout, an Error that converts to true means failure.
 */
#include "pkg/web/webconfig/webconfig.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/web/webconfig/basic_auth.h"
#include "pkg/web/webconfig/tls_context.h"
#include "tests/pkg/web/test_certs.h"
#include "tests/support/codecs.h"

namespace corvid::web::webconfig {
namespace {

namespace fs = std::filesystem;

// A bcrypt hash of `password` at the lowest cost, made as htpasswd does.
std::string Bcrypt(const std::string& password) {
  // With no random bytes passed in, libcrypt draws the salt from the system, so two calls with the
  // same password give different hashes. Tests must therefore check a password against the hash
  // and never compare hash texts.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  // The struct has to start zeroed, and the returned pointer leads into it, so the result is
  // copied into the returned string before data goes out of scope.
  crypt_data data{};
  return crypt_rn(password.c_str(), setting, &data, sizeof data);
}

using corvid::testing_support::Base64;

// Builds the Authorization header value. The colon is added even when a part is empty, so an empty
// user with password "secret" is encoded from ":secret".
std::string Basic(const std::string& user, const std::string& password) {
  return "Basic " + Base64(user + ":" + password);
}

TEST(WebConfigTest, ReadsEveryBuiltKey) {
  WebConfig c;
  // Only the shape matters here: the 7-character prefix plus 53 more gives the 60 characters of a
  // bcrypt hash. No password is checked against it.
  const std::string hash = "$2y$10$" + std::string(53, 'a');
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
  // A relative path is joined to the directory given as the second argument, while the absolute
  // key path on the next line stays as written.
  EXPECT_EQ(c.Tls.CertFile, "/etc/corvid/certs/server.crt");
  EXPECT_EQ(c.Tls.KeyFile, "/abs/server.key");
  EXPECT_EQ(c.Tls.ClientCAFile, "/etc/corvid/ca.crt");
  EXPECT_EQ(c.Tls.ClientAuthType, ClientAuth::VerifyClientCertIfGiven);
  EXPECT_EQ(c.Tls.MinVersion, TlsVersion::TLS13);
  EXPECT_EQ(c.Tls.CipherSuites, std::vector<std::string>{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"});
  // Curve names are normalised on the way in: CurveP256 is stored as P-256, the same spelling the
  // TLS context tests pass to NewSslContext.
  EXPECT_EQ(c.Tls.CurvePreferences, (std::vector<std::string>{"X25519", "P-256"}));
  ASSERT_EQ(c.Users.size(), 1u);
  EXPECT_EQ(c.Users[0].Name, "alice");
  EXPECT_EQ(c.Users[0].Hash, hash);
  // Stops the test if an entry is missing, since indexing past the end below would be undefined.
  // Headers keep the order they have in the file.
  ASSERT_EQ(c.Headers.size(), 2u);
  EXPECT_EQ(c.Headers[1].name, "X-Frame-Options");
  EXPECT_EQ(c.Headers[1].value, "deny");
}

// The same WebConfig goes through three parses, so each later step also shows that values from the
// earlier parse don't linger.
TEST(WebConfigTest, DefaultsWithoutTheOptionalKeys) {
  WebConfig c;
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
  // The previous parse left a certificate and key in c, so this holds only because parsing empty
  // text resets the TLS part as well.
  EXPECT_FALSE(c.Tls.Enabled());
  EXPECT_TRUE(c.Users.empty());
}

TEST(WebConfigTest, RefusesBrokenFilesWithTheirOwnMessage) {
  // A well-formed hash of 60 characters. One case cuts it to 59 to get a hash refused for length
  // alone, and the "a:b" case uses it whole so that only the user name is at fault.
  const std::string hash = "$2b$10$" + std::string(53, 'a');
  // In the X-A case the C++ escapes leave \r\n as text inside a double-quoted YAML value, so the
  // YAML parser is what turns it into a real line break. The lower-case www-authenticate case
  // shows that reserved header names match regardless of case.
  const struct {
    std::string text;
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
       "min_version is above max_version"},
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
      {"http_server_config:\n  headers:\n    X-A: \"a\\r\\nSet-Cookie: x\"\n",
       "holds a line break"},
      {"basic_auth_users: [alice]\n", "basic_auth_users must be a mapping"},
      {"tls_server_config: {cert_file: a\n", "yaml: line"},
  };
  for (const auto& c : cases) {
    WebConfig config;
    // Seeds a user before parsing, so the check for an empty list below proves that a failed parse
    // clears old content rather than merely adding nothing.
    config.Users.push_back(User{"left", "over"});
    const utils::Error err = ParseWebConfig(c.text, "/d", config);
    ASSERT_TRUE(err) << c.text;
    // Searches for a substring, so a case may give just the telling part of a message and leave
    // out the line number or section.
    EXPECT_NE(err.Message().find(c.message), std::string::npos)
        << c.text << "\ngave: " << err.Message();
    EXPECT_TRUE(config.Users.empty()) << "a refused file configures nothing: " << c.text;
  }
}

// Ties the documentation to the parser: changing the example in the README, its marker line or its
// number of users or headers can fail this test.
TEST(WebConfigTest, TheReadmeExampleIsAValidFile) {
  std::ifstream in(std::string(CORVID_SOURCE_DIR) + "/README.md");
  std::string line, example;
  // Turns true at the marker line, which isn't copied itself. Lines after it are collected until
  // the closing code fence, and fences before the marker are ignored.
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == "# /etc/vela-exporter/web-config.yml") {
      inside = true;
    } else if (inside && line == "```") {
      break;
    } else if (inside) {
      example += line + "\n";
    }
  }
  // An unreadable README or a changed marker leaves the text empty, and empty text parses without
  // error, so the cause is caught here instead of showing up as missing values below.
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

// The scheme name matches in any case, and a password may itself hold colons, as "pa:ss" does. A
// user with an empty password still decodes.
TEST(BasicAuthTest, DecodesOnlyWellFormedBasicCredentials) {
  std::string creds;
  EXPECT_TRUE(DecodeBasic("Basic " + Base64("alice:pa:ss"), creds));
  EXPECT_EQ(creds, "alice:pa:ss");
  EXPECT_TRUE(DecodeBasic("basic " + Base64("a:"), creds));
  EXPECT_EQ(creds, "a:");
  // Covers a missing scheme, missing credentials, another scheme, decoded text without a colon,
  // and three forms of bad base64: 14 characters without padding, a character outside the
  // alphabet, and padding at the front.
  for (const std::string& bad : std::vector<std::string>{
           "", "Basic", "Bearer " + Base64("a:b"), "Basic " + Base64("nocolon"),
           "Basic YWxpY2U6cGFzcw", "Basic YWxp!2U6cGFzcw==", "Basic =YWxpY2U6cGFzcw="}) {
    EXPECT_FALSE(DecodeBasic(bad, creds)) << bad;
  }
}

// The successful checks come first so that the later refusals run after alice and bob have already
// been accepted. Swapped passwords are tried too, as each is valid, but for the other user.
TEST(BasicAuthTest, AcceptsOnlyTheRightUserAndPassword) {
  BasicAuth auth({User{"alice", Bcrypt("secret")}, User{"bob", Bcrypt("hunter2")}});
  EXPECT_TRUE(auth.Check(Basic("alice", "secret")));
  EXPECT_TRUE(auth.Check(Basic("bob", "hunter2")));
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
  // Name and password joined without a separator give "alicesecret" both here and for the accepted
  // pair alice and secret, so a cache key built that way would wrongly match.
  EXPECT_FALSE(auth.Check(Basic("alicesecret", "")));
}

// Three more users than the cache has room for are all accepted, and the second round asks again
// for users whose entries may have been pushed out.
TEST(BasicAuthTest, StaysRightWhenTheCacheOverflows) {
  std::vector<User> users;
  for (std::size_t i = 0; i < BasicAuth::kCacheSize + 3; ++i) {
    users.push_back(User{"u" + std::to_string(i), Bcrypt("p" + std::to_string(i))});
  }
  BasicAuth auth(users);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < users.size(); ++i) {
      EXPECT_TRUE(auth.Check(Basic(users[i].Name, "p" + std::to_string(i))));
      // The wrong password for user i is the right one of user i + 1, so u0 is tried with p1. Only
      // for the last user does it belong to nobody.
      EXPECT_FALSE(auth.Check(Basic(users[i].Name, "p" + std::to_string(i + 1))));
    }
  }
}

// WithHeaders wraps RequireBasicAuth, so the extra header appears on the 401 as well as on the
// served answer. The served counter shows that the inner handler isn't reached without
// credentials.
TEST(BasicAuthTest, HandlerAsksForCredentialsOnEveryRequestWithoutThem) {
  int served = 0;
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
  EXPECT_EQ(served, 0);

  req.headers.push_back(Header{"Authorization", Basic("alice", "s")});
  // A fresh writer is needed because the first one already carries the 401 and its headers.
  ResponseWriter ok;
  h(req, ok);
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_EQ(ok.Body(), "ok");
  EXPECT_EQ(ok.GetHeader("X-Frame-Options"), "deny");
  EXPECT_EQ(served, 1);
}

// Generates the certificates once for the whole suite, so tests must treat the files in the
// directory as read-only and make their changes in their own config.
class TlsContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes running at the same time from overwriting or
    // deleting each other's files.
    dir_ =
        new fs::path(fs::temp_directory_path() / ("corvid-tlsctx-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    ASSERT_TRUE(testcerts::MakeAll(*dir_));
  }
  static void TearDownTestSuite() {
    // The directory has to be removed before the path object that names it is deleted.
    fs::remove_all(*dir_);
    delete dir_;
  }
  // Returns a minimal valid config with a matching certificate and key. Tests change their own
  // copy, leaving other fields at their defaults.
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
  c.CipherSuites = {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"};
  c.CurvePreferences = {"X25519", "P-256"};
  auto err = NewSslContext(c, ctx);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(ctx, nullptr);
  // The config never sets MinVersion, so this checks that the default of TLS 1.2 reaches OpenSSL.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->native_handle()), TLS1_2_VERSION);
  // Both flags are needed: SSL_VERIFY_PEER alone asks for a client certificate but lets a client
  // without one complete the handshake.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->native_handle()),
            SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
}

// Each case starts from the valid config and breaks one thing, so the error can be traced to that
// change. The client CA case also sets the auth type, so that verification is asked for along with
// the missing file.
TEST_F(TlsContextTest, RefusesFilesAndNamesThatCannotServe) {
  const struct {
    // Applied to a fresh config for each case. The lambdas need no capture to reach dir_, because
    // it is a static member.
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
    // A refused config must leave the caller's pointer null, so that no half-configured context
    // gets out.
    EXPECT_EQ(ctx, nullptr);
  }
}

}  // namespace
}  // namespace corvid::web::webconfig
