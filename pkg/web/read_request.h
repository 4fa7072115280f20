#pragma once

// Reading one request off a stream with Beast: the header, then the body,
// which no handler reads and which is therefore dropped as it comes.

#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "pkg/web/http.h"

namespace corvid::web {

// The request line and header fields together; more is answered with 431.
inline constexpr std::size_t kHeaderLimit = 1 << 20;
// Request bodies are read and thrown away in pieces of this size: no handler
// reads a body, so a POST costs no more memory than a GET, whatever it sends,
// and thousands of clients sending bodies slowly cost little.
inline constexpr std::size_t kDiscardChunk = 4 * 1024;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Sets the parser's bounds: kHeaderLimit on the header, none on the body.
inline void LimitRequest(RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  // No limit, as the body is dropped. (Boost 1.74 compares a Content-Length
  // against boost::none as over the limit, so the largest value it is.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

// Reads the request line and header fields. False when one field is longer
// than Beast can store (a little under 64 KiB), which it reports by throwing.
template <typename Stream, typename Buffer>
bool ReadHeader(Stream& stream, Buffer& buffer, RequestParser& parser,
                boost::system::error_code& ec) {
  try {
    boost::beast::http::read_header(stream, buffer, parser, ec);
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// Reads the rest of the request's body into `scratch` (kDiscardChunk bytes)
// and drops it.
template <typename Stream, typename Buffer>
void DiscardBody(Stream& stream, Buffer& buffer, RequestParser& parser, char* scratch,
                 boost::system::error_code& ec) {
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = kDiscardChunk;
    boost::beast::http::read(stream, buffer, parser, ec);
    if (ec == boost::beast::http::error::need_buffer) ec = {};
    if (ec) return;
  }
}

// The request as handlers see it; false for a target that is neither in
// origin nor in absolute form.
inline bool ToRequest(const RequestParser::value_type& msg, Request& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  if (!ParseTarget(req.target, req)) return false;
  req.headers.reserve(8);
  for (const auto& field : msg) {
    req.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  return true;
}

}  // namespace corvid::web
