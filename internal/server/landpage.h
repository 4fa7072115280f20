#pragma once

// The HTML landing page at "/": the service name, links (the metrics path)
// and the version, rendered once at set-up into bytes that are served as is.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/web/http.h"

namespace corvid::server {

struct LandingPageLinks {
  std::string Address;  // link target
  std::string Text;     // link label
};

// The values the page template reads.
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
// unchanged, without HTML escaping. Gives the template's parse or execution
// error instead of a handler when rendering fails.
std::pair<std::unique_ptr<LandingPageHandler>, utils::Error> NewLandingPage(
    std::string_view name, std::vector<LandingPageLinks> links, std::string_view version);

// Runs the page template over `config` (its CSS included as given), appending
// to `page`.
utils::Error RenderLandingPage(const LandingPageConfig& config, std::string& page);

}  // namespace corvid::server
