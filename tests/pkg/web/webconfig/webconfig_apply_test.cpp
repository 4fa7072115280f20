// The web configuration file put into effect on a server's handler and TLS
// in one call.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/web/webconfig/apply.h"
#include "tests/pkg/web/test_certs.h"
#include "tests/support/bcrypt.h"
#include "tests/support/codecs.h"

namespace corvid::web::webconfig {
namespace {

namespace fs = std::filesystem;

using testing_support::Bcrypt;

Handler Hello() {
  return [](const Request&, ResponseWriter& w) { w.Write("hello"); };
}

// Calls the handler directly, with no server or socket in between, and returns the answer it
// wrote.
ResponseWriter Answer(const Handler& handler, std::vector<Header> headers = {}) {
  Request req;
  req.method = "GET";
  req.target = req.path = "/metrics";
  req.headers = std::move(headers);
  ResponseWriter w;
  handler(req, w);
  return w;
}

class ApplyWebConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = fs::temp_directory_path() / ("corvid-apply-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Each call overwrites the same web.yml. The stream is a temporary that closes at the end of its
  // statement, so the file is complete before its path is returned.
  std::string Write(const std::string& text) {
    const fs::path path = dir_ / "web.yml";
    std::ofstream(path) << text;
    return path.string();
  }
  fs::path dir_;
};

TEST_F(ApplyWebConfigTest, AnEmptyPathChangesNothing) {
  Handler handler = Hello();
  TlsContextSource tls;
  ASSERT_FALSE(ApplyWebConfig("", handler, tls));
  // An empty source stands for plain HTTP.
  EXPECT_FALSE(tls);
  const ResponseWriter w = Answer(handler);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "hello");
}

TEST_F(ApplyWebConfigTest, UsersAndHeadersWrapTheHandler) {
  const std::string path = Write("basic_auth_users:\n  alice: " + Bcrypt("secret") +
                                 "\nhttp_server_config:\n  headers:\n    X-Frame-Options: DENY\n");
  Handler handler = Hello();
  TlsContextSource tls;
  const utils::Error err = ApplyWebConfig(path, handler, tls);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(tls) << "no TLS section, no TLS";

  // Without credentials the inner handler is not reached, yet the configured header is there, so
  // the headers must be wrapped around the password check and not the other way round.
  const ResponseWriter denied = Answer(handler);
  EXPECT_EQ(denied.Status(), 401);
  EXPECT_EQ(denied.GetHeader("X-Frame-Options"), "DENY") << "the headers cover the 401 too";

  const std::string credentials = "Basic " + testing_support::Base64("alice:secret");
  const ResponseWriter let = Answer(handler, {Header{"Authorization", credentials}});
  EXPECT_EQ(let.Status(), 200);
  EXPECT_EQ(let.Body(), "hello");
  EXPECT_EQ(let.GetHeader("X-Frame-Options"), "DENY");
}

TEST_F(ApplyWebConfigTest, ATlsSectionGivesAContextForEachConnection) {
  ASSERT_TRUE(testcerts::MakeAll(dir_));
  // The names are relative and are found beside web.yml, in the directory where MakeAll put the
  // certificates.
  const std::string path =
      Write("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n");
  Handler handler = Hello();
  TlsContextSource tls;
  const utils::Error err = ApplyWebConfig(path, handler, tls);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(tls);
  EXPECT_NE(tls(), nullptr);
  EXPECT_EQ(Answer(handler).Body(), "hello") << "no users: no password asked";
}

// Tries two kinds of failure, a key the parser does not know and a valid file whose certificates
// can't be opened. In both, the message starts with the path of the configuration file, so an
// operator knows which file to mend.
TEST_F(ApplyWebConfigTest, AFileThatCannotServeNamesItselfAndChangesNothing) {
  const std::string unknown = Write("bogus_key: 1\n");
  Handler handler = Hello();
  TlsContextSource tls;
  const utils::Error err = ApplyWebConfig(unknown, handler, tls);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("web config file " + unknown + ": line 1: "));
  EXPECT_FALSE(tls);
  EXPECT_EQ(Answer(handler).Body(), "hello");

  // Written over the first file, so `missing` and `unknown` are the same path with other contents.
  // This text parses well and fails only when the TLS context is made.
  const std::string missing = Write(
      "tls_server_config:\n  cert_file: /nonexistent/c.pem\n  key_file: /nonexistent/k.pem\n");
  const utils::Error tlsErr = ApplyWebConfig(missing, handler, tls);
  ASSERT_TRUE(tlsErr);
  EXPECT_THAT(tlsErr.Message(), ::testing::StartsWith("web config file " + missing + ": "));
  EXPECT_FALSE(tls) << "a context that cannot be made is not handed on";
}

}  // namespace
}  // namespace corvid::web::webconfig
