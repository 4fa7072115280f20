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

  // The first value of the header `name` (case-insensitive), or "" if absent.
  std::string_view GetHeader(std::string_view name) const;
};

// Collects one answer. The body is buffered and sent whole when the handler
// returns; for HEAD requests the server sends the headers only.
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

  int Status() const { return status_ == 0 ? 200 : status_; }
  const std::vector<Header>& Headers() const { return headers_; }
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }

 private:
  int status_ = 0;
  std::vector<Header> headers_;
  std::string body_;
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
