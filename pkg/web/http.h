#pragma once

// The HTTP/1.1 request and response as handlers see them. Transport (sockets,
// parsing, keep-alive) lives in server.h; handlers know nothing of it.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvid::web {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;    // as sent: "GET", "POST", ...
  std::string target;    // the request target as sent
  std::string path;      // the target's path, percent-decoded
  std::string rawQuery;  // the target's query without "?", as sent
  std::vector<Header> headers;
  std::string remoteAddr;  // the client's IP address ("127.0.0.1", "::1"); empty when unknown

  // The first value of the header `name` (case-insensitive), or "" if absent.
  std::string_view GetHeader(std::string_view name) const;
};

// Takes the next piece of a streamed body; false once it cannot (the client
// is gone), and the producer should stop.
using BodyWriter = std::function<bool(std::string_view)>;
// Writes a whole body through `out`, piece by piece; false when it could not
// finish, which ends the connection without completing the answer.
using BodyProducer = std::function<bool(const BodyWriter& out)>;

// Collects one answer. The body is buffered and sent whole when the handler
// returns, or produced as a stream after the headers (StreamBody); for HEAD
// requests the server sends the headers only.
class ResponseWriter {
 public:
  // Sets a header, replacing any value it had.
  void SetHeader(std::string_view name, std::string_view value);
  std::string_view GetHeader(std::string_view name) const;
  // Sets the status; only the first call counts. Default 200.
  void WriteHeader(int status);
  // Appends to the body (and fixes the status at 200 if none was set).
  void Write(std::string_view data);
  // Hands a whole body over without copying it.
  void WriteBody(std::string&& body);
  // Makes the body a stream: once the handler has returned, the server sends
  // the headers and runs `producer`, which writes the body in pieces. A body
  // that ends within the server's first piece goes out with a Content-Length
  // as a buffered one does; a longer one goes out chunked (or, to an HTTP/1.0
  // client, ended by closing the connection). Replaces any buffered body.
  void StreamBody(BodyProducer producer);

  int Status() const { return status_ == 0 ? 200 : status_; }
  const std::vector<Header>& Headers() const { return headers_; }
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }
  const BodyProducer& Producer() const { return producer_; }

 private:
  int status_ = 0;
  std::vector<Header> headers_;
  std::string body_;
  BodyProducer producer_;
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// Fills `path` (percent-decoded) and `rawQuery` of `req` from a request
// target in origin form ("/p?q") or absolute form ("http://host/p?q"); false
// for a target that is neither or holds a broken escape.
bool ParseTarget(std::string_view target, Request& req);

// Writes the standard not-found answer: 404, "404 page not found\n".
void NotFound(const Request& req, ResponseWriter& w);

// Writes a plain-text error answer with the given status and body text
// followed by a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);

}  // namespace corvid::web
