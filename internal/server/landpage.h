#pragma once

// The HTML landing page at "/": the service name, links (the metrics path)
// and the version, rendered once at set-up into bytes that are served as is.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/web/http.h"

namespace corvid::server {

struct LandingPageLinks {
  std::string Address;  // link target
  std::string Text;     // link label
};

// The values the page shows.
struct LandingPageConfig {
  std::string CSS;  // placed inside the page's style element
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string page) : landingPage(std::move(page)) {}

  // "/" (any query, any method): the page, 200, "text/html; charset=UTF-8".
  // Any other path: the standard 404 answer.
  void ServeHTTP(const web::Request& req, web::ResponseWriter& w) const;

 private:
  std::string landingPage;  // the rendered page
};

// Renders the page with the built-in style sheet. Values go into the page
// unchanged, without HTML escaping.
std::unique_ptr<LandingPageHandler> NewLandingPage(std::string_view name,
                                                   std::vector<LandingPageLinks> links,
                                                   std::string_view version);

// The page of `config`, its CSS included as given.
std::string RenderLandingPage(const LandingPageConfig& config);

}  // namespace corvid::server
