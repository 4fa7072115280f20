#pragma once

// Puts the web configuration file into effect on a server about to be made,
// in one call: TLS for its listener, and basic authentication and the extra
// headers around its handler.

#include <string>

#include "pkg/utils/error.h"
#include "pkg/web/http.h"
#include "pkg/web/server.h"

namespace corvid::web::webconfig {

// Reads the file at `path` and applies it: `tls` gives the file's TLS
// context when it turns TLS on; `handler` then asks for a user's password
// before anything else, and every answer carries the file's headers. An
// empty path changes nothing. What is turned on is logged; a file that
// cannot serve is logged, and its error, which names the file, is given.
utils::Error ApplyWebConfig(const std::string& path, Handler& handler, web::TlsContextSource& tls);

}  // namespace corvid::web::webconfig
