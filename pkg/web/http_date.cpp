/*
 * Formats the clock as an HTTP date into a thread-local buffer, rewriting it only when the second
 * has changed.
 */
#include "pkg/web/http_date.h"

#include <ctime>

namespace corvid::web {

std::string_view HttpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedAt = now;
  }
  return text;
}

}  // namespace corvid::web
