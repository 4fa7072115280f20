#pragma once

// HTTP basic authentication against bcrypt hashes. bcrypt is slow on purpose
// (tens of milliseconds at cost 10, seconds at cost 16), too slow to pay on
// every scrape, so a few recent successful checks are remembered, keyed by a
// keyed hash of the credentials; the password itself is never kept.
//
// Wrong passwords are the expensive case, so they are bounded three ways:
// at most as many bcrypt checks run at once as the process has cores, a
// request that cannot get one within a second is turned away, and an address
// with too many failed checks within a minute is turned away without one
// until the minute is over. Credentials that match a remembered success
// pass none of these: a scraper that shares its address with a guesser is
// neither held nor refused.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/web/http.h"
#include "pkg/web/webconfig/webconfig.h"

namespace corvid::web::webconfig {

// Checks a password against one bcrypt hash.
using PasswordCheck = std::function<bool(std::string_view password, const std::string& hash)>;

struct AuthLimits {
  std::size_t concurrentChecks = 0;  // bcrypt checks at once; 0: the cores the process may use
  std::chrono::milliseconds checkWait{1000};  // longest wait for one
  int failuresPerWindow = 10;                 // failed checks from one address ...
  std::chrono::seconds window{60};            // ... within this long: refused for the rest of it
  std::size_t trackedAddresses = 65536;       // addresses whose failures are counted, at most
  // The clock of those windows; empty: the steady clock. Tests move it.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class BasicAuth {
 public:
  enum class Verdict {
    Allowed,
    Denied,   // no credentials, or wrong ones: 401
    TooMany,  // turned away without a check: 429
  };

  // `users` must hold well-formed bcrypt hashes (LoadWebConfig checks them);
  // none is computed here. `check` is bcrypt; tests put a probe in its place.
  explicit BasicAuth(std::vector<User> users, AuthLimits limits = {},
                     PasswordCheck check = nullptr);

  // Decides on `authorization` (the header's value) from `address` (the
  // client's IP address; empty: not counted per address). An unknown user
  // costs one check against a hash at UnknownUserCost, as a wrong password
  // of a user with that cost does.
  Verdict Check(std::string_view authorization, std::string_view address);
  // The same without an address; true when allowed.
  bool Check(std::string_view authorization) {
    return Check(authorization, {}) == Verdict::Allowed;
  }

  // The commonest cost among the users' hashes (of a tie, the highest).
  int UnknownUserCost() const { return unknownCost_; }
  // The bcrypt checks that may run at once.
  std::size_t ConcurrentChecks() const { return slots_; }
  // Seconds until `address` is no longer turned away; 0 when it is not.
  long RefusedFor(std::string_view address);

  // Successful checks remembered; older ones give way to newer.
  static constexpr std::size_t kCacheSize = 64;

 private:
  using Digest = std::array<unsigned char, 32>;
  using Clock = std::chrono::steady_clock;
  struct Strikes {
    Clock::time_point start;  // of the window
    int failures = 0;
  };

  Digest cacheKey(std::string_view credentials) const;
  bool cached(const Digest& key);
  void remember(const Digest& key);
  // Takes a check slot, waiting until `deadline` at most.
  bool acquire(Clock::time_point deadline);
  void release();
  bool refused(std::string_view address, Clock::time_point now);
  void failed(std::string_view address, Clock::time_point now);
  Clock::time_point now() const { return limits_.clock ? limits_.clock() : Clock::now(); }

  std::vector<User> users_;
  const AuthLimits limits_;
  const PasswordCheck check_;
  int unknownCost_ = 10;
  std::string unknownHash_;  // matches no password; checked for unknown users
  std::array<unsigned char, 32> secret_{};

  std::mutex mu_;  // guards the cache
  std::vector<Digest> cache_;
  std::size_t next_ = 0;

  std::mutex slotMu_;  // guards free_
  std::condition_variable slotFreed_;
  std::size_t slots_ = 1;
  std::size_t free_ = 1;

  std::mutex strikeMu_;  // guards strikes_
  std::unordered_map<std::string, Strikes> strikes_;
};

// bcrypt's base-64 alphabet, in which a hash writes its salt and digest.
inline constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Checks `password` against one bcrypt `hash`; false also when the hash
// cannot be used.
bool BcryptMatches(std::string_view password, const std::string& hash);

// A well-formed bcrypt hash at `cost` with a random salt and a random digest,
// made without computing anything: checking a password against it costs
// what a check at `cost` costs, and no password matches it.
std::string UnmatchableBcrypt(int cost);

// The cost of a well-formed bcrypt hash: the two digits after "$2b$".
int BcryptCost(std::string_view hash);

// Decodes the credentials of a "Basic" Authorization value into
// "user:password"; false when the value is not of that form.
bool DecodeBasic(std::string_view authorization, std::string& credentials);

// Answers 401 with the Basic challenge unless `auth` accepts the request's
// Authorization header, and 429 when it turns the request away; otherwise
// hands the request on.
Handler RequireBasicAuth(std::shared_ptr<BasicAuth> auth, Handler next);

// Sets `headers` on every answer before `next` writes its own.
Handler WithHeaders(std::vector<Header> headers, Handler next);

}  // namespace corvid::web::webconfig
