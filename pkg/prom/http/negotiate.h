#pragma once

#include <string>
#include <string_view>

#include "pkg/prom/http/compress.h"

namespace corvid::prom::http {

// The exposition formats the handler offers.
enum class Format { Text, ProtoDelimited, ProtoText, ProtoCompactText };

// What the Accept header chose: the format and the name-escaping scheme.
// The scheme is only named back in the Content-Type: every name corvid
// exposes is a legacy name, which each scheme leaves as it is, so no encoder
// needs it.
struct Negotiated {
  Format format = Format::Text;
  std::string_view escaping = "underscores";
};

// Chooses the format from an Accept header value. Media ranges are tried by
// quality, then specificity, then the client's order; the first one that
// names an offered format wins, the text format when none does. An escaping
// parameter with a known scheme on any range tried up to that point sets the
// escaping ("allow-utf8", the older spelling, counts as "allow-utf-8").
// Ranges with quality 0 are ignored.
Negotiated NegotiateFormat(std::string_view accept);

// The Content-Type header value of a negotiated answer, e.g.
// "text/plain; version=0.0.4; charset=utf-8; escaping=underscores".
std::string ContentType(const Negotiated& n);

// Chooses the compression from an Accept-Encoding header value: the offer
// (identity, gzip, zstd) with the highest quality, where "*" stands for any
// offer not named; ties go to the earlier offer. Identity when nothing is
// acceptable.
Compression NegotiateCompression(std::string_view acceptEncoding);

}  // namespace corvid::prom::http
