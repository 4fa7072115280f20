#pragma once

// HTTP basic authentication against bcrypt hashes. bcrypt is slow on purpose
// (tens of milliseconds at cost 10), too slow to pay on every scrape, so a
// few recent successful checks are remembered, keyed by a keyed hash of the
// credentials; the password itself is never kept.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/web/http.h"
#include "pkg/web/webconfig/webconfig.h"

namespace corvid::web::webconfig {

class BasicAuth {
 public:
  // `users` must hold valid bcrypt hashes (LoadWebConfig checks them).
  explicit BasicAuth(std::vector<User> users);

  // True when `authorization` (the header's value) names a user with the
  // right password. An unknown user costs the same bcrypt work as a wrong
  // password, so the answer time does not tell which names exist.
  bool Check(std::string_view authorization);

  // Successful checks remembered; older ones give way to newer.
  static constexpr std::size_t kCacheSize = 64;

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest cacheKey(std::string_view credentials) const;
  bool cached(const Digest& key);
  void remember(const Digest& key);

  std::vector<User> users_;
  std::string dummyHash_;  // checked for unknown users, same cost as theirs
  std::array<unsigned char, 32> secret_{};

  std::mutex mu_;
  std::vector<Digest> cache_;
  std::size_t next_ = 0;
};

// Checks `password` against one bcrypt `hash`; false also when the hash
// cannot be used.
bool BcryptMatches(std::string_view password, const std::string& hash);

// Decodes the credentials of a "Basic" Authorization value into
// "user:password"; false when the value is not of that form.
bool DecodeBasic(std::string_view authorization, std::string& credentials);

// Answers 401 with the Basic challenge unless `auth` accepts the request's
// Authorization header; otherwise hands the request on.
Handler RequireBasicAuth(std::shared_ptr<BasicAuth> auth, Handler next);

// Sets `headers` on every answer before `next` writes its own.
Handler WithHeaders(std::vector<Header> headers, Handler next);

}  // namespace corvid::web::webconfig
