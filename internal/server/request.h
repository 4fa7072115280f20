#pragma once

#include <functional>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/web/http.h"

namespace corvid::server {

struct Request;

// A middleware of the metrics path. One that wants to end the request sets
// the Request's Error and writes the answer itself (normally with Fail).
using HandlerFunc = std::function<void(Request&)>;

// One request to the metrics path as the middleware chain sees it.
struct Request {
  const web::Request& HttpRequest;
  web::ResponseWriter& ResponseWriter;
  utils::Error Error;
  const std::vector<HandlerFunc>& handlers;

  // Answers with `status`, Content-Type "text/html" and the Error's text as
  // the whole body. Only call it once Error is set.
  void Fail(int status);
};

Request NewRequest(const web::Request& req, web::ResponseWriter& w,
                   const std::vector<HandlerFunc>& handlers);

}  // namespace corvid::server
