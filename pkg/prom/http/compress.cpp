#include "pkg/prom/http/compress.h"

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>
#include <zstd.h>

#include <algorithm>
#include <vector>

namespace corvid::prom::http {
namespace {

// gzip by igzip at level 1: about ten times as fast as zlib's default level on
// exposition text, and still a standard gzip member that every client reads.
// Its small hash table (86 KiB rather than 276 KiB) compresses the text of
// 1000 containers as fast and as small.
class GzipCompressor final : public Compressor {
 public:
  explicit GzipCompressor(Output out)
      : out_(std::move(out)),
        stream_(std::make_unique<isal_zstream>()),
        level_(ISAL_DEF_LVL1_SMALL),
        piece_(kPiece) {
    isal_deflate_init(stream_.get());
    stream_->level = 1;
    stream_->level_buf = level_.data();
    stream_->level_buf_size = static_cast<uint32_t>(level_.size());
    stream_->gzip_flag = IGZIP_GZIP;
  }

  utils::Error Write(std::string_view in) override { return run(in, false); }
  utils::Error Finish() override { return run({}, true); }

 private:
  utils::Error run(std::string_view in, bool last) {
    isal_zstream& s = *stream_;
    s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uint32_t>(in.size());
    s.end_of_stream = last ? 1 : 0;
    s.flush = NO_FLUSH;
    for (;;) {
      s.next_out = piece_.data();
      s.avail_out = static_cast<uint32_t>(piece_.size());
      if (const int rc = isal_deflate(&s); rc != COMP_OK) {
        return utils::Error(fmt::format("gzip: compression failed ({})", rc));
      }
      const size_t n = piece_.size() - s.avail_out;
      if (n > 0 && !out_(std::string_view(reinterpret_cast<const char*>(piece_.data()), n))) {
        return utils::Error("gzip: the output took no more bytes");
      }
      const bool done = last ? s.internal_state.state == ZSTATE_END : s.avail_in == 0;
      // A full piece may mean more output is pending even with no input left.
      if (done && s.avail_out > 0) return {};
    }
  }

  Output out_;
  std::unique_ptr<isal_zstream> stream_;  // large: its history buffer is inside
  std::vector<uint8_t> level_;
  std::vector<uint8_t> piece_;
};

class ZstdCompressor final : public Compressor {
 public:
  explicit ZstdCompressor(Output out)
      : out_(std::move(out)), ctx_(ZSTD_createCCtx(), ZSTD_freeCCtx), piece_(kPiece) {
    if (!ctx_) return;
    ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_compressionLevel, 1);
    // Level 1 picks a 512 KiB window and a 16 Ki-entry hash table for a
    // stream of unknown size. Exposition text repeats within a few lines, so
    // a 64 KiB window and a 4 Ki-entry table (which stays in the L1 cache)
    // find as much: on the text of 1000 containers the answer is 2 % smaller
    // and comes about 10 % faster, and the context, whose blocks are no
    // longer than its window, holds 480 KiB rather than 1.3 MiB.
    ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_windowLog, kWindowLog);
    ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_hashLog, 12);
  }

  utils::Error Write(std::string_view in) override { return run(in, ZSTD_e_continue); }
  utils::Error Finish() override { return run({}, ZSTD_e_end); }

 private:
  utils::Error run(std::string_view in, ZSTD_EndDirective mode) {
    if (!ctx_) return utils::Error("zstd: cannot create a compression context");
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    for (;;) {
      ZSTD_outBuffer output{piece_.data(), piece_.size(), 0};
      const size_t left = ZSTD_compressStream2(ctx_.get(), &output, &input, mode);
      if (ZSTD_isError(left)) return utils::Error(fmt::format("zstd: {}", ZSTD_getErrorName(left)));
      if (output.pos > 0 && !out_(std::string_view(piece_.data(), output.pos))) {
        return utils::Error("zstd: the output took no more bytes");
      }
      const bool done = mode == ZSTD_e_end ? left == 0 : input.pos == input.size;
      if (done) return {};
    }
  }

  Output out_;
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx_;
  std::vector<char> piece_;
};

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

std::unique_ptr<Compressor> NewCompressor(Compression c, Compressor::Output out) {
  switch (c) {
    case Compression::Gzip:
      return std::make_unique<GzipCompressor>(std::move(out));
    case Compression::Zstd:
      return std::make_unique<ZstdCompressor>(std::move(out));
    case Compression::Identity:
      break;
  }
  return nullptr;
}

}  // namespace corvid::prom::http
