#pragma once

// The icon at "/favicon.ico": a 32x32 ICO file built into the program.

#include <memory>
#include <string_view>

#include "pkg/web/http.h"

namespace corvid::server {

// Answers every request that reaches it with the built-in icon.
class favicon {
 public:
  explicit favicon(std::string_view body) : body(body) {}

  // Content-Type "image/x-icon" and the icon bytes, whatever the method or path.
  void ServeHTTP(const web::Request& req, web::ResponseWriter& w) const;

 private:
  std::string_view body;  // the icon file; static storage
};

// The handler over the built-in icon.
std::unique_ptr<favicon> NewFavicon();

}  // namespace corvid::server
