#pragma once

// The routes other than the metrics path, the landing page and the icon,
// and the check that keeps the metrics path clear of them.

#include <string>
#include <string_view>

#include "pkg/utils/error.h"
#include "pkg/web/router.h"

namespace corvid::server {

// Fails for a metrics path that cannot be a route of its own.
utils::Error CheckMetricsPath(std::string_view path);

// Mounts the landing page of `name` and `version`, linking to `metricsPath`,
// at "/" and the icon at "/favicon.ico".
void AddLandingRoutes(web::Router& router, const std::string& name, const std::string& metricsPath,
                      const std::string& version);

}  // namespace corvid::server
