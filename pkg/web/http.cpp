#include "pkg/web/http.h"

#include <strings.h>

namespace corvid::web {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string_view Request::GetHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  for (auto& h : headers_) {
    if (EqualFold(h.name, name)) {
      h.value = value;
      return;
    }
  }
  headers_.push_back(Header{std::string(name), std::string(value)});
}

std::string_view ResponseWriter::GetHeader(std::string_view name) const {
  for (const auto& h : headers_) {
    if (EqualFold(h.name, name)) return h.value;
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
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void NotFound(const Request&, ResponseWriter& w) { Error(w, "404 page not found", 404); }

}  // namespace corvid::web
