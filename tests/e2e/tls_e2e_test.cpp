// corvid with a web configuration file, checked with real clients: curl over
// TLS (with and without the CA, with and without a client certificate, with
// right and wrong passwords), a plain-HTTP client on the TLS port, a
// certificate renewed while corvid runs, the rate limit behind
// authentication, a stop while hundreds of connections are inside OpenSSL,
// and broken web configuration files that stop the start.
// Certificates are made at test time with the openssl command.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/pkg/web/test_certs.h"
#include "tests/support/bcrypt.h"
#include "tests/support/loopback.h"
#include "tests/support/process_usage.h"

namespace corvid::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using corvid::testing_support::Bcrypt;
using corvid::testing_support::ConnectLoopback;
using corvid::testing_support::UsageOf;

// Runs corvid with a generated web configuration file and looks at it through curl, openssl
// s_client and raw sockets. A test passes its YAML to Start, which writes the file and launches
// the process; Get then runs curl against the port and returns an Outcome. Start has to come
// before Get, because Get takes the port from the running process. Certificates and the password
// hash are made once and shared by the whole suite, while the directory, the host and the process
// belong to one test.
struct Outcome {
  int status = -1;      // curl's exit status
  std::string code;     // HTTP status, "000" when none
  std::string headers;  // response headers, lower-cased
  std::string body;
  std::string err;  // curl's standard error
};

// Runs curl against corvid's port with `args`; -u, --cacert and so on.
Outcome Curl(const fs::path& dir, int port, const std::string& path,
             const std::vector<std::string>& args) {
  // The file names are fixed, so each call replaces the results of the one before, and two calls
  // must not run at the same time in one directory.
  const fs::path body = dir / "curl.body", head = dir / "curl.head", out = dir / "curl.out",
                 err = dir / "curl.err";
  // The body and the headers go to files of their own, so standard output holds just the status
  // code that -w prints.
  std::vector<std::string> argv = {"curl",        "-sS", "--max-time",  "10", "-o",
                                   body.string(), "-D",  head.string(), "-w", "%{http_code}"};
  // Options are written --name=value for brevity; curl wants two words.
  for (const std::string& a : args) {
    // Only words that start with two dashes are split, and only at the first equals sign:
    // "--cacert=/x/ca.crt" becomes "--cacert" and "/x/ca.crt". Credentials after -u may therefore
    // contain an equals sign.
    const size_t eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      argv.push_back(a.substr(0, eq));
      argv.push_back(a.substr(eq + 1));
    } else {
      argv.push_back(a);
    }
  }
  argv.push_back("https://127.0.0.1:" + std::to_string(port) + path);
  // When curl fails before an answer comes it may not write these files, and leftovers from the
  // previous call would be read as this call's result.
  fs::remove(body);
  fs::remove(head);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child opens both files before it starts curl, so the parent can read them later without
    // checking that they exist.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    // execvp finds the end of the argument list by this null pointer.
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  Outcome o;
  // 128 stands for a curl that was ended by a signal, and 127 from the child means that curl could
  // not be started.
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  o.code = ReadFile(out);
  o.headers = fs::exists(head) ? ReadFile(head) : "";
  // Header names may come in any case, so everything is lowered, values included, and expected
  // texts must be written in lower case. The cast to unsigned char is needed because tolower is
  // undefined for negative values.
  for (auto& c : o.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  o.body = fs::exists(body) ? ReadFile(body) : "";
  o.err = ReadFile(err);
  return o;
}

// Fixture whose static members live for the whole suite and whose other members are new for each
// test. A test that changes files in the shared certificate directory must use new names, as the
// renewal test does.
class TlsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    other_ = new TempDir();
    ASSERT_TRUE(testcerts::MakeAll(certs_->path()));
    // A client certificate from a CA that corvid does not trust.
    ASSERT_TRUE(testcerts::MakeCA(other_->path()));
    // The files have the same names as the trusted client pair but lie in another directory, so
    // the two differ by their CA.
    ASSERT_TRUE(testcerts::MakeSigned(other_->path(), "client", "stranger", false));
    // The plain password contains a space, so the tests also cover credentials that are not a
    // single word.
    hash_ = new std::string(Bcrypt("s3cret pass"));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete other_;
    delete hash_;
  }

  // One listed container gives the metrics answer a container series to check besides the status
  // metric.
  void SetUp() override {
    host_.AddContainer("web", RealisticFiles(0));
    host_.SetListing("web\n");
  }

  static std::string Cert(const std::string& name) { return (certs_->path() / name).string(); }

  // Starts corvid with `web` as its web configuration file.
  void Start(const std::string& web, std::vector<std::string> args = {}) {
    // The web file must exist before the process starts, because corvid reads it during start-up.
    WriteFile(dir_.path() / "web.yml", web);
    // emplace ends a process left from an earlier Start before it launches the new one. Port 0
    // lets the kernel choose, so the port is known only through the Exporter.
    corvid_.emplace(
        Options{.args = std::move(args),
                .config = "port: 0\nlog:\n  log_path: " + (dir_.path() / "corvid.log").string() +
                          "\nweb:\n  config_file: " + (dir_.path() / "web.yml").string() + "\n",
                .host = &host_});
  }

  Outcome Get(const std::string& path, std::vector<std::string> args) {
    return Curl(dir_.path(), corvid_->Port(), path, args);
  }

  // `extra` is added to the same YAML section, so its lines need an indent of two spaces and a
  // newline at the end.
  std::string TlsSection(const std::string& extra = "") const {
    return "tls_server_config:\n  cert_file: " + Cert("server.crt") +
           "\n  key_file: " + Cert("server.key") + "\n" + extra;
  }

  std::string Users() const { return "basic_auth_users:\n  alice: " + *hash_ + "\n"; }

  static TempDir* certs_;
  static TempDir* other_;
  static std::string* hash_;
  TempDir dir_;
  Host host_;
  // Declared last and so destroyed first: the process is gone before the host it points to and the
  // directory with its files.
  std::optional<Exporter> corvid_;
};
TempDir* TlsE2E::certs_ = nullptr;
TempDir* TlsE2E::other_ = nullptr;
std::string* TlsE2E::hash_ = nullptr;

TEST_F(TlsE2E, CurlNeedsTheCAAndTheRightPasswordOnEveryPath) {
  Start(TlsSection() + Users() +
        "http_server_config:\n  headers:\n    Strict-Transport-Security: max-age=31536000\n"
        "    X-Frame-Options: deny\n");
  ASSERT_TRUE(corvid_->WaitReady()) << corvid_->Stderr();
  EXPECT_THAT(corvid_->Stdout(), HasSubstr("Listening and serving corvid on [https://127.0.0.1:" +
                                           std::to_string(corvid_->Port()) + "]"));

  const std::string ca = "--cacert=" + Cert("ca.crt");
  const Outcome metrics = Get("/metrics", {ca, "-u", "alice:s3cret pass"});
  ASSERT_EQ(metrics.status, 0) << metrics.err;
  EXPECT_EQ(metrics.code, "200");
  EXPECT_THAT(metrics.body, HasSubstr("\nexporter_status 1\n"));
  // The fixture's 1234567 appears in the shortest exponent form of the text format.
  EXPECT_THAT(metrics.body, HasSubstr("lxc_cpu_usage{name=\"web\",type=\"usage\"} 1.234567e+06\n"));
  EXPECT_THAT(metrics.headers, HasSubstr("strict-transport-security: max-age=31536000\r\n"));
  EXPECT_THAT(metrics.headers, HasSubstr("x-frame-options: deny\r\n"));

  // Without the CA, curl does not trust the server and sends nothing.
  const Outcome untrusted = Get("/metrics", {"-u", "alice:s3cret pass"});
  // Exit status 60 is curl's code for a server certificate it cannot verify.
  EXPECT_EQ(untrusted.status, 60) << untrusted.err;

  // `auth` is either empty or -u followed by the credentials. The rows without credentials include
  // a path that does not exist: it answers 401 and not 404, so authentication comes before
  // routing. The password with one extra space at the end must be refused too.
  const struct {
    std::string path;
    std::vector<std::string> auth;
    std::string code;
  } cases[] = {
      {"/metrics", {}, "401"},
      {"/metrics", {"-u", "alice:wrong"}, "401"},
      {"/metrics", {"-u", "alice:s3cret pass "}, "401"},
      {"/metrics", {"-u", "mallory:s3cret pass"}, "401"},
      {"/", {}, "401"},
      {"/favicon.ico", {}, "401"},
      {"/nowhere", {}, "401"},
      {"/", {"-u", "alice:s3cret pass"}, "200"},
      {"/favicon.ico", {"-u", "alice:s3cret pass"}, "200"},
      {"/nowhere", {"-u", "alice:s3cret pass"}, "404"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {ca};
    args.insert(args.end(), c.auth.begin(), c.auth.end());
    const Outcome o = Get(c.path, args);
    // Index 1 is the credentials word after -u, so it may be read only when the list is not empty.
    const std::string what =
        c.path + (c.auth.empty() ? " without credentials" : " as " + c.auth[1]);
    EXPECT_EQ(o.status, 0) << what << ": " << o.err;
    EXPECT_EQ(o.code, c.code) << what;
    // The configured headers have to be on every answer, including the 401 and 404 ones.
    EXPECT_THAT(o.headers, HasSubstr("x-frame-options: deny\r\n")) << what;
    if (c.code == "401") {
      EXPECT_THAT(o.headers, HasSubstr("www-authenticate: basic\r\n")) << what;
      EXPECT_THAT(o.body, Not(HasSubstr("exporter_status"))) << what;
    }
  }
}

TEST_F(TlsE2E, PlainHttpOnTheTlsPortGetsNoHttpAnswer) {
  Start(TlsSection());
  ASSERT_TRUE(corvid_->WaitReady()) << corvid_->Stderr();
  // The request is sent without a handshake, so the server reads plain text where it expects a TLS
  // record.
  const std::string reply =
      RawExchange(corvid_->Port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(reply, Not(HasSubstr("HTTP/")));
  EXPECT_THAT(reply, Not(HasSubstr("exporter_status")));
  // At most a TLS alert record (content type 21).
  if (!reply.empty()) {
    EXPECT_EQ(reply[0], '\x15');
  }
  // And the server goes on serving TLS.
  const Outcome o = Get("/metrics", {"--cacert=" + Cert("ca.crt")});
  EXPECT_EQ(o.code, "200") << o.err;
}

// Two requests sent at once, decrypted together, are both answered in order;
// the connection ends with the TLS close_notify, so s_client exits cleanly.
TEST_F(TlsE2E, PipelinedRequestsAreAllAnswered) {
  Start(TlsSection());
  ASSERT_TRUE(corvid_->WaitReady()) << corvid_->Stderr();
  // Both requests are in one file, so s_client can send them together. The second asks for the
  // close, and without it the connection would stay open until the timeout.
  WriteFile(dir_.path() / "requests",
            "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // With -quiet, s_client does not stop at the end of its input, so it stays to read the answers.
  // timeout exits with a status other than zero when the 10 seconds are over, which the check
  // below reports.
  const std::string command = "timeout 10 openssl s_client -quiet -CAfile " + Cert("ca.crt") +
                              " -connect 127.0.0.1:" + std::to_string(corvid_->Port()) + " < " +
                              (dir_.path() / "requests").string() + " > " +
                              (dir_.path() / "answers").string() + " 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << "timed out or failed";
  const std::string answers = ReadFile(dir_.path() / "answers");
  EXPECT_THAT(answers, HasSubstr("Content-Type: image/x-icon"));
  EXPECT_THAT(answers, HasSubstr("\nexporter_status 1\n"));
}

TEST_F(TlsE2E, ClientCertificatesAsEachClientAuthTypeAsks) {
  // The types differ in whether a certificate is needed and whether it is checked against a CA.
  // RequireAnyClientCert takes the stranger's because it asks only for some certificate.
  // VerifyClientCertIfGiven serves a client without one but refuses one from the wrong CA.
  const struct {
    std::string type;
    bool withCA;
    bool withoutCert, trustedCert, strangerCert;  // served?
  } cases[] = {
      {"NoClientCert", false, true, true, true},
      {"RequestClientCert", false, true, true, true},
      {"RequireAnyClientCert", false, false, true, true},
      {"VerifyClientCertIfGiven", true, true, true, false},
      {"RequireAndVerifyClientCert", true, false, true, false},
  };
  const std::string ca = "--cacert=" + Cert("ca.crt");
  const std::vector<std::string> trusted = {ca, "--cert", Cert("client.crt"), "--key",
                                            Cert("client.key")};
  const std::vector<std::string> stranger = {ca, "--cert", (other_->path() / "client.crt").string(),
                                             "--key", (other_->path() / "client.key").string()};
  for (const auto& c : cases) {
    Start(TlsSection("  client_auth_type: " + c.type + "\n" +
                     (c.withCA ? "  client_ca_file: " + Cert("ca.crt") + "\n" : "")));
    ASSERT_TRUE(corvid_->WaitReady()) << c.type << ": " << corvid_->Stderr();
    const Outcome none = Get("/metrics", {ca});
    // A refused client may see a failed handshake instead of an HTTP status, so the test asks only
    // whether the answer was 200.
    EXPECT_EQ(none.code == "200", c.withoutCert)
        << c.type << " without a certificate: " << none.err;
    const Outcome good = Get("/metrics", trusted);
    EXPECT_EQ(good.code == "200", c.trustedCert)
        << c.type << " with a trusted certificate: " << good.err;
    const Outcome bad = Get("/metrics", stranger);
    EXPECT_EQ(bad.code == "200", c.strangerCert)
        << c.type << " with a stranger's certificate: " << bad.err;
    // Stops this process before the next round rewrites the web file and starts another.
    corvid_.reset();
  }
}

TEST_F(TlsE2E, RenewedCertificateIsServedWithoutRestart) {
  // The certificate and key live where renewal replaces them.
  const fs::path live = dir_.path() / "live";
  fs::create_directories(live);
  fs::copy_file(Cert("server.crt"), live / "server.crt");
  fs::copy_file(Cert("server.key"), live / "server.key");
  // The relative paths are resolved from the directory of the web file, so they name the copies
  // made above.
  Start("tls_server_config:\n  cert_file: live/server.crt\n  key_file: live/server.key\n");
  ASSERT_TRUE(corvid_->WaitReady()) << corvid_->Stderr();
  // With -v curl prints the subject of the server's certificate on standard error, which is where
  // the checks look for the name.
  const std::vector<std::string> args = {"-v", "--cacert=" + Cert("ca.crt")};
  const Outcome before = Get("/metrics", args);
  ASSERT_EQ(before.code, "200") << before.err;
  EXPECT_THAT(before.err, HasSubstr("CN=corvid-server"));

  // A new pair from the same CA, moved into place as renewal tools do.
  ASSERT_TRUE(testcerts::MakeSigned(certs_->path(), "renewed", "corvid-renewed", true));
  fs::copy_file(Cert("renewed.key"), live / "server.key.new");
  fs::copy_file(Cert("renewed.crt"), live / "server.crt.new");
  // A rename within one directory replaces the file in one step, so corvid never reads a
  // half-written one. Between the two renames the new key stands beside the old certificate, and
  // the server has to get over that moment.
  fs::rename(live / "server.key.new", live / "server.key");
  fs::rename(live / "server.crt.new", live / "server.crt");

  Outcome after;
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Each curl run makes a new connection and so a new handshake, which shows the certificate in
  // use at that time. The loop asks at least once and gives up after 10 seconds, leaving the last
  // outcome for the checks.
  do {
    std::this_thread::sleep_for(200ms);
    after = Get("/metrics", args);
  } while (after.err.find("CN=corvid-renewed") == std::string::npos &&
           std::chrono::steady_clock::now() < end);
  EXPECT_THAT(after.err, HasSubstr("CN=corvid-renewed"));
  EXPECT_EQ(after.code, "200");
  EXPECT_TRUE(WaitForFileText(dir_.path() / "corvid.log", "Reloaded the TLS certificate from " +
                                                              (live / "server.crt").string()));
}

TEST_F(TlsE2E, RateLimitCountsOnlyAuthenticatedMetricsRequests) {
  // The interval of one hour keeps the allowance of 2 from being refilled while the test runs.
  Start(TlsSection() + Users(),
        {"--use_ratelimit", "--rate_limit_size=2", "--rate_limit_interval=1h"});
  ASSERT_TRUE(corvid_->WaitReady()) << corvid_->Stderr();
  const std::string ca = "--cacert=" + Cert("ca.crt");
  // Four refused requests are more than the limit of 2. If they counted, the first request with
  // the right password would already get 429.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Get("/metrics", {ca, "-u", "alice:wrong"}).code, "401");
  const std::vector<std::string> alice = {ca, "-u", "alice:s3cret pass"};
  EXPECT_EQ(Get("/metrics", alice).code, "200");
  EXPECT_EQ(Get("/metrics", alice).code, "200");
  const Outcome limited = Get("/metrics", alice);
  EXPECT_EQ(limited.code, "429");
  EXPECT_EQ(limited.body, "rate limited");
  // The landing page still answers after the allowance is used up, so the limit covers the metrics
  // path and not the whole server.
  EXPECT_EQ(Get("/", alice).code, "200");
}

// A client past the TLS handshake that has sent the first half of a request
// header and waits; it holds its connection until destroyed.
class HalfRequest {
 public:
  explicit HalfRequest(int port)
      : ctx_(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free), ssl_(nullptr, &SSL_free) {
    fd_ = ConnectLoopback(port, std::chrono::seconds(30));
    if (fd_ < 0 || !ctx_) return;
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    const std::string half = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ok_ = SSL_connect(ssl_.get()) == 1 &&
          SSL_write(ssl_.get(), half.data(), static_cast<int>(half.size())) ==
              static_cast<int>(half.size());
  }
  ~HalfRequest() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  HalfRequest(const HalfRequest&) = delete;
  HalfRequest& operator=(const HalfRequest&) = delete;
  bool Ok() const { return ok_; }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
  int fd_ = -1;
  bool ok_ = false;
};

// SIGTERM while hundreds of connection threads are inside OpenSSL: clients
// that sent nothing, clients halfway through their ClientHello, and clients
// halfway through a request header after the handshake. Each is closed at
// once, and its thread lets go of OpenSSL before the process exits: a thread
// still in OpenSSL while the exit runs OpenSSL's clean-up corrupts the heap
// (an abort or a segmentation fault instead of status 0), which the
// sanitizer builds report as a double free.
TEST_F(TlsE2E, AStopWithHundredsOfConnectionsInOpenSslIsGraceful) {
  Start(TlsSection());
  ASSERT_TRUE(corvid_->WaitReady()) << corvid_->Stderr();
  ASSERT_TRUE(WaitForFileText(dir_.path() / "corvid.log", "Runing  corvid"));
  const long threadsBefore = UsageOf(corvid_->Pid()).threads;
  ASSERT_GT(threadsBefore, 0);

  constexpr int kSilent = 100, kHalfHello = 100, kHalfRequest = 8;
  // A handshake record that announces 512 bytes, then a ClientHello header
  // and its version: the rest never comes.
  const std::string halfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  std::vector<int> stalled;
  for (int i = 0; i < kSilent + kHalfHello; ++i) {
    const int fd = ConnectLoopback(corvid_->Port());
    ASSERT_GE(fd, 0) << "connection " << i;
    stalled.push_back(fd);
    if (i >= kSilent) {
      ASSERT_EQ(::send(fd, halfHello.data(), halfHello.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(halfHello.size()));
    }
  }
  std::vector<std::unique_ptr<HalfRequest>> halfRequests;
  for (int i = 0; i < kHalfRequest; ++i) {
    halfRequests.push_back(std::make_unique<HalfRequest>(corvid_->Port()));
    ASSERT_TRUE(halfRequests.back()->Ok()) << "TLS client " << i;
  }
  // Every connection is held by a thread of its own before the signal.
  const long wanted = threadsBefore + kSilent + kHalfHello + kHalfRequest;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (UsageOf(corvid_->Pid()).threads < wanted && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(UsageOf(corvid_->Pid()).threads, wanted);

  corvid_->Signal(SIGTERM);
  EXPECT_EQ(corvid_->Wait(30s), 0) << corvid_->Stderr();
  const std::string log = ReadFile(dir_.path() / "corvid.log");
  std::size_t at = 0;
  for (const char* text :
       {"service received signal: terminated", "Stopping Server", "Shutting down server...",
        "Server gracefully stopped", "Exit exporter server completed"}) {
    const std::size_t found = log.find(text, at);
    ASSERT_NE(found, std::string::npos) << text << " missing or out of order in\n" << log;
    at = found;
  }
  EXPECT_THAT(log, Not(HasSubstr("Server shutdown timed out")));
  for (const int fd : stalled) ::close(fd);
}

TEST_F(TlsE2E, BrokenWebConfigFileStopsTheStart) {
  const std::string cert = Cert("server.crt"), key = Cert("server.key");
  // Each row breaks one rule of the file. In the first the unknown key is the fourth line of the
  // text, which is the line number the message has to give.
  const struct {
    std::string web;
    std::string message;
  } cases[] = {
      {"tls_server_config:\n  cert_file: " + cert + "\n  key_file: " + key + "\n  cipher: x\n",
       "line 4: unknown key \"cipher\" in tls_server_config"},
      {"tls_server_config:\n  cert_file: " + cert + "\n  key_file: /nonexistent/server.key\n",
       "tls_server_config.key_file: open /nonexistent/server.key: no such file or directory"},
      {"tls_server_config:\n  cert_file: " + cert + "\n",
       "tls_server_config: cert_file is set but key_file is missing"},
      {"tls_server_config:\n  cert_file: " + cert + "\n  key_file: " + key +
           "\n  client_auth_type: Always\n",
       "tls_server_config: unknown client_auth_type \"Always\""},
      {"basic_auth_users:\n  alice: s3cret\n",
       "basic_auth_users: the password hash of user \"alice\" is not a bcrypt hash"},
      {"http_server_config:\n  headers:\n    Content-Length: \"0\"\n",
       "\"Content-Length\" is set by the server itself and cannot be configured"},
  };
  const std::string file = (dir_.path() / "web.yml").string();
  for (const auto& c : cases) {
    Start(c.web);
    // The process is expected to end by itself, so the test waits for the exit and not for
    // readiness.
    EXPECT_EQ(corvid_->Wait(), 1) << c.web;
    EXPECT_THAT(corvid_->Stderr(), HasSubstr("web config file " + file + ": ")) << c.web;
    EXPECT_THAT(corvid_->Stderr(), HasSubstr(c.message)) << c.web;
    // The listening line must be missing, which shows that the file was rejected before the
    // service was announced.
    EXPECT_THAT(corvid_->Stdout(), Not(HasSubstr("Listening"))) << c.web;
    corvid_.reset();
  }

  // The web configuration file itself missing.
  Exporter missing(
      Options{.config = "port: 0\nlog:\n  log_path: " + (dir_.path() / "corvid.log").string() +
                        "\nweb:\n  config_file: /nonexistent/web.yml\n"});
  // This case builds its own Exporter because Start always writes the web file first.
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_THAT(missing.Stderr(), HasSubstr("web config file /nonexistent/web.yml: open "
                                          "/nonexistent/web.yml: no such file or directory"));
}

}  // namespace
}  // namespace corvid::e2e
