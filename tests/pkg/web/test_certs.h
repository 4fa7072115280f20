#pragma once

// Certificates made at test time with the openssl command: a CA, server
// certificates for 127.0.0.1 (or another loopback address) signed by it, and a client certificate.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvid::testcerts {

namespace fs = std::filesystem;

inline bool Run(const std::string& command) {
  return std::system((command + " 2>/dev/null").c_str()) == 0;
}

// The command's own configuration for `openssl req`, written to `dir`: the
// machine's openssl.cnf may give a CA other extensions, or none.
inline std::string ReqConfig(const fs::path& dir) {
  const fs::path conf = dir / "req.cnf";
  std::ofstream(conf) << "[req]\ndistinguished_name = dn\nx509_extensions = ca\n[dn]\n[ca]\n"
                         "basicConstraints = critical,CA:true\n"
                         "keyUsage = critical,keyCertSign,cRLSign\n"
                         "subjectKeyIdentifier = hash\n";
  return " -config " + conf.string();
}

// `dir`/ca.crt and ca.key: a self-signed CA.
inline bool MakeCA(const fs::path& dir) {
  return Run("openssl req" + ReqConfig(dir) +
             " -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
             "/CN=corvid-test-ca -keyout " +
             (dir / "ca.key").string() + " -out " + (dir / "ca.crt").string());
}

// `dir`/`name`.crt and .key signed by the CA of `dir`, for the common name
// `cn`; a server certificate also names `serverIp` (127.0.0.1 by default).
inline bool MakeSigned(const fs::path& dir, const std::string& name, const std::string& cn,
                       bool server, const std::string& serverIp = "127.0.0.1") {
  const std::string base = (dir / name).string();
  const fs::path ext = dir / (name + ".ext");
  std::ofstream(ext) << (server
                             ? "subjectAltName=IP:" + serverIp + "\nextendedKeyUsage=serverAuth\n"
                             : std::string("extendedKeyUsage=clientAuth\n"));
  return Run("openssl req" + ReqConfig(dir) +
             " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + cn + " -keyout " +
             base + ".key -out " + base + ".csr") &&
         Run("openssl x509 -req -days 2 -in " + base + ".csr -CA " + (dir / "ca.crt").string() +
             " -CAkey " + (dir / "ca.key").string() + " -CAcreateserial -extfile " + ext.string() +
             " -out " + base + ".crt");
}

// A CA, server.crt/key (CN corvid-server) and client.crt/key (CN scraper).
inline bool MakeAll(const fs::path& dir) {
  return MakeCA(dir) && MakeSigned(dir, "server", "corvid-server", true) &&
         MakeSigned(dir, "client", "scraper", false);
}

}  // namespace corvid::testcerts
