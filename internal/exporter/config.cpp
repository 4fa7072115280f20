#include "internal/exporter/config.h"

#include <yaml-cpp/yaml.h>

#include "config/yaml.h"
#include "pkg/flags/flags.h"
#include "pkg/utils/file.h"

namespace corvid::exporter {

namespace {

// The help option gets its one-letter form here, before the config option
// is declared, so that both come in this order after scrape_uri and insecure.
const bool helpShort = (flags::CommandLine().HelpFlag().Short('h'), true);

// Its help row is a fixed text of --help, like every option's.
std::string& configPath = flags::CommandLine()
                              .Flag("config", "Configuration file")
                              .Short('c')
                              .Default("/etc/vela-exporter/corvid.yaml")
                              .String();

void decodeLogging(config::YamlDecoder& decoder, const YAML::Node& node, logger::Config& logging) {
  if (node.IsNull()) {
    logging = logger::Config{"", "", "", std::chrono::nanoseconds(0)};
    return;
  }
  if (!decoder.Record(node, "logger.Config")) return;
  for (const auto& entry : node) {
    std::string key;
    if (!config::KeyText(entry.first, key)) continue;
    if (key == "level") {
      decoder.Text(entry.second, logging.Level);
    } else if (key == "log_path") {
      decoder.Text(entry.second, logging.LogPath);
    } else if (key == "max_size") {
      decoder.Text(entry.second, logging.MaxSize);
    } else if (key == "max_age") {
      decoder.Duration(entry.second, logging.MaxAge);
    }
  }
}

void decodeWeb(config::YamlDecoder& decoder, const YAML::Node& node, Config& config) {
  WebConfig& web = config.Web;
  if (node.IsNull()) {
    web = WebConfig{std::chrono::nanoseconds(0), std::chrono::nanoseconds(0),
                    std::chrono::nanoseconds(0)};
    config.WebConfigFile.clear();
    return;
  }
  if (!decoder.Record(node, "exporter.WebConfig")) return;
  for (const auto& entry : node) {
    std::string key;
    if (!config::KeyText(entry.first, key)) continue;
    if (key == "read_header_timeout") {
      decoder.Duration(entry.second, web.ReadHeaderTimeout);
    } else if (key == "idle_timeout") {
      decoder.Duration(entry.second, web.IdleTimeout);
    } else if (key == "write_timeout") {
      decoder.Duration(entry.second, web.WriteTimeout);
    } else if (key == "config_file") {
      decoder.Text(entry.second, config.WebConfigFile);
    }
  }
}

}  // namespace

const std::string& ConfigPath() { return configPath; }

utils::Error DecodeNode(const YAML::Node& root, Config& config) {
  config::YamlDecoder decoder;
  if (!decoder.Record(root, "exporter.Config")) return decoder.Result();
  for (const auto& entry : root) {
    std::string key;
    if (!config::KeyText(entry.first, key)) continue;
    if (key == "log") {
      decodeLogging(decoder, entry.second, config.Logging);
    } else if (key == "address") {
      decoder.Text(entry.second, config.Address);
    } else if (key == "port") {
      decoder.Int(entry.second, config.Port);
    } else if (key == "metricsPath") {
      decoder.Text(entry.second, config.MetricsPath);
    } else if (key == "web") {
      decodeWeb(decoder, entry.second, config);
    }
  }
  return decoder.Result();
}

utils::Error DecodeConfig(std::string_view yamlText, Config& config) {
  YAML::Node root;
  bool found = false;
  if (utils::Error err = config::LoadDocument(yamlText, root, found)) return err;
  if (!found) return {};
  return DecodeNode(root, config);
}

namespace detail {

utils::Error unpackFile(const std::string& path,
                        const std::function<utils::Error(const YAML::Node&)>& decode) {
  if (!utils::FileExists(path)) {
    logger::Errorf("{} file not found", path);
    logger::Debugf("Use default config");
    return {};
  }
  std::string text;
  bool opened = false;
  if (utils::Error err = utils::ReadFile(path, text, opened)) {
    if (!opened) logger::Errorf("Failed to open config file: {}", err);
    return err;
  }
  YAML::Node root;
  bool found = false;
  if (utils::Error err = config::LoadDocument(text, root, found)) return err;
  if (!found) return utils::Error("EOF");
  return decode(root);
}

}  // namespace detail

}  // namespace corvid::exporter
