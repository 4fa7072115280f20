/*
 * Bundles references to one HTTP exchange and its handlers, and writes a failure as header, status
 * and body, in that order.
 */
#include "internal/server/request.h"

namespace corvid::server {

void Request::Fail(int status) {
  ResponseWriter.SetHeader("Content-Type", "text/html");
  ResponseWriter.WriteHeader(status);
  ResponseWriter.Write(Error.Message());
}

Request NewRequest(const web::Request& req, web::ResponseWriter& w,
                   const std::vector<HandlerFunc>& handlers) {
  return Request{req, w, utils::Error(), handlers};
}

}  // namespace corvid::server
