#pragma once

// The landing page's template engine: literal text, {{.Field}} and
// {{range .Links}}...{{end}} over the page's configuration.

#include <string>
#include <string_view>

#include "internal/server/landpage.h"
#include "pkg/utils/error.h"

namespace corvid::server {

// Runs the template `text` (named `name` in errors) over `data`, appending to
// `out`. Understands {{.Field}} of the config, {{range .Links}}...{{end}}
// and, inside the range, {{.Address}} and {{.Text}} of each link.
utils::Error executeTemplate(std::string_view name, std::string_view text,
                             const LandingPageConfig& data, std::string& out);

}  // namespace corvid::server
