#include "internal/server/head.h"

#include <cstddef>

namespace corvid::server {

// The icon file's bytes, generated at build time from favicon.ico.
extern const unsigned char kFaviconBytes[];
extern const std::size_t kFaviconSize;

void favicon::ServeHTTP(const web::Request&, web::ResponseWriter& w) const {
  w.SetHeader("Content-Type", "image/x-icon");
  w.Write(body);
}

std::unique_ptr<favicon> NewFavicon() {
  return std::make_unique<favicon>(
      std::string_view(reinterpret_cast<const char*>(kFaviconBytes), kFaviconSize));
}

}  // namespace corvid::server
