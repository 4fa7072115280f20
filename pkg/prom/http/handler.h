#pragma once

#include "pkg/prom/shared_gather.h"
#include "pkg/web/http.h"

namespace corvid::prom::http {

// The exposition handler with default options: gathers through `gather`, so
// that scrapes arriving together share one gathering, negotiates format
// (Accept) and compression (Accept-Encoding) and writes the answer, or a 500
// answer when gathering fails. The gathering runs under the deadline that the
// request's X-Prometheus-Scrape-Timeout-Seconds sets (ScrapeDeadline). Logs
// nothing.
void ServeMetrics(SharedGather& gather, const web::Request& req, web::ResponseWriter& w);

}  // namespace corvid::prom::http
