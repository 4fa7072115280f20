#pragma once

#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace corvid::prom {

// The content codings the exposition handler offers, in order of preference.
enum class Compression { Identity, Gzip, Zstd };

// The Content-Encoding header value of `c`; empty for identity.
std::string_view ContentEncoding(Compression c);

// Replaces `out` with `in` compressed by `c`: gzip at zlib's default level,
// zstd at its fastest level. Identity copies.
utils::Error Compress(Compression c, std::string_view in, std::string& out);

}  // namespace corvid::prom
