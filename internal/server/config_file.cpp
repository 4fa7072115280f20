#include "internal/server/config_file.h"

#include <cstdint>
#include <string>
#include <utility>

#include "config/yaml.h"
#include "internal/exporter/registry.h"
#include "internal/lxc/lxc.h"
#include "pkg/logger/filerotator.h"
#include "pkg/utils/file.h"
#include "pkg/utils/units.h"

namespace corvid::server {

utils::Error LoadConfig(exporter::Config& config) {
  const std::string& path = exporter::ConfigPath();
  std::string text;
  if (auto err = utils::ReadFile(path, text)) {
    logger::Errorf("Failed to read config file: {}", err);
    logger::Infof("Use default config");
    return {};
  }
  YAML::Node root;
  bool found = false;
  utils::Error err = config::LoadDocument(text, root, found);
  if (!err && found) {
    if (auto sectionErr = exporter::DecodeCollectors(root, config.Collectors)) {
      logger::Errorf("Failed to parse config file: {}", sectionErr);
      return sectionErr;
    }
    if (auto pathsErr = exporter::DecodeLxcPaths(root, config.LxcPaths)) {
      logger::Errorf("Failed to parse config file: {}", pathsErr);
      return pathsErr;
    }
    err = exporter::DecodeNode(root, config);
  }
  if (err) {
    logger::Errorf("Failed to parse config file: {}", err);
    logger::Infof("Use default config");
    return {};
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
  exporter::EnableCollectors(config.Collectors);
  exporter::DefaultRegistry()->SetSelf(config.Collectors.Self);
  if (config.LxcPaths.empty()) return;
  exporter::DefaultRegistry()->SetReader([paths = config.LxcPaths] {
    lxc::Lxc reader = lxc::NewLxc();
    reader.SetLxcPaths(paths);
    return reader;
  });
}

}  // namespace corvid::server
