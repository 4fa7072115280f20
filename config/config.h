#pragma once

// The scrape settings: the options scrape_uri and insecure, and the
// `Settings` record that the configuration file fills.

#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace YAML {
class Node;
}

namespace corvid::config {

// Secondary settings read from the configuration file.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

// The scrape URI that an invalid -s gives way to.
inline constexpr std::string_view kDefaultScrapeUri = "";

// Values of the options, once the command line has been parsed.
const std::string& ScrapeUriOption();
bool InsecureOption();

// Checks the scrape_uri option after parsing: an invalid URI is logged with
// two warnings and replaced by the default; insecure mode is warned about.
void CheckScrapeURI();

// Overlays the first YAML document of `yamlText` (keys scrape_uri and
// insecure) on `settings`. See YamlDecoder for the reading rules.
utils::Error DecodeSettings(std::string_view yamlText, Settings& settings);

// The same for a document already loaded; what exporter::Unpack calls.
utils::Error DecodeNode(const YAML::Node& root, Settings& settings);

}  // namespace corvid::config
