/*
 * Turns the Accept and Accept-Encoding header values into choices the handler can act on, and
 * writes the chosen format back as a Content-Type value. Both negotiators cut the header into
 * elements with the same quote-aware splitter and read qualities through the same strict parser.
 * For formats, the elements are parsed into ranges, sorted, then tried until one matches; for
 * compression, they fill a table of qualities from which the best offer is picked. Malformed
 * elements are skipped or count as refused, so a bad header never fails a request.
 */
#include "pkg/prom/http/negotiate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "pkg/utils/ascii.h"

namespace corvid::prom::http {
namespace {

constexpr std::string_view kProtoSubtype = "vnd.google.protobuf";  // of type application
constexpr std::string_view kProtoMessage = "io.prometheus.client.MetricFamily";
// Negotiated holds its escaping as a view, so it is pointed at these constants and not at the
// header text, which may be gone before the answer is written.
constexpr std::array<std::string_view, 4> kEscapings = {"allow-utf-8", "underscores", "dots",
                                                        "values"};
constexpr std::string_view kOlderAllowUtf8 = "allow-utf8";

// Splits `s` at the first `sep` outside a quoted string; `s` keeps the rest.
std::string_view nextPart(std::string_view& s, char sep) {
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Inside quotes a backslash takes the next character with it, so an escaped quote does not end
    // the string. A quote left open makes the whole rest one part.
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == sep && !quoted) {
      std::string_view part = s.substr(0, i);
      // The separator goes too. A trailing one leaves `s` empty, so callers that loop until it is
      // empty see no last empty part: "a," gives just "a".
      s.remove_prefix(i + 1);
      return part;
    }
  }
  std::string_view part = s;
  s = {};
  return part;
}

// Removes one surrounding pair of quotes; backslash escapes between them stay as they are.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// A quality value between 0 and 1; anything else counts as 0 (not acceptable).
double parseQuality(std::string_view v) {
  double q = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
  // The whole value must be a number, so "0.5x" gives 0. The range test is written as a negated
  // "inside", which also turns NaN into 0.
  if (ec != std::errc() || end != v.data() + v.size() || !(q >= 0 && q <= 1)) return 0;
  return q;
}

// One element of an Accept header. The views point into the header text, so a range must not
// outlive it.
struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  std::string_view proto;
  std::string_view encoding;
  std::string_view version;
  std::string_view escaping;
  double q = 1;
  int specificity = 0;  // 0 for */*, 1 for type/*, 2 for type/subtype
};

// Fills `r` from one element; false when it has no slash or an empty side, and the caller then
// drops it. Parameters without "=" and unknown names are passed over, and a repeated parameter
// keeps its last value.
bool parseMediaRange(std::string_view text, MediaRange& r) {
  std::string_view mediaType = utils::TrimBlank(nextPart(text, ';'));
  const size_t slash = mediaType.find('/');
  if (slash == std::string_view::npos) return false;
  r.type = utils::TrimBlank(mediaType.substr(0, slash));
  r.subtype = utils::TrimBlank(mediaType.substr(slash + 1));
  if (r.type.empty() || r.subtype.empty()) return false;
  r.specificity = r.type == "*" ? 0 : r.subtype == "*" ? 1 : 2;
  while (!text.empty()) {
    std::string_view param = nextPart(text, ';');
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = utils::TrimBlank(param.substr(0, eq));
    const std::string_view value = unquote(utils::TrimBlank(param.substr(eq + 1)));
    if (utils::EqualFold(name, "q")) {
      r.q = parseQuality(value);
    } else if (utils::EqualFold(name, "proto")) {
      r.proto = value;
    } else if (utils::EqualFold(name, "encoding")) {
      r.encoding = value;
    } else if (utils::EqualFold(name, "version")) {
      r.version = value;
    } else if (utils::EqualFold(name, "escaping")) {
      r.escaping = value;
    }
  }
  return true;
}

// The format a media range names, if it names one of the offered formats.
bool matchFormat(const MediaRange& r, Format& format) {
  if (utils::EqualFold(r.type, "application") && utils::EqualFold(r.subtype, kProtoSubtype) &&
      r.proto == kProtoMessage) {
    if (r.encoding == "delimited") {
      format = Format::ProtoDelimited;
      return true;
    }
    if (r.encoding == "text") {
      format = Format::ProtoText;
      return true;
    }
    if (r.encoding == "compact-text") {
      format = Format::ProtoCompactText;
      return true;
    }
  }
  if (utils::EqualFold(r.type, "text") && utils::EqualFold(r.subtype, "plain") &&
      (r.version.empty() || r.version == "0.0.4")) {
    format = Format::Text;
    return true;
  }
  return false;
}

std::string_view mediaType(Format f) {
  switch (f) {
    case Format::ProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case Format::ProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
    case Format::ProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
    case Format::Text:
      break;
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

}  // namespace

Negotiated NegotiateFormat(std::string_view accept) {
  std::vector<MediaRange> ranges;
  while (!accept.empty()) {
    MediaRange r;
    if (parseMediaRange(nextPart(accept, ','), r)) ranges.push_back(r);
  }
  std::stable_sort(ranges.begin(), ranges.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.q != b.q) return a.q > b.q;
    return a.specificity > b.specificity;
  });

  Negotiated n;
  for (const MediaRange& r : ranges) {
    if (r.q <= 0) continue;  // explicitly not acceptable
    // The escaping is taken before the format is matched, so the winning range's own parameter
    // counts, and so does that of a range that matched no format. A later range overrides an
    // earlier one.
    for (std::string_view scheme : kEscapings) {
      if (r.escaping == scheme) n.escaping = scheme;
    }
    // The first UTF-8 drafts spelled "no escaping" without the hyphen; the
    // answer names it the way every current parser knows it.
    if (r.escaping == kOlderAllowUtf8) n.escaping = kEscapings[0];
    if (matchFormat(r, n.format)) return n;
  }
  n.format = Format::Text;
  return n;
}

std::string ContentType(const Negotiated& n) {
  std::string out(mediaType(n.format));
  out += "; escaping=";
  out += n.escaping;
  return out;
}

Compression NegotiateCompression(std::string_view acceptEncoding) {
  constexpr std::array<std::pair<std::string_view, Compression>, 3> kOffers = {{
      {"identity", Compression::Identity},
      {"gzip", Compression::Gzip},
      {"zstd", Compression::Zstd},
  }};
  // A real quality lies between 0 and 1, so -1 keeps "not named" apart from 0, which refuses the
  // offer and must not fall back to the wildcard.
  std::array<double, kOffers.size()> quality;
  quality.fill(-1);  // not named
  double wildcard = -1;
  while (!acceptEncoding.empty()) {
    std::string_view element = nextPart(acceptEncoding, ',');
    const std::string_view coding = utils::TrimBlank(nextPart(element, ';'));
    if (coding.empty()) continue;
    double q = 1;
    while (!element.empty()) {
      std::string_view param = nextPart(element, ';');
      const size_t eq = param.find('=');
      if (eq != std::string_view::npos &&
          utils::EqualFold(utils::TrimBlank(param.substr(0, eq)), "q")) {
        q = parseQuality(unquote(utils::TrimBlank(param.substr(eq + 1))));
      }
    }
    if (coding == "*") {
      if (wildcard < 0) wildcard = q;
      continue;
    }
    // The first mention of a coding wins; repeats are ignored, as they are for "*".
    for (size_t i = 0; i < kOffers.size(); ++i) {
      if (utils::EqualFold(coding, kOffers[i].first) && quality[i] < 0) quality[i] = q;
    }
  }

  Compression best = Compression::Identity;
  double bestQ = 0;
  for (size_t i = 0; i < kOffers.size(); ++i) {
    const double q = quality[i] >= 0 ? quality[i] : wildcard;
    // The strict comparison lets the earlier offer win a tie and keeps out qualities of 0 and -1.
    // For "gzip;q=0.5, *;q=0.1" identity scores 0.1, gzip 0.5 and zstd 0.1, so gzip is chosen.
    if (q > bestQ) {
      bestQ = q;
      best = kOffers[i].second;
    }
  }
  return best;
}

}  // namespace corvid::prom::http
