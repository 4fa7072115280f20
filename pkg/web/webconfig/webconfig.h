#pragma once

// The web configuration file that Prometheus exporters share: TLS for the
// listener, basic authentication and extra response headers. Reading checks
// every key, so a file that would not do what its author meant stops the
// start instead of serving something weaker.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/web/http.h"

namespace corvid::web::webconfig {

enum class ClientAuth {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,
  VerifyClientCertIfGiven,
  RequireAndVerifyClientCert,
};

// Protocol versions in the file's names. TLS10 and TLS11 are known only to
// be refused with their reason: corvid does not offer TLS 1.0 or 1.1.
enum class TlsVersion { TLS10, TLS11, TLS12, TLS13 };

struct TlsServerConfig {
  std::string CertFile;  // absolute; empty when TLS is off
  std::string KeyFile;
  std::string ClientCAFile;
  ClientAuth ClientAuthType = ClientAuth::NoClientCert;
  TlsVersion MinVersion = TlsVersion::TLS12;
  TlsVersion MaxVersion = TlsVersion::TLS13;
  std::vector<std::string> CipherSuites;      // accepted TLS 1.2 suites, IANA names; empty: all
  std::vector<std::string> CurvePreferences;  // OpenSSL group names, in order

  bool Enabled() const { return !CertFile.empty(); }
};

struct User {
  std::string Name;
  std::string Hash;  // bcrypt
};

struct WebConfig {
  TlsServerConfig Tls;
  std::vector<User> Users;      // empty: no authentication
  std::vector<Header> Headers;  // added to every answer
};

// Reads and checks the file at `path`. Relative certificate paths are taken
// from the file's directory. The error names the problem, not the file.
utils::Error LoadWebConfig(const std::string& path, WebConfig& config);

// The same for a text already read; `dir` resolves relative paths.
utils::Error ParseWebConfig(std::string_view text, const std::string& dir, WebConfig& config);

}  // namespace corvid::web::webconfig
