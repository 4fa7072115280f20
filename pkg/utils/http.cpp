#include "pkg/utils/http.h"

#include <string>

#include "pkg/utils/ascii.h"
#include "pkg/utils/text.h"

namespace corvid::utils {

namespace {

// The parts of a request URI that the check needs.
struct RequestURI {
  std::string scheme;
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int unhex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool hasControlByte(std::string_view s) {
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// Splits "scheme:rest". A text without a valid scheme keeps everything in
// `rest`; a colon in first place is an error.
Error splitScheme(std::string_view uri, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = uri;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    const char c = uri[i];
    if (isAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      scheme = uri.substr(0, i);
      rest = uri.substr(i + 1);
    }
    return {};
  }
  return {};
}

enum class Component { Host, Zone, Path, UserPassword };

// Characters a host may hold unescaped, beside letters and digits.
bool hostCharAllowed(char c) {
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"";
  return isAlpha(c) || IsDigit(c) || kAllowed.find(c) != std::string_view::npos;
}

// Checks the percent escapes of one component, and for hosts and zones also
// the characters that must not appear there unescaped.
Error checkEscapes(std::string_view s, Component component) {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
        return Error("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // In a host only non-ASCII bytes may be escaped, and %25 for a zone's
      // percent sign.
      if (component == Component::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Error("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      i += 3;
      continue;
    }
    if ((component == Component::Host || component == Component::Zone) &&
        static_cast<unsigned char>(c) < 0x80 && !hostCharAllowed(c)) {
      return Error("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  return {};
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

Error checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort))
      return Error("invalid port " + Quote(colonPort) + " after host");
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (Error err = checkEscapes(host.substr(0, zone), Component::Host)) return err;
      if (Error err = checkEscapes(host.substr(zone, close - zone), Component::Zone)) return err;
      return checkEscapes(host.substr(close), Component::Host);
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort))
      return Error("invalid port " + Quote(colonPort) + " after host");
  }
  return checkEscapes(host, Component::Host);
}

bool validUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (const char c : s) {
    if (!isAlpha(c) && !IsDigit(c) && kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

Error checkAuthority(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  if (Error err = checkHost(at == std::string_view::npos ? authority : authority.substr(at + 1)))
    return err;
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  return checkEscapes(userinfo, Component::UserPassword);
}

// Parses the text the way an HTTP server reads the target of a request.
Error parseRequestURI(std::string_view uri, RequestURI& parsed) {
  if (hasControlByte(uri)) return Error("net/url: invalid control character in URL");
  if (uri.empty()) return Error("empty url");
  if (uri == "*") return {};

  std::string_view scheme;
  std::string_view rest;
  if (Error err = splitScheme(uri, scheme, rest)) return err;
  parsed.scheme = ToLower(scheme);

  // The query is not checked; only what precedes it.
  if (const std::size_t query = rest.find('?'); query != std::string_view::npos)
    rest = rest.substr(0, query);

  if (rest.empty() || rest[0] != '/') {
    // "scheme:opaque" is a complete URI; anything else must be a path.
    if (!scheme.empty()) return {};
    return Error("invalid URI for request");
  }
  if (!scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    std::string_view path;
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = checkAuthority(authority)) return err;
    rest = path;
  }
  return checkEscapes(rest, Component::Path);
}

}  // namespace

Error ValidateURI(std::string_view uri) {
  RequestURI parsed;
  if (Error err = parseRequestURI(uri, parsed)) {
    return Error("invalid URI format: parse " + Quote(uri) + ": " + err.Message());
  }
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    return Error("unsupported scheme: " + parsed.scheme);
  }
  return {};
}

}  // namespace corvid::utils
