/*
 * Guards and mounts the fixed routes. CheckMetricsPath compares whole strings: "/metrics" passes,
 * "metrics" lacks the slash and "/" is taken. AddLandingRoutes renders the page before it mounts
 * anything, so a rendering failure leaves the router unchanged.
 */
#include "internal/server/routes.h"

#include <memory>
#include <utility>

#include "internal/server/head.h"
#include "internal/server/landpage.h"
#include "pkg/logger/logger.h"

namespace corvid::server {

utils::Error CheckMetricsPath(std::string_view path) {
  // The empty test comes first because front() on an empty view is undefined.
  if (path.empty() || path.front() != '/') {
    return utils::Error("invalid metrics path \"" + std::string(path) +
                        "\": it must begin with \"/\"");
  }
  if (path == "/" || path == "/favicon.ico") {
    return utils::Error("invalid metrics path \"" + std::string(path) +
                        "\": it is taken by the landing page or the icon");
  }
  return {};
}

utils::Error AddLandingRoutes(web::Router& router, const std::string& name,
                              const std::string& metricsPath, const std::string& version) {
  auto [landingPage, err] =
      NewLandingPage(name, {LandingPageLinks{metricsPath, "Metrics"}}, version);
  if (err) {
    logger::Errorf("Failed to create landing page: {}", err);
    return err;
  }
  // Shared ownership lets the route's lambda be copied and keeps the page alive as long as any
  // copy of it.
  std::shared_ptr<LandingPageHandler> page = std::move(landingPage);
  router.Handle(
      "/", [page](const web::Request& req, web::ResponseWriter& w) { page->ServeHTTP(req, w); });
  std::shared_ptr<favicon> icon = NewFavicon();
  router.Handle("/favicon.ico", [icon](const web::Request& req, web::ResponseWriter& w) {
    icon->ServeHTTP(req, w);
  });
  return {};
}

}  // namespace corvid::server
