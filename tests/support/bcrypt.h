#pragma once

// The bcrypt hashes that tests and benchmarks write into web configuration
// files, made as htpasswd makes them.

#include <crypt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvid::testing_support {

// A bcrypt hash of `password` at `cost` (4, the lowest, unless a test needs
// a slow one), with the prefix `prefix` ("$2b$" or htpasswd's "$2y$"). A
// system whose libcrypt cannot make one cannot run the caller at all.
inline std::string Bcrypt(const std::string& password, int cost = 4, const char* prefix = "$2b$") {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    std::fprintf(stderr, "crypt_gensalt_rn(%s, %d) failed\n", prefix, cost);
    std::abort();
  }
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), setting, &data, sizeof data);
  if (hash == nullptr || hash[0] == '*') {
    std::fprintf(stderr, "crypt_rn failed\n");
    std::abort();
  }
  return hash;
}

}  // namespace corvid::testing_support
