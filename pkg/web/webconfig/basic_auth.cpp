#include "pkg/web/webconfig/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>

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

// The bcrypt cost of a checked hash: the two digits after "$2b$".
int Cost(const std::string& hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

// A hash of a random password at `cost`: unknown users are checked against
// it so that they take as long as known ones.
std::string MakeDummyHash(int cost) {
  unsigned char random[16];
  RAND_bytes(random, sizeof random);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost),
                       reinterpret_cast<const char*>(random), sizeof random, setting,
                       sizeof setting) == nullptr) {
    return {};
  }
  const char* hash = crypt_rn("not a password", setting, &CryptArea(), sizeof(crypt_data));
  return hash != nullptr && hash[0] != '*' ? std::string(hash) : std::string();
}

}  // namespace

bool BcryptMatches(std::string_view password, const std::string& hash) {
  // crypt reads a C string: a password with NUL would be cut short.
  if (password.find('\0') != std::string_view::npos) return false;
  const std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), hash.c_str(), &CryptArea(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  const std::size_t n = std::strlen(out);
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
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

BasicAuth::BasicAuth(std::vector<User> users) : users_(std::move(users)) {
  int cost = 10;
  for (const User& u : users_) cost = std::max(cost, Cost(u.Hash));
  dummyHash_ = MakeDummyHash(users_.empty() ? 10 : cost);
  RAND_bytes(secret_.data(), static_cast<int>(secret_.size()));
  cache_.reserve(kCacheSize);
}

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
  if (std::find(cache_.begin(), cache_.end(), key) != cache_.end()) return;
  if (cache_.size() < kCacheSize) {
    cache_.push_back(key);
    return;
  }
  cache_[next_] = key;
  next_ = (next_ + 1) % kCacheSize;
}

bool BasicAuth::Check(std::string_view authorization) {
  std::string credentials;
  if (!DecodeBasic(authorization, credentials)) return false;
  const Digest key = cacheKey(credentials);
  if (cached(key)) return true;

  const std::size_t colon = credentials.find(':');
  const std::string_view user = std::string_view(credentials).substr(0, colon);
  const std::string_view password = std::string_view(credentials).substr(colon + 1);
  const auto found =
      std::find_if(users_.begin(), users_.end(), [&](const User& u) { return u.Name == user; });
  const bool known = found != users_.end();
  const bool match = BcryptMatches(password, known ? found->Hash : dummyHash_);
  std::fill(credentials.begin(), credentials.end(), '\0');
  if (!known || !match) return false;
  remember(key);
  return true;
}

Handler RequireBasicAuth(std::shared_ptr<BasicAuth> auth, Handler next) {
  return [auth = std::move(auth), next = std::move(next)](const Request& req, ResponseWriter& w) {
    if (auth->Check(req.GetHeader("Authorization"))) {
      next(req, w);
      return;
    }
    w.SetHeader("WWW-Authenticate", "Basic");
    Error(w, "Unauthorized", 401);
  };
}

Handler WithHeaders(std::vector<Header> headers, Handler next) {
  return [headers = std::move(headers), next = std::move(next)](const Request& req,
                                                                ResponseWriter& w) {
    for (const Header& h : headers) w.SetHeader(h.name, h.value);
    next(req, w);
  };
}

}  // namespace corvid::web::webconfig
