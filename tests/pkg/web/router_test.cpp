/*
 * Checks how request paths are cleaned, first on the bare function with a table of paths, then
 * through a router with one handler, where an unclean path is answered with a redirect that
 * carries the query along.
 */
#include "pkg/web/router.h"

#include <gtest/gtest.h>

#include <string>

namespace corvid::web {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/metrics", "/metrics"},
      {"/metrics/", "/metrics/"},
      {"//metrics", "/metrics"},
      {"/metrics//", "/metrics/"},
      {"/./metrics", "/metrics"},
      {"/x/../metrics", "/metrics"},
      {"/../../metrics", "/metrics"},
      // A trailing "." or ".." names no directory: the slash goes with it.
      {"/metrics/.", "/metrics"},
      {"/metrics/./", "/metrics/"},
      {"/metrics/x/..", "/metrics"},
      {"/metrics/x/../", "/metrics/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/a/b/c/../..", "/a"},
      {"/metrics/...", "/metrics/..."},
      {"metrics", "/metrics"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Router, RedirectsToTheCleanPathWithTheQuery) {
  // The one handler counts its calls. "/metrics/" is already clean, since a trailing slash is
  // kept, so it is not redirected, and as no handler is registered for it the answer is 404.
  Router router;
  int served = 0;
  ASSERT_FALSE(router.Handle("/metrics", [&](const Request&, ResponseWriter&) { ++served; }));
  struct Case {
    const char* path;
    const char* query;
    int status;
    const char* location;
  } cases[] = {
      {"/metrics", "", 200, ""},
      {"/metrics/.", "", 301, "/metrics"},
      {"/metrics/x/..", "a=b", 301, "/metrics?a=b"},
      {"/metrics/", "", 404, ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.path = c.path;
    req.rawQuery = c.query;
    ResponseWriter w;
    router.Serve(req, w);
    EXPECT_EQ(w.Status(), c.status) << c.path;
    EXPECT_EQ(w.GetHeader("Location"), c.location) << c.path;
  }
  // Of the four requests just the first reaches the handler: the two redirects and the 404 are
  // answered without it.
  EXPECT_EQ(served, 1);
}

}  // namespace
}  // namespace corvid::web
