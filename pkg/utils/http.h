#pragma once

// Checks of URIs that operators hand to the exporter.

#include <string_view>

#include "pkg/utils/error.h"

namespace corvid::utils {

// Succeeds when `uri` is a request URI (an absolute URI with a scheme, or an
// absolute path) whose scheme is http or https in any case. Otherwise gives
// "invalid URI format: ..." with the parser's reason, or
// "unsupported scheme: <scheme>" (empty for a bare path).
Error ValidateURI(std::string_view uri);

}  // namespace corvid::utils
