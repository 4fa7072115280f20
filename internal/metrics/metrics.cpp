#include "internal/metrics/metrics.h"

#include <unordered_set>

namespace corvid::metrics {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t Utf8SequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

baseMetrics::baseMetrics(std::string name, std::string help, std::vector<std::string> labels)
    : labels_(labels), desc_(std::move(name), std::move(help), std::move(labels)) {}

baseMetrics NewMetrics(std::string name, std::string help, std::vector<std::string> labels) {
  return baseMetrics(std::move(name), std::move(help), std::move(labels));
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!text.empty()) {
    const std::size_t len = Utf8SequenceLength(text);
    const auto c = static_cast<unsigned char>(text[0]);
    if (len == 0 || (len == 1 && (c < 0x20 || c == 0x7F))) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      text.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out.append(text.substr(0, len));
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

std::vector<std::string_view> namesToCollect(const std::vector<std::string>& names) {
  std::vector<std::string_view> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    if (!lxc::IsSafeContainerName(name)) {
      logger::Warnf("Skipping container {}: the name cannot be a cgroup directory", Quote(name));
      continue;
    }
    out.push_back(name);
  }
  // Listings rarely repeat a name: check cheaply before filtering.
  std::vector<std::string_view> sorted = out;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return out;

  std::unordered_set<std::string_view> seen;
  std::erase_if(out, [&](std::string_view name) { return !seen.insert(name).second; });
  return out;
}

}  // namespace corvid::metrics
