#include "pkg/web/webconfig/apply.h"

#include <memory>
#include <utility>

#include "pkg/logger/logger.h"
#include "pkg/web/webconfig/basic_auth.h"
#include "pkg/web/webconfig/tls_context.h"
#include "pkg/web/webconfig/webconfig.h"

namespace corvid::web::webconfig {
namespace {

// Every new connection gets the context of the current certificate.
utils::Error applyTls(const TlsServerConfig& config, web::TlsContextSource& tls) {
  std::shared_ptr<TlsContextSource> source;
  if (auto err = TlsContextSource::New(config, source)) return err;
  tls = [source] { return source->Current(); };
  logger::Infof("TLS is enabled, certificate {}", config.CertFile);
  return {};
}

// Authentication comes before routing, so every path asks for it; the
// headers wrap the whole, so that a 401 carries them too.
void wrapHandler(const WebConfig& config, bool tlsOn, Handler& handler) {
  if (!config.Users.empty()) {
    if (!tlsOn) {
      logger::Warnf("Basic authentication without TLS: passwords cross the network in clear");
    }
    handler = RequireBasicAuth(std::make_shared<BasicAuth>(config.Users), std::move(handler));
  }
  if (!config.Headers.empty()) handler = WithHeaders(config.Headers, std::move(handler));
}

}  // namespace

utils::Error ApplyWebConfig(const std::string& path, Handler& handler, web::TlsContextSource& tls) {
  if (path.empty()) return {};
  WebConfig config;
  utils::Error err = LoadWebConfig(path, config);
  if (!err && config.Tls.Enabled()) err = applyTls(config.Tls, tls);
  if (err) {
    utils::Error wrapped = err.Wrap("web config file " + path + ": ");
    logger::Errorf("Failed to load the web config file: {}", wrapped);
    return wrapped;
  }
  wrapHandler(config, static_cast<bool>(tls), handler);
  logger::Infof("Loaded web config file from: {}", path);
  return {};
}

}  // namespace corvid::web::webconfig
