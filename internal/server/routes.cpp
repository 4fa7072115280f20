/*
 * Checks a metrics path against the two fixed paths and mounts the handlers for those paths on a
 * router.
 */
#include "internal/server/routes.h"

#include <memory>
#include <utility>

#include "internal/server/head.h"
#include "internal/server/landpage.h"

namespace corvid::server {

utils::Error CheckMetricsPath(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return utils::Error("invalid metrics path \"" + std::string(path) +
                        "\": it must begin with \"/\"");
  }
  // Must list the same paths that AddLandingRoutes mounts. Only exact matches are refused:
  // "/favicon.ico/" passes.
  if (path == "/" || path == "/favicon.ico") {
    return utils::Error("invalid metrics path \"" + std::string(path) +
                        "\": it is taken by the landing page or the icon");
  }
  return {};
}

void AddLandingRoutes(web::Router& router, const std::string& name, const std::string& metricsPath,
                      const std::string& version) {
  // Shared ownership, because the route's lambda holds the handler after this function returns and
  // stays copyable, which a captured unique_ptr would prevent.
  std::shared_ptr<LandingPageHandler> page =
      NewLandingPage(name, {LandingPageLinks{metricsPath, "Metrics"}}, version);
  router.Handle(
      "/", [page](const web::Request& req, web::ResponseWriter& w) { page->ServeHTTP(req, w); });
  std::shared_ptr<favicon> icon = NewFavicon();
  router.Handle("/favicon.ico", [icon](const web::Request& req, web::ResponseWriter& w) {
    icon->ServeHTTP(req, w);
  });
}

}  // namespace corvid::server
