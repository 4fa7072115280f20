#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include "config/yaml.h"
#include "pkg/flags/flags.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/http.h"

namespace corvid::config {

namespace {

// Declared at static initialisation, in this order, after the help option.
// The help texts are fixed rows of --help, comma and capitals included:
// operators' scripts match them to the letter.
std::string& scrapeUri = flags::CommandLine().Flag("scrape_uri", "Scrape URI").Short('s').String();
bool& insecure = flags::CommandLine()
                     .Flag("insecure", "Ignore server certificate if using https, Default: false.")
                     .Bool();

}  // namespace

const std::string& ScrapeUriOption() { return scrapeUri; }

bool InsecureOption() { return insecure; }

void CheckScrapeURI() {
  if (!scrapeUri.empty()) {
    if (utils::Error err = utils::ValidateURI(scrapeUri)) {
      logger::Warnf("Invalid scrape uri: {}", err);
      logger::Warnf("Use default scrape uri: {}", kDefaultScrapeUri);
      scrapeUri = kDefaultScrapeUri;
    }
  }
  if (insecure) logger::Warnf("Insecure mode enabled, this is not recommended for production use.");
}

utils::Error DecodeNode(const YAML::Node& root, Settings& settings) {
  YamlDecoder d;
  d.Fields(root, "config.Settings",
           {
               {"scrape_uri", [&](const YAML::Node& v) { d.Text(v, settings.ScrapeUri); }},
               {"insecure", [&](const YAML::Node& v) { d.Bool(v, settings.Insecure); }},
           });
  return d.Result();
}

utils::Error DecodeSettings(std::string_view yamlText, Settings& settings) {
  return DecodeDocument(yamlText,
                        [&settings](const YAML::Node& root) { return DecodeNode(root, settings); });
}

}  // namespace corvid::config
