#pragma once

// Writing a handler's answer over a stream with Beast: buffered bodies with a
// Content-Length, streamed ones chunked (or close-delimited for HTTP/1.0),
// and the bare status answers the server gives on its own.

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/web/http.h"
#include "pkg/web/http_date.h"

namespace corvid::web {

// How much of a streamed body is held back before the headers go out: a body
// that ends within it is sent with a Content-Length, like a buffered one.
inline constexpr std::size_t kFirstPiece = 64 * 1024;

// Writes `buffers` whole through `stream`; false when the connection fails
// or a write makes no progress within the write time-out.
template <typename Stream, typename Buffers>
bool SendAll(Stream& stream, const Buffers& buffers) {
  boost::system::error_code ec;
  boost::asio::write(stream, buffers, ec);
  return !ec;
}

template <typename Stream>
bool SendRaw(Stream& stream, std::string_view data) {
  return SendAll(stream, boost::asio::const_buffer(data.data(), data.size()));
}

// An answer of the server's own that ends the connection: the status line,
// which is also the body, e.g. "400 Bad Request".
template <typename Stream>
void SendStatusOnly(Stream& stream, std::string_view statusLine) {
  std::string text = "HTTP/1.1 ";
  text += statusLine;
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  text += statusLine;
  SendRaw(stream, text);
}

// Sends `data` as one chunk of a chunked body.
template <typename Stream>
bool SendChunk(Stream& stream, std::string_view data) {
  if (data.empty()) return true;  // an empty chunk would end the body
  char size[24];
  const auto [end, ec] = std::to_chars(size, size + sizeof size - 2, data.size(), 16);
  (void)ec;
  end[0] = '\r';
  end[1] = '\n';
  const std::array<boost::asio::const_buffer, 3> pieces = {
      boost::asio::const_buffer(size, static_cast<std::size_t>(end + 2 - size)),
      boost::asio::const_buffer(data.data(), data.size()), boost::asio::const_buffer("\r\n", 2)};
  return SendAll(stream, pieces);
}

// One answer's connection and what the request asked of it.
template <typename Stream>
struct Answer {
  Stream& stream;
  unsigned version;  // 10 or 11
  bool head;
};

// The status line's fields and the handler's headers.
template <class Body, typename Stream>
void SetHead(boost::beast::http::response<Body>& res, const Answer<Stream>& a,
             const ResponseWriter& w, bool keepAlive) {
  res.version(a.version);
  res.result(static_cast<unsigned>(w.Status()));
  const std::string_view date = HttpDate();
  res.set(boost::beast::http::field::date, boost::beast::string_view(date.data(), date.size()));
  for (const auto& h : w.Headers()) res.set(h.name, h.value);
  res.keep_alive(keepAlive);
}

template <typename Stream>
bool SendBuffered(const Answer<Stream>& a, const ResponseWriter& w, bool keepAlive,
                  std::string body) {
  namespace http = boost::beast::http;
  http::response<http::string_body> res;
  SetHead(res, a, w, keepAlive);
  if (w.GetHeader("Content-Type").empty() && !body.empty()) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  res.body() = std::move(body);
  res.prepare_payload();
  boost::system::error_code ec;
  if (a.head) {
    http::response_serializer<http::string_body> sr{res};
    http::write_header(a.stream, sr, ec);
  } else {
    http::write(a.stream, res, ec);
  }
  return !ec;
}

// Runs the handler's producer. The first piece is held back; past it the
// headers go out (chunked, or close-delimited for HTTP/1.0) and every piece
// after them as it comes, so memory stays bounded and a client that does not
// read blocks the producer instead of growing a buffer. A HEAD request stops
// the producer once the body is past the first piece.
template <typename Stream>
bool SendStreamed(const Answer<Stream>& a, const ResponseWriter& w, bool& keepAlive) {
  namespace http = boost::beast::http;
  const bool chunked = a.version >= 11;
  if (!chunked) keepAlive = false;
  std::string first;
  bool started = false, overflow = false;
  const auto start = [&] {
    http::response<http::empty_body> res;
    SetHead(res, a, w, keepAlive);
    if (chunked) res.chunked(true);
    boost::system::error_code ec;
    http::response_serializer<http::empty_body> sr{res};
    http::write_header(a.stream, sr, ec);
    started = true;
    return !ec;
  };
  const auto send = [&](std::string_view piece) {
    return chunked ? SendChunk(a.stream, piece) : SendRaw(a.stream, piece);
  };
  const BodyWriter out = [&](std::string_view piece) {
    if (!started) {
      if (first.size() + piece.size() <= kFirstPiece) {
        first.append(piece);
        return true;
      }
      overflow = true;
      if (a.head || !start() || !send(first)) return false;
      first = std::string();
    }
    return send(piece);
  };
  const bool finished = w.Producer()(out);
  if (!started) {
    if (a.head && overflow) return start();
    return finished && SendBuffered(a, w, keepAlive, std::move(first));
  }
  if (!finished) return false;  // cut short: the client must not take it for whole
  return !chunked || SendRaw(a.stream, "0\r\n\r\n");
}

// Sends the answer `w` holds; false when the connection cannot go on.
// `keepAlive` turns false when the answer's end is the connection's end.
template <typename Stream>
bool SendAnswer(const Answer<Stream>& a, ResponseWriter& w, bool& keepAlive) {
  if (w.Producer()) return SendStreamed(a, w, keepAlive);
  return SendBuffered(a, w, keepAlive, std::move(w.MutableBody()));
}

}  // namespace corvid::web
