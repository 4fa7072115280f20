/*
 * Splits a request target into decoded path and raw query, finds headers regardless of case, and
 * gathers an answer in memory. A status of 0 means unset: the first WriteHeader fixes it, and the
 * body methods call it with 200, so a handler must set any other status before it writes.
 */
#include "pkg/web/http.h"

#include "pkg/utils/ascii.h"

namespace corvid::web {
namespace {

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both hex digits must be present: "%2" at the end of the input fails.
    if (i + 2 >= in.size()) return false;
    int hi = FromHex(in[i + 1]), lo = FromHex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, the slash. Decoded output is not scanned again, so "%2541"
    // becomes "%41".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

std::string_view Request::GetHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (utils::EqualFold(h.name, name)) return h.value;
  }
  return {};
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  for (auto& h : headers_) {
    if (utils::EqualFold(h.name, name)) {
      h.value = value;
      return;
    }
  }
  headers_.push_back(Header{std::string(name), std::string(value)});
}

std::string_view ResponseWriter::GetHeader(std::string_view name) const {
  for (const auto& h : headers_) {
    if (utils::EqualFold(h.name, name)) return h.value;
  }
  return {};
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

void ResponseWriter::WriteBody(std::string&& body) {
  WriteHeader(200);
  // The buffer is taken over only when nothing was written before; otherwise the text is appended
  // to keep the order.
  if (body_.empty()) {
    body_ = std::move(body);
  } else {
    body_.append(body);
  }
}

void ResponseWriter::StreamBody(BodyProducer producer) {
  WriteHeader(200);
  body_.clear();
  producer_ = std::move(producer);
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  // Must precede Write, which would fix the status at 200.
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void NotFound(const Request&, ResponseWriter& w) { Error(w, "404 page not found", 404); }

bool ParseTarget(std::string_view target, Request& req) {
  if (target.empty()) return false;
  if (target[0] != '/') {
    const size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    const size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path.
  const size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  const size_t hash = path.find('#');
  if (hash != std::string_view::npos) path = path.substr(0, hash);
  return Unescape(path, req.path);
}

}  // namespace corvid::web
