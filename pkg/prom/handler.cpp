/*
 * Answers a metrics request: gather, encode in the negotiated format, compress if the client
 * accepts it, then send. The whole body is built in memory before the response is touched, so a
 * failed gathering can still be answered with status 500. Both ServeMetrics overloads share these
 * steps and differ only in where the families come from.
 */
#include "pkg/prom/handler.h"

#include <string>

#include "pkg/prom/compress.h"
#include "pkg/prom/negotiate.h"
#include "pkg/prom/proto_format.h"
#include "pkg/prom/text_format.h"

namespace corvid::prom {
namespace {

void encode(Format format, const Families& families, std::string& out) {
  switch (format) {
    case Format::Text:
      EncodeText(families, out);
      return;
    case Format::ProtoDelimited:
      EncodeDelimited(families, out);
      return;
    case Format::ProtoText:
      EncodeProtoText(families, out);
      return;
    case Format::ProtoCompactText:
      EncodeProtoCompactText(families, out);
      return;
  }
}

// The error text is sent as plain, uncompressed text, without looking at the request's Accept
// headers.
void gatherFailed(web::ResponseWriter& w, const utils::Error& err) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(500);
  std::string body = "An error has occurred while serving metrics:\n\n";
  body += err.Message();
  body += '\n';
  w.WriteBody(std::move(body));
}

void serveFamilies(const Families& families, const web::Request& req, web::ResponseWriter& w) {
  const Negotiated negotiated = NegotiateFormat(req.GetHeader("Accept"));
  std::string body;
  encode(negotiated.format, families, body);

  Compression compression = NegotiateCompression(req.GetHeader("Accept-Encoding"));
  if (compression != Compression::Identity) {
    // A separate buffer keeps the encoded body intact, so it can still be sent if compression
    // fails.
    std::string compressed;
    if (Compress(compression, body, compressed)) {
      compression = Compression::Identity;  // send it plain rather than not at all
    } else {
      body = std::move(compressed);
    }
  }

  w.SetHeader("Content-Type", ContentType(negotiated));
  // Tested after the fallback above, so the header names a coding only when the body really has
  // it.
  if (compression != Compression::Identity) {
    w.SetHeader("Content-Encoding", ContentEncoding(compression));
  }
  w.WriteHeader(200);
  w.WriteBody(std::move(body));
}

}  // namespace

void ServeMetrics(const Registry& registry, const web::Request& req, web::ResponseWriter& w) {
  Families families;
  if (utils::Error err = registry.Gather(families)) {
    gatherFailed(w, err);
    return;
  }
  serveFamilies(families, req, w);
}

void ServeMetrics(SharedGather& gather, const web::Request& req, web::ResponseWriter& w) {
  // Holding this pointer keeps the shared result alive until the response has been written, even
  // if the gatherer drops its own reference meanwhile.
  std::shared_ptr<const Families> families;
  if (utils::Error err = gather.Gather(families)) {
    gatherFailed(w, err);
    return;
  }
  serveFamilies(*families, req, w);
}

}  // namespace corvid::prom
