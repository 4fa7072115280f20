#pragma once

// What the exposition tests call beyond the module's interface: one scrape
// of a registry served on its own, and a whole buffer compressed as one
// stream.

#include <memory>
#include <string>
#include <string_view>

#include "pkg/prom/http/compress.h"
#include "pkg/prom/http/handler.h"
#include "pkg/prom/registry.h"
#include "pkg/prom/shared_gather.h"
#include "pkg/utils/error.h"
#include "pkg/web/http.h"

namespace corvid::prom::http {

// Serves a scrape of `registry` as the handler serves a scrape that has a
// gathering to itself.
inline void ServeMetrics(const Registry& registry, const web::Request& req,
                         web::ResponseWriter& w) {
  SharedGather gather(registry);
  ServeMetrics(gather, req, w);
}

// Replaces `out` with `in` compressed by `c` as one stream. Identity copies.
inline utils::Error Compress(Compression c, std::string_view in, std::string& out) {
  out.clear();
  const auto append = [&out](std::string_view piece) {
    out.append(piece);
    return true;
  };
  std::unique_ptr<Compressor> compressor = NewCompressor(c, append);
  if (!compressor) {
    out.assign(in);
    return {};
  }
  utils::Error err = compressor->Write(in);
  if (!err) err = compressor->Finish();
  if (err) out.clear();
  return err;
}

}  // namespace corvid::prom::http
