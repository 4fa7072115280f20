#pragma once

// Decoders and an encoder that tests and benchmarks use to check answers:
// gzip and zstd bodies decoded whole, and base64 for basic authentication.

#include <zlib.h>
#include <zstd.h>

#include <string>
#include <string_view>

namespace corvid::testing_support {

// Inflates one whole gzip member into `out`; false when `in` is not exactly
// one complete member.
inline bool Gunzip(std::string_view in, std::string& out) {
  out.clear();
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END && zs.avail_in == 0;
}

// Decodes one whole zstd frame into `out`; false on an error or when the
// frame is cut short. A streamed frame does not say its size. With
// `windowLogMax`, a frame that needs a larger window fails, as it does for a
// client that bounds its memory so.
inline bool Unzstd(std::string_view in, std::string& out, int windowLogMax = 0) {
  out.clear();
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (windowLogMax > 0) ZSTD_DCtx_setParameter(ds, ZSTD_d_windowLogMax, windowLogMax);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  char buf[1 << 16];
  bool ok = true;
  std::size_t left = 1;
  while (left != 0) {
    ZSTD_outBuffer output{buf, sizeof buf, 0};
    left = ZSTD_decompressStream(ds, &output, &input);
    if (ZSTD_isError(left)) {
      ok = false;
      break;
    }
    out.append(buf, output.pos);
    if (left != 0 && input.pos == input.size && output.pos < output.size) {
      ok = false;  // the frame wants more than there is
      break;
    }
  }
  ZSTD_freeDStream(ds);
  return ok && input.pos == input.size;
}

inline std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace corvid::testing_support
