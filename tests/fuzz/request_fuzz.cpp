// The request path of the web server on arbitrary bytes: the HTTP parser with
// the server's limits, target splitting and percent-decoding, routing and
// path cleaning, and the metrics answer with Accept and Accept-Encoding
// negotiation, over a registry of one small collector.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/prom/collector.h"
#include "pkg/prom/http/handler.h"
#include "pkg/prom/registry.h"
#include "pkg/web/http.h"
#include "pkg/web/router.h"

namespace {

namespace http = boost::beast::http;
using namespace corvid;

// Aborts instead of returning, since the fuzzer takes a crash as its finding and keeps the input
// that led to it.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Describe hands out the address of this object, so it lives at namespace scope. Collect gives the
// label values by position: "web" is the name, "usage" the type.
const prom::Desc kCpu("lxc_cpu_usage", "lxc cpu usage", {"name", "type"});

class OneContainer : public prom::Collector {
 public:
  void Describe(std::vector<const prom::Desc*>& out) const override { out.push_back(&kCpu); }
  void Collect(prom::Sink& sink) override { sink.Gauge(kCpu, {"web", "usage"}, 1234567); }
};

// The gather object is built from the registry, so the registry is declared first and destroyed
// last. The metrics handler captures this, so a Service must stay where it was constructed.
struct Service {
  prom::Registry registry;
  std::unique_ptr<prom::SharedGather> gather;
  web::Router router;
  Service() {
    registry.Register(std::make_shared<OneContainer>());
    gather = std::make_unique<prom::SharedGather>(registry);
    router.Handle("/metrics", [this](const web::Request& req, web::ResponseWriter& w) {
      prom::http::ServeMetrics(*gather, req, w);
    });
    router.Handle("/", [](const web::Request& req, web::ResponseWriter& w) {
      // Only the exact root gets the landing page; another path that ends up at this handler is
      // answered by NotFound.
      if (req.path != "/") return web::NotFound(req, w);
      w.Write("landing");
    });
    router.Handle("/favicon.ico",
                  [](const web::Request&, web::ResponseWriter& w) { w.Write("icon"); });
  }
};

// Each pattern includes the slashes on both sides, so names such as "/.hidden" or "/a..b" do not
// count as unclean.
bool IsClean(std::string_view path) {
  return path.find("//") == std::string_view::npos && path.find("/./") == std::string_view::npos &&
         path.find("/../") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and shared by the later ones, so registration is paid for once.
  static Service service;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1024 * 1024);
  // Lets one put call go on past the header into the body; by default the parser stops after each
  // element.
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  // Asks for a finished header, not a finished message: only the method, the target and the fields
  // are used below.
  if (ec || !parser.is_header_done()) return 0;
  const auto& msg = parser.get();

  web::Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  if (!web::ParseTarget(req.target, req)) return 0;
  for (const auto& field : msg) {
    req.headers.push_back(
        web::Header{std::string(field.name_string()), std::string(field.value())});
  }

  const std::string cleaned = web::CleanPath(req.path);
  // Cleaning has to be idempotent, or a redirect to a cleaned path could lead to one more
  // redirect.
  check(web::CleanPath(cleaned) == cleaned, "cleaning a clean path changes it");
  check(!cleaned.empty() && cleaned.front() == '/', "a clean path is absolute");

  web::ResponseWriter w;
  service.router.Serve(req, w);
  const int status = w.Status();
  check(status == 200 || status == 301 || status == 404, "unexpected status");
  if (status == 301) {
    const std::string_view location = w.GetHeader("Location");
    check(!location.empty() && location.front() == '/', "redirect to a relative place");
    // The query may hold "//" or "/../" freely, so it is cut off first; without a '?' find gives
    // npos and substr keeps the whole location.
    check(IsClean(location.substr(0, location.find('?'))), "redirect to an unclean path");
  }
  if (status == 200 && req.path == "/metrics") {
    const std::string_view type = w.GetHeader("Content-Type");
    check(type.starts_with("text/plain; version=0.0.4; charset=utf-8; escaping=") ||
              type.starts_with("application/vnd.google.protobuf; "
                               "proto=io.prometheus.client.MetricFamily; encoding="),
          "unknown content type");
    const std::string_view encoding = w.GetHeader("Content-Encoding");
    check(encoding.empty() || encoding == "gzip" || encoding == "zstd", "unknown encoding");
    // The answer is streamed: run its producer as the server would.
    std::string body = w.Body();
    // The callback takes every piece by returning true, so a producer that returns false stopped
    // for a reason of its own.
    if (w.Producer()) {
      const bool whole = w.Producer()([&](std::string_view piece) {
        body.append(piece);
        return true;
      });
      check(whole, "metrics answer cut short");
    }
    check(!body.empty(), "empty metrics answer");
  }
  return 0;
}
