#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace corvid::prom::http {

// The content codings the exposition handler offers, in order of preference.
enum class Compression { Identity, Gzip, Zstd };

// The Content-Encoding header value of `c`; empty for identity.
std::string_view ContentEncoding(Compression c);

// Compresses a byte stream piece by piece: gzip with ISA-L's igzip at level
// 1, zstd at level 1 with a window of 1 << kWindowLog bytes. The compressed
// bytes go to the output in pieces of at most kPiece bytes as they come, so
// memory stays bounded whatever the size of the stream.
class Compressor {
 public:
  static constexpr size_t kPiece = 64 * 1024;
  static constexpr int kWindowLog = 16;
  // Takes compressed bytes; false when they cannot be taken (the client is
  // gone), which stops the compression.
  using Output = std::function<bool(std::string_view)>;

  virtual ~Compressor() = default;
  // Compresses `in`, handing on whatever output is ready.
  virtual utils::Error Write(std::string_view in) = 0;
  // Ends the stream and hands on the rest. Nothing may be written after.
  virtual utils::Error Finish() = 0;
};

// A compressor for `c` writing to `out`; null for identity.
std::unique_ptr<Compressor> NewCompressor(Compression c, Compressor::Output out);

}  // namespace corvid::prom::http
