#include "pkg/prom/http/handler.h"

#include <memory>
#include <string>

#include "pkg/prom/http/compress.h"
#include "pkg/prom/http/negotiate.h"
#include "pkg/prom/http/piped_compressor.h"
#include "pkg/prom/http/scrape_timeout.h"
#include "pkg/prom/piece_writer.h"
#include "pkg/prom/proto_format.h"
#include "pkg/prom/text_format.h"

namespace corvid::prom::http {
namespace {

// The encoders hand on text in pieces of this size: big enough that the
// compressor and the socket see few calls, small enough to stay in cache.
constexpr size_t kEncodePiece = 64 * 1024;

bool encode(Format format, const Families& families, PieceWriter& out) {
  switch (format) {
    case Format::Text:
      return EncodeText(families, out);
    case Format::ProtoDelimited:
      return EncodeDelimited(families, out);
    case Format::ProtoText:
      return EncodeProtoText(families, out);
    case Format::ProtoCompactText:
      return EncodeProtoCompactText(families, out);
  }
  return false;
}

void gatherFailed(web::ResponseWriter& w, const utils::Error& err) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(500);
  std::string body = "An error has occurred while serving metrics:\n\n";
  body += err.Message();
  body += '\n';
  w.WriteBody(std::move(body));
}

// Encodes `families` into `out`, through the compressor for `compression`;
// with `compressorThread`, the compressor runs on a thread of its own.
bool stream(const Families& families, Format format, Compression compression,
            const web::BodyWriter& out, bool compressorThread = true) {
  std::unique_ptr<Compressor> inner = NewCompressor(compression, out);
  if (!inner) {
    PieceWriter plain(kEncodePiece, out);
    return encode(format, families, plain);
  }
  // Compressing costs about as much as encoding: the two run side by side.
  std::unique_ptr<Compressor> compressor =
      compressorThread ? std::make_unique<PipedCompressor>(std::move(inner)) : std::move(inner);
  PieceWriter text(kEncodePiece, [&](std::string_view piece) { return !compressor->Write(piece); });
  return encode(format, families, text) && !compressor->Finish();
}

// Sets the headers of the answer negotiated for `req`.
void startAnswer(const web::Request& req, web::ResponseWriter& w, Format& format,
                 Compression& compression) {
  const Negotiated negotiated = NegotiateFormat(req.GetHeader("Accept"));
  format = negotiated.format;
  compression = NegotiateCompression(req.GetHeader("Accept-Encoding"));
  w.SetHeader("Content-Type", ContentType(negotiated));
  if (compression != Compression::Identity) {
    w.SetHeader("Content-Encoding", ContentEncoding(compression));
  }
  w.WriteHeader(200);
}

// Answers from a gathering shared with other scrapes. A lone scrape streams
// as it encodes; scrapes that share a gathering share each encoded form too,
// made once by the first of them that needs it, so that many scrapers at once
// cost one encoding per form instead of one each. Once a scrape has the
// encoded form it lets go of the gathering: a client that reads its answer
// slowly, or never, holds only its share of those bytes, and the families
// are freed as soon as the last encoding is done.
void serveRound(std::shared_ptr<const SharedGather::Round> round, const web::Request& req,
                web::ResponseWriter& w) {
  Format format;
  Compression compression;
  startAnswer(req, w, format, compression);
  w.StreamBody([round = std::move(round), format, compression](const web::BodyWriter& out) mutable {
    std::shared_ptr<const SharedGather::Round> held = std::move(round);
    if (!held) return false;  // a producer runs once
    if (held->Scrapes() < 2) return stream(held->Result(), format, compression, out);
    const int form = static_cast<int>(format) * 16 + static_cast<int>(compression);
    std::shared_ptr<const Pieces> pieces = held->MakeOnce(form, [&](Pieces& made) {
      // Scrapes that queued together mean the cores are busy already: a
      // thread for the compressor would only add switches.
      return stream(
          held->Result(), format, compression,
          [&made](std::string_view piece) {
            made.emplace_back(piece);
            return true;
          },
          false);
    });
    if (!pieces) return stream(held->Result(), format, compression, out);
    held.reset();
    for (const std::string& piece : *pieces) {
      if (!out(piece)) return false;
    }
    return true;
  });
}

}  // namespace

void ServeMetrics(SharedGather& gather, const web::Request& req, web::ResponseWriter& w) {
  // A gathering this scrape leads, and every collector it runs, end their
  // work by this time.
  const utils::Deadline deadline =
      ScrapeDeadline(req.GetHeader(kScrapeTimeoutHeader), utils::Clock::now());
  std::shared_ptr<const SharedGather::Round> round;
  if (utils::Error err = gather.Gather(round, deadline)) {
    gatherFailed(w, err);
    return;
  }
  serveRound(std::move(round), req, w);
}

}  // namespace corvid::prom::http
