#pragma once

#include "pkg/web/connections.h"
#include "pkg/web/http.h"
#include "pkg/web/limits.h"
#include "pkg/web/read_budget.h"

namespace boost::asio::ssl {
class context;
}

namespace corvid::web {

// What serving one connection takes from its server.
struct SessionContext {
  const Handler& handler;
  const Limits& limits;
  Connections& conns;
  ReadBudget& budget;  // shared by every connection's request buffer
};

// Serves the requests that arrive on the plain connection `fd` until it ends:
// the client closes it or breaks the protocol, a time-out passes, an answer
// ends it or the server shuts down. Leaves `fd` open.
void ServePlain(int fd, const SessionContext& ctx);

// The same over TLS of `tls`, after the handshake, which counts against the
// time allowed for the first request's header.
void ServeTls(boost::asio::ssl::context& tls, int fd, const SessionContext& ctx);

}  // namespace corvid::web
