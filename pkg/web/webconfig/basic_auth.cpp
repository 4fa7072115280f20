/*
 * Decides whether a request's basic credentials are good while bounding the bcrypt work. Check()
 * decodes the header, then goes from cheap to dear: the cache of successes, the address's failure
 * count, a free slot, and only then the hash. A success enters the cache; a failure adds to the
 * address's count. Cache, slots and counts have a mutex each, no method holds two at once, and
 * none is held while a hash is computed, so a slow check does not block the quick lookups.
 */
#include "pkg/web/webconfig/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sched.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <thread>

#include "pkg/logger/logger.h"

namespace corvid::web::webconfig {
namespace {

// crypt_rn's work area is about 32 KiB: one per thread, made on first use.
crypt_data& CryptArea() {
  thread_local std::unique_ptr<crypt_data> area = std::make_unique<crypt_data>();
  return *area;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Four characters give 24 bits, taken out as three bytes: YTpi is 24, 19, 41, 34, which makes
// "a:b". A '=' adds six zero bits, and one byte for each is cut off at the end: YTo= yields three
// bytes and keeps two, "a:".
bool DecodeBase64(std::string_view in, std::string& out) {
  out.clear();
  if (in.size() % 4 != 0) return false;
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '=') {
      // Padding only at the end, at most two.
      if (i + 2 < in.size() || (i + 1 < in.size() && in[i + 1] != '=')) return false;
      ++padding;
      bits <<= 6;
    } else {
      if (padding > 0) return false;
      const int v = Base64Value(in[i]);
      if (v < 0) return false;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    if (++count == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xff));
      out.push_back(static_cast<char>((bits >> 8) & 0xff));
      out.push_back(static_cast<char>(bits & 0xff));
      bits = 0;
      count = 0;
    }
  }
  if (padding > 2) return false;
  out.resize(out.size() - padding);
  return true;
}

// The cores this process may run on: bcrypt checks beyond that only wait
// for one another and crowd out the scrapes.
std::size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The commonest cost among the users' hashes; of a tie, the highest.
int CommonestCost(const std::vector<User>& users) {
  std::map<int, int> counts;
  for (const User& u : users) ++counts[BcryptCost(u.Hash)];
  int best = 10, bestCount = 0;
  for (const auto& [cost, count] : counts) {
    // The map runs from low to high cost, so >= lets the higher one win a tie: two hashes at 10
    // and two at 12 give 12. With no users the result stays 10.
    if (count >= bestCount) best = cost, bestCount = count;
  }
  return best;
}

}  // namespace

bool BcryptMatches(std::string_view password, const std::string& hash) {
  // crypt reads a C string: a password with NUL would be cut short.
  if (password.find('\0') != std::string_view::npos) return false;
  const std::string phrase(password);
  // The stored hash doubles as the setting: crypt_rn takes method, cost and salt from its front
  // and returns a whole hash in the same form, equal to the stored one when the password is right.
  const char* out = crypt_rn(phrase.c_str(), hash.c_str(), &CryptArea(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  const std::size_t n = std::strlen(out);
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

int BcryptCost(std::string_view hash) {
  if (hash.size() < 6) return 0;
  // In "$2b$12$" the characters at 4 and 5 are '1' and '2', giving 12. They are not checked to be
  // digits, so the hash must be well formed.
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

std::string UnmatchableBcrypt(int cost) {
  unsigned char random[16 + 31];
  RAND_bytes(random, sizeof random);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Makes only the "$2b$NN$" prefix and the salt; no hash is computed.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost),
                       reinterpret_cast<const char*>(random), 16, setting,
                       sizeof setting) == nullptr) {
    return {};
  }
  std::string hash = setting;
  // 31 digest characters; the last carries 2 bits, so a multiple of 4.
  for (int i = 0; i < 31; ++i) hash += kBcryptAlphabet[random[16 + i] % 64];
  // The last character is drawn again as a multiple of 4, its low two bits zero: a random byte of
  // 23 gives 7, then 28, the letter 'a'.
  hash.back() = kBcryptAlphabet[(random[16 + 30] % 16) * 4];
  return hash;
}

bool DecodeBasic(std::string_view authorization, std::string& credentials) {
  constexpr std::string_view kScheme = "basic ";
  if (authorization.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return false;
  }
  std::string_view token = authorization.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  return DecodeBase64(token, credentials) && credentials.find(':') != std::string::npos;
}

BasicAuth::BasicAuth(std::vector<User> users, AuthLimits limits, PasswordCheck check)
    : users_(std::move(users)),
      limits_(limits),
      check_(check ? std::move(check) : PasswordCheck(BcryptMatches)) {
  unknownCost_ = CommonestCost(users_);
  unknownHash_ = UnmatchableBcrypt(unknownCost_);
  slots_ = limits_.concurrentChecks > 0 ? limits_.concurrentChecks : UsableCores();
  free_ = slots_;
  RAND_bytes(secret_.data(), static_cast<int>(secret_.size()));
  cache_.reserve(kCacheSize);
}

// The secret has a fixed length and comes first, then user name and password together, so a
// remembered success holds for that exact pair only.
BasicAuth::Digest BasicAuth::cacheKey(std::string_view credentials) const {
  Digest out{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, secret_.data(), secret_.size());
  EVP_DigestUpdate(ctx, credentials.data(), credentials.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

bool BasicAuth::cached(const Digest& key) {
  std::lock_guard lock(mu_);
  return std::find(cache_.begin(), cache_.end(), key) != cache_.end();
}

void BasicAuth::remember(const Digest& key) {
  std::lock_guard lock(mu_);
  // Two requests with the same credentials can both miss the cache and both be checked; the second
  // must not take another place.
  if (std::find(cache_.begin(), cache_.end(), key) != cache_.end()) return;
  if (cache_.size() < kCacheSize) {
    cache_.push_back(key);
    return;
  }
  // With 64 digests held, next_ walks round them: the 65th replaces the first, the 66th the
  // second, and after slot 63 it is back at 0. A cache hit does not renew an entry.
  cache_[next_] = key;
  next_ = (next_ + 1) % kCacheSize;
}

bool BasicAuth::acquire(Clock::time_point deadline) {
  std::unique_lock lock(slotMu_);
  // The predicate is tested before waiting too, so a free slot is taken at once. After true the
  // caller owes one release().
  if (!slotFreed_.wait_until(lock, deadline, [&] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void BasicAuth::release() {
  {
    std::lock_guard lock(slotMu_);
    ++free_;
  }
  slotFreed_.notify_one();
}

bool BasicAuth::refused(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(strikeMu_);
  const auto found = strikes_.find(std::string(address));
  if (found == strikes_.end()) return false;
  // The window is counted from its first failure and does not slide: with 60 s, failures at 0 to 5
  // s count until 60 s, and then the entry goes.
  if (now - found->second.start >= limits_.window) {
    strikes_.erase(found);
    return false;
  }
  return found->second.failures >= limits_.failuresPerWindow;
}

long BasicAuth::RefusedFor(std::string_view address) {
  const auto at = now();
  if (!refused(address, at)) return 0;
  // refused() has let go of strikeMu_, which one thread cannot lock twice, so another request may
  // have removed the entry meanwhile.
  std::lock_guard lock(strikeMu_);
  const auto found = strikes_.find(std::string(address));
  if (found == strikes_.end()) return 0;
  const auto left = found->second.start + limits_.window - at;
  // Rounded up, so that a client coming back after that time finds the window over: 12.3 s left
  // gives 13.
  return std::max<long>(1, std::chrono::ceil<std::chrono::seconds>(left).count());
}

void BasicAuth::failed(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(strikeMu_);
  auto found = strikes_.find(std::string(address));
  if (found != strikes_.end() && now - found->second.start >= limits_.window) {
    found->second = Strikes{now, 0};
  }
  if (found == strikes_.end()) {
    // Bounded: windows that are over go first, then the oldest one.
    if (strikes_.size() >= limits_.trackedAddresses) {
      std::erase_if(strikes_,
                    [&](const auto& e) { return now - e.second.start >= limits_.window; });
    }
    if (!strikes_.empty() && strikes_.size() >= limits_.trackedAddresses) {
      strikes_.erase(std::min_element(
          strikes_.begin(), strikes_.end(),
          [](const auto& a, const auto& b) { return a.second.start < b.second.start; }));
    }
    found = strikes_.emplace(std::string(address), Strikes{now, 0}).first;
  }
  // Equality rather than >= gives one warning a window: checks already under way when the limit is
  // reached can still push the count past it.
  if (++found->second.failures == limits_.failuresPerWindow) {
    logger::Warnf(
        "Too many failed password checks from {}: {} within {}s; its requests are answered 429 "
        "without a check until then",
        address, limits_.failuresPerWindow, limits_.window.count());
  }
}

BasicAuth::Verdict BasicAuth::Check(std::string_view authorization, std::string_view address) {
  std::string credentials;
  if (!DecodeBasic(authorization, credentials)) return Verdict::Denied;
  // Wiped on every way out: the password is not kept.
  struct Wipe {
    std::string& s;
    ~Wipe() { std::fill(s.begin(), s.end(), '\0'); }
  } wipe{credentials};

  const Digest key = cacheKey(credentials);
  if (cached(key)) return Verdict::Allowed;
  if (!address.empty() && refused(address, now())) return Verdict::TooMany;
  if (!acquire(Clock::now() + limits_.checkWait)) return Verdict::TooMany;
  struct Release {
    BasicAuth& auth;
    ~Release() { auth.release(); }
  };

  // The first colon splits, so a password may hold colons: "ann:x:y" is user ann with password
  // "x:y".
  const std::size_t colon = credentials.find(':');
  const std::string_view user = std::string_view(credentials).substr(0, colon);
  const std::string_view password = std::string_view(credentials).substr(colon + 1);
  const auto found =
      std::find_if(users_.begin(), users_.end(), [&](const User& u) { return u.Name == user; });
  const bool known = found != users_.end();
  bool match = false;
  {
    // The slot goes back at the end of this block, also when check_ throws, so it is held for the
    // hash alone.
    Release slot{*this};
    match = check_(password, known ? found->Hash : unknownHash_);
  }
  // An unknown name is checked too, so that a quick refusal does not tell which names exist;
  // testing known here keeps it out whatever that check returned.
  if (known && match) {
    remember(key);
    return Verdict::Allowed;
  }
  if (!address.empty()) failed(address, now());
  return Verdict::Denied;
}

Handler RequireBasicAuth(std::shared_ptr<BasicAuth> auth, Handler next) {
  return [auth = std::move(auth), next = std::move(next)](const Request& req, ResponseWriter& w) {
    switch (auth->Check(req.GetHeader("Authorization"), req.remoteAddr)) {
      case BasicAuth::Verdict::Allowed:
        next(req, w);
        return;
      case BasicAuth::Verdict::TooMany: {
        const long wait = req.remoteAddr.empty() ? 0 : auth->RefusedFor(req.remoteAddr);
        // RefusedFor gives 0 when the request only failed to get a slot, or when the window has
        // ended since; the client is then told 1 second.
        w.SetHeader("Retry-After", std::to_string(wait > 0 ? wait : 1));
        Error(w, "Too Many Requests", 429);
        return;
      }
      case BasicAuth::Verdict::Denied:
        break;
    }
    w.SetHeader("WWW-Authenticate", "Basic");
    Error(w, "Unauthorized", 401);
  };
}

Handler WithHeaders(std::vector<Header> headers, Handler next) {
  return [headers = std::move(headers), next = std::move(next)](const Request& req,
                                                                ResponseWriter& w) {
    // The headers go on before next runs, so they are in place even when next answers by itself
    // and calls no further handler.
    for (const Header& h : headers) w.SetHeader(h.name, h.value);
    next(req, w);
  };
}

}  // namespace corvid::web::webconfig
