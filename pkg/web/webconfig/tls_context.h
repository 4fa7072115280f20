#pragma once

// The server's TLS context, made from the tls_server_config of the web
// configuration file. A renewed certificate or key is picked up without a
// restart: the files are looked at again (at most once a second, when a
// connection starts its handshake) and a fresh context replaces the old one
// when they changed. Connections keep the context they started with.

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/utils/error.h"
#include "pkg/web/webconfig/webconfig.h"

namespace corvid::web::webconfig {

// Makes an OpenSSL context from `config`: certificate chain and key (PEM),
// versions, TLS 1.2 cipher suites, curves and client authentication.
utils::Error NewSslContext(const TlsServerConfig& config,
                           std::shared_ptr<boost::asio::ssl::context>& out);

class TlsContextSource {
 public:
  // Fails when the first context cannot be made.
  static utils::Error New(TlsServerConfig config, std::shared_ptr<TlsContextSource>& out);

  // The context for a new connection; remade first when the files changed.
  // A renewal that cannot be loaded (say the key is not written yet) is
  // logged and the previous context stays in use.
  std::shared_ptr<boost::asio::ssl::context> Current();

  // How often the files are looked at, at most.
  static constexpr std::chrono::seconds kCheckInterval{1};

 private:
  struct Stamp {
    std::string state;  // size, change time and inode of every file
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp() const;

  TlsServerConfig config_;
  std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> current_;
  Stamp loaded_;
  std::chrono::steady_clock::time_point checked_;
};

}  // namespace corvid::web::webconfig
