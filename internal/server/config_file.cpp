#include "internal/server/config_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/yaml.h"
#include "internal/exporter/registry.h"
#include "internal/lxc/lxc.h"
#include "pkg/logger/filerotator.h"
#include "pkg/utils/file.h"
#include "pkg/utils/units.h"
#include "pkg/yaml/yamlfile.h"

namespace corvid::server {

namespace {

// Sections whose errors stop the start instead of giving way to the
// defaults: `web` decides whether TLS and the password are on, the other two
// what is collected and from where.
constexpr std::array<std::string_view, 4> kStrictSections = {"web", "collectors", "lxc_paths",
                                                             "listing"};

bool strictSection(std::string_view name) {
  return std::find(kStrictSections.begin(), kStrictSections.end(), name) != kStrictSections.end();
}

// The duplicates as one error, each with both its lines.
utils::Error duplicatesError(const std::vector<yaml::DuplicateKey>& duplicates) {
  std::string message = "yaml: duplicate keys:";
  for (const yaml::DuplicateKey& d : duplicates) message += "\n  " + d.Describe();
  return utils::Error(std::move(message));
}

// Splits the repeated keys of `text` into those of a strict section (the
// section's own key included) and the others.
utils::Error findDuplicates(std::string_view text, std::vector<yaml::DuplicateKey>& strict,
                            std::vector<yaml::DuplicateKey>& others) {
  std::vector<yaml::DuplicateKey> all;
  if (utils::Error err = yaml::FindDuplicateKeys(text, all)) return err;
  for (yaml::DuplicateKey& d : all) {
    const bool inStrict = d.section.empty() ? strictSection(d.key) : strictSection(d.section);
    (inStrict ? strict : others).push_back(std::move(d));
  }
  return {};
}

}  // namespace

utils::Error LoadConfig(exporter::Config& config) {
  const std::string& path = exporter::ConfigPath();
  std::string text;
  utils::ReadStep step = utils::ReadStep::kOpen;
  if (auto err = yaml::ReadFile(path, text, step)) {
    logger::Errorf("Failed to read config file: {}", err);
    // A file that is there but not read (a FIFO, a device, too large) may
    // hold a web section: the defaults would serve without its TLS.
    if (step == utils::ReadStep::kNotRegular || step == utils::ReadStep::kTooLarge) return err;
    logger::Infof("Use default config");
    return {};
  }
  YAML::Node root;
  bool found = false;
  // A document that cannot be read cannot tell whether it has a web section.
  if (auto err = config::LoadDocument(text, root, found)) {
    logger::Errorf("Failed to parse config file: {}", err);
    return err;
  }
  if (found) {
    std::vector<yaml::DuplicateKey> strict;
    std::vector<yaml::DuplicateKey> others;
    utils::Error err = findDuplicates(text, strict, others);
    if (!err && !strict.empty()) err = duplicatesError(strict);
    if (!err) err = exporter::DecodeWeb(root, config);
    if (!err) err = exporter::DecodeCollectors(root, config.Collectors);
    if (!err) err = exporter::DecodeLxcPaths(root, config.LxcPaths);
    if (!err) err = exporter::DecodeListing(root, config.Listing);
    if (err) {
      logger::Errorf("Failed to parse config file: {}", err);
      return err;
    }
    // Elsewhere a key named twice is reported like a value of the wrong
    // type: the keys are still applied, the later of the two winning.
    const utils::Error duplicated = others.empty() ? utils::Error() : duplicatesError(others);
    const utils::Error decoded = exporter::DecodeNode(root, config);
    if (duplicated) logger::Errorf("Failed to parse config file: {}", duplicated);
    if (decoded) logger::Errorf("Failed to parse config file: {}", decoded);
    if (duplicated || decoded) {
      logger::Infof("Use default config");
      return {};
    }
  }
  logger::Infof("Loaded config file from: {}", path);
  logger::Infof("CommonConfig file loaded");
  return {};
}

utils::Error SetupLog(const logger::Config& cfg) {
  std::uint64_t maxSize = 0;
  if (auto err = utils::ParseBytes(cfg.MaxSize, maxSize)) {
    logger::Errorf("Parsing log size failed: {}", err);
    return err;
  }
  auto writer = logger::NewFileRotator(cfg.LogPath, maxSize, cfg.MaxAge);
  // Refused now, with the reason on standard error, rather than line by
  // line once logging has moved to the file.
  if (auto err = writer->CheckPath()) {
    logger::Errorf("Setting up the log file failed: {}", err);
    return err;
  }
  logger::Init(std::move(writer), cfg.Level);
  return {};
}

void ApplyCollection(const exporter::Config& config) {
  exporter::DefaultRegistry()->SetCollectors(config.Collectors);
  const bool library = config.Listing == exporter::kListingLibrary;
  if (config.LxcPaths.empty() && !library) return;
  exporter::DefaultRegistry()->SetReader([paths = config.LxcPaths, library] {
    lxc::Lxc reader = lxc::NewLxc();
    reader.SetLxcPaths(paths);
    reader.SetLibraryListing(library);
    return reader;
  });
}

}  // namespace corvid::server
