/*
 * Picks an answer for a request by its path. Serve takes the first step that applies: redirect to
 * the cleaned path, exact match, redirect to the path with a slash added, longest subtree prefix,
 * and NotFound last. Both redirects build their target with WithQuery, which escapes the path but
 * passes the query on as it came. Handle changes the route table and Serve reads it, with no lock
 * in either, so registration must be over before connection threads call Serve.
 */
#include "pkg/web/router.h"

#include <vector>

namespace corvid::web {
namespace {

// Percent-escapes what may not stand literally in the path of a Location.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that a byte above 0x7F still gives an index from 0 to 15 in the shift below.
  for (unsigned char c : path) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      // A space (0x20) becomes "%20". "%" is escaped as well, so the path must come in unescaped;
      // "?" and "#" are too, and cannot end the path early.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string WithQuery(std::string_view path, const Request& req) {
  std::string location = EscapePath(path);
  if (!req.rawQuery.empty()) {
    location += '?';
    location += req.rawQuery;
  }
  return location;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Runs once more at i == p.size() to take the last, possibly empty, segment: "/a/../b/" leaves
  // just "b".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      // A ".." at the root has nothing to remove, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  // Returning here also keeps the root from becoming "//" below.
  if (out.empty()) return "/";
  // Only a path that itself ends in "/" stays a directory: "/metrics/." is
  // "/metrics".
  if (p.back() == '/') out += '/';
  return out;
}

utils::Error Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern[0] != '/') {
    return utils::Error("invalid route pattern \"" + pattern + "\": it must begin with \"/\"");
  }
  if (routes_.contains(pattern)) {
    return utils::Error("multiple registrations for " + pattern);
  }
  routes_.emplace(std::move(pattern), std::move(handler));
  return {};
}

void Router::Serve(const Request& req, ResponseWriter& w) const {
  const std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    Redirect(req, w, WithQuery(clean, req), 301);
    return;
  }
  if (auto it = routes_.find(clean); it != routes_.end()) {
    it->second(req, w);
    return;
  }
  // "/x" with only the subtree "/x/" registered: send the client there.
  if (routes_.contains(clean + "/")) {
    Redirect(req, w, WithQuery(clean + "/", req), 301);
    return;
  }
  // Longest subtree pattern that is a prefix of the path.
  const Handler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pattern, handler] : routes_) {
    // back() needs a non-empty pattern, which Handle ensures. For "/a/b/c", "/a/b/" beats "/a/".
    if (pattern.back() == '/' && clean.starts_with(pattern) && pattern.size() > bestLen) {
      best = &handler;
      bestLen = pattern.size();
    }
  }
  if (best != nullptr) {
    (*best)(req, w);
    return;
  }
  NotFound(req, w);
}

void Redirect(const Request& req, ResponseWriter& w, std::string_view location, int status) {
  w.SetHeader("Location", location);
  // HEAD takes this branch too: SendBuffered counts the body in Content-Length but sends the
  // header alone.
  if (req.method == "GET" || req.method == "HEAD") {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    w.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
    return;
  }
  w.WriteHeader(status);
}

}  // namespace corvid::web
