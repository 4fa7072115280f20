#pragma once

// JSON documents of tests (the Grafana dashboard, the answers of Prometheus's
// HTTP API), read with nlohmann::json but stricter than it: an object that
// names a key twice is refused, where nlohmann would keep the last value and
// Grafana would show only one of the two.

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::testing_support {

// The document `text`; nothing when it is not JSON or repeats a key.
inline std::optional<nlohmann::json> ParseJson(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  std::vector<std::set<std::string>> open;  // the keys of each object being read
  bool repeated = false;
  const auto note = [&](int, Event event, nlohmann::json& parsed) {
    if (event == Event::object_start) open.emplace_back();
    if (event == Event::object_end) open.pop_back();
    if (event == Event::key) repeated |= !open.back().insert(parsed.get<std::string>()).second;
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(text, note, /*allow_exceptions=*/false);
  if (doc.is_discarded() || repeated) return std::nullopt;
  return doc;
}

}  // namespace corvid::testing_support
