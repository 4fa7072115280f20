#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"
#include "pkg/web/http.h"

namespace corvid::web {

// Routes requests by path. A pattern ending in "/" names a subtree and
// matches every path that begins with it; any other pattern matches only the
// exact path. The longest matching pattern wins. Paths that are not clean
// (doubled slashes, "." or ".." segments) are redirected to their clean form,
// and a request for "/x" is redirected to "/x/" when only the subtree "/x/"
// is registered. The request method plays no part.
class Router {
 public:
  // Fails for a pattern that is empty, does not begin with "/", or is taken.
  utils::Error Handle(std::string pattern, Handler handler);
  void Serve(const Request& req, ResponseWriter& w) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

// The lexically cleaned form of an absolute request path; a trailing slash is
// kept only when `path` itself ends in "/". "" gives "/".
std::string CleanPath(std::string_view path);

// Answers with a redirect to `location` (already escaped) and `status`.
void Redirect(const Request& req, ResponseWriter& w, std::string_view location, int status);

}  // namespace corvid::web
