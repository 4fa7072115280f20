/*
 * Compresses a complete body in one call. Both codecs size the output for the worst case, compress
 * straight into it and then cut it to the bytes written; on failure they return an error. The
 * output is resized before the input is read, so the input must not be a view of it.
 */
#include "pkg/prom/compress.h"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <limits>

namespace corvid::prom {
namespace {

constexpr int kZstdFastest = 1;

utils::Error gzip(std::string_view in, std::string& out) {
  // avail_in is a uInt, so a larger size would be cut short by the cast below and only part of the
  // body compressed.
  if (in.size() > std::numeric_limits<uInt>::max()) {
    return utils::Error("gzip: body too large for one deflate call");
  }
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return utils::Error("gzip: cannot initialise the compressor");
  }
  // The bound depends on the settings given to deflateInit2, so it is asked for afterwards; it
  // leaves room for Z_FINISH to end in one call.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = out.size() - zs.avail_out;
  // Frees zlib's state before the result is looked at, so both outcomes release it.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    out.clear();
    return utils::Error(fmt::format("gzip: compression failed ({})", rc));
  }
  out.resize(written);
  return {};
}

utils::Error zstd(std::string_view in, std::string& out) {
  out.resize(ZSTD_compressBound(in.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), kZstdFastest);
  // The one return value is either a size or an error code, so it must be tested before it is used
  // as a length.
  if (ZSTD_isError(n)) {
    out.clear();
    return utils::Error(fmt::format("zstd: {}", ZSTD_getErrorName(n)));
  }
  out.resize(n);
  return {};
}

}  // namespace

std::string_view ContentEncoding(Compression c) {
  switch (c) {
    case Compression::Gzip:
      return "gzip";
    case Compression::Zstd:
      return "zstd";
    case Compression::Identity:
      break;
  }
  return {};
}

utils::Error Compress(Compression c, std::string_view in, std::string& out) {
  switch (c) {
    case Compression::Gzip:
      return gzip(in, out);
    case Compression::Zstd:
      return zstd(in, out);
    case Compression::Identity:
      break;
  }
  out.assign(in);
  return {};
}

}  // namespace corvid::prom
