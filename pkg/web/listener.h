#pragma once

#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace corvid::web {

// A listening TCP socket on `address` ("host:port"; an empty host listens on
// every address, IPv6 and IPv4 alike). Fills `fd` and the port bound (the
// one the system chose for port 0). The error's text names the step that
// failed, as in "listen tcp :9100: bind: address already in use".
utils::Error Listen(const std::string& address, int& fd, int& port);

// Splits "host:port" (host may be empty or "[v6]") and checks the port.
utils::Error SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace corvid::web
