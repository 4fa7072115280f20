/*
 * Turns a YAML configuration document into the records of config.h, and declares the command-line
 * option that names the file. Text from a file passes through unpackFile, which loads it, refuses
 * duplicate keys and only then calls a decode callback; the other Decode functions start from a
 * root node already loaded. Each of those creates one YamlDecoder that its nested lambdas share,
 * so errors found deep in a section come out together through Result(). Absent keys leave the
 * record as the caller passed it, so defaults must be filled in beforehand.
 */
#include "internal/exporter/config.h"

#include <yaml-cpp/yaml.h>

#include "config/yaml.h"
#include "pkg/flags/flags.h"
#include "pkg/utils/file.h"
#include "pkg/yaml/yamlfile.h"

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

using config::YamlDecoder;

// Overlays section `log`. Every row writes straight into `logging`, so a key that is absent keeps
// the value it had on entry.
void decodeLogging(YamlDecoder& d, const YAML::Node& node, logger::Config& logging) {
  if (node.IsNull()) {
    // An empty `log:` clears the values that were there rather than keeping them, which is
    // different from leaving the key out.
    logging = logger::Config{"", "", "", std::chrono::nanoseconds(0)};
    return;
  }
  d.Fields(node, "logger.Config",
           {
               {"level", [&](const YAML::Node& v) { d.Text(v, logging.Level); }},
               {"log_path", [&](const YAML::Node& v) { d.Text(v, logging.LogPath); }},
               {"max_size", [&](const YAML::Node& v) { d.Text(v, logging.MaxSize); }},
               {"max_age", [&](const YAML::Node& v) { d.Duration(v, logging.MaxAge); }},
           });
}

// Section `web` is read strictly, one row per key: a key it does not know
// or a value of the wrong type is an error that stops the start, since
// config_file among them decides whether TLS and the password are on.
void decodeWeb(YamlDecoder& d, const YAML::Node& node, Config& config) {
  WebConfig& web = config.Web;
  if (node.IsNull()) {
    const std::chrono::nanoseconds off(0);
    // The initializers are positional and the first five share one type, so reordering the members
    // of WebConfig would swap limits without a compile error. The share is no time limit and has
    // no off value here: it returns to its built-in 50, even if the caller had set another number.
    web = WebConfig{off, off, off, off, off, WebConfig{}.AddressSharePercent};
    // The path lives in Config, not in WebConfig, so the assignment above does not reach it.
    config.WebConfigFile.clear();
    return;
  }
  d.StrictFields(
      node, "exporter.WebConfig", "web",
      {
          {"read_header_timeout",
           [&](const YAML::Node& v) { d.Duration(v, web.ReadHeaderTimeout); }},
          {"idle_timeout", [&](const YAML::Node& v) { d.Duration(v, web.IdleTimeout); }},
          {"write_timeout", [&](const YAML::Node& v) { d.Duration(v, web.WriteTimeout); }},
          {"request_timeout", [&](const YAML::Node& v) { d.Duration(v, web.RequestTimeout); }},
          {"answer_timeout", [&](const YAML::Node& v) { d.Duration(v, web.AnswerTimeout); }},
          {"address_share_percent",
           [&](const YAML::Node& v) { d.Int(v, web.AddressSharePercent); }},
          {"config_file", [&](const YAML::Node& v) { d.Text(v, config.WebConfigFile); }},
      });
}

// Overlays section `collectors`, one boolean per group. With `{limits: true}` only Limits changes;
// a null section puts every switch back to false.
void decodeCollectors(YamlDecoder& d, const YAML::Node& node, CollectorsConfig& collectors) {
  if (node.IsNull()) {
    collectors = CollectorsConfig{};
    return;
  }
  d.StrictFields(node, "exporter.CollectorsConfig", "collectors",
                 {
                     {"limits", [&](const YAML::Node& v) { d.Bool(v, collectors.Limits); }},
                     {"events", [&](const YAML::Node& v) { d.Bool(v, collectors.Events); }},
                     {"pressure", [&](const YAML::Node& v) { d.Bool(v, collectors.Pressure); }},
                     {"state", [&](const YAML::Node& v) { d.Bool(v, collectors.State); }},
                     {"network", [&](const YAML::Node& v) { d.Bool(v, collectors.Network); }},
                     {"filesystem", [&](const YAML::Node& v) { d.Bool(v, collectors.Filesystem); }},
                     {"self", [&](const YAML::Node& v) { d.Bool(v, collectors.Self); }},
                     {"io_devices", [&](const YAML::Node& v) { d.Bool(v, collectors.IoDevices); }},
                 });
}

}  // namespace

// Refers to the option's own string, so a caller that reads it before the command line is parsed
// does not see the operator's choice.
const std::string& ConfigPath() { return configPath; }

utils::Error DecodeCollectors(const YAML::Node& root, CollectorsConfig& collectors) {
  YamlDecoder d;
  // Only a mapping has sections; what else the document is, DecodeNode says.
  if (!root.IsMap()) return {};
  // Only the one section is named here, and the lookup at this level is the lenient Fields, so the
  // document's other top-level keys are no errors. Strictness begins inside the section, with
  // StrictFields.
  d.Fields(root, "exporter.Config",
           {{"collectors", [&](const YAML::Node& v) { decodeCollectors(d, v, collectors); }}});
  return d.Result();
}

utils::Error DecodeLxcPaths(const YAML::Node& root, std::vector<std::string>& paths) {
  YamlDecoder d;
  if (!root.IsMap()) return {};
  d.Fields(root, "exporter.Config",
           {{"lxc_paths", [&](const YAML::Node& v) { d.AbsolutePaths(v, paths); }}});
  return d.Result();
}

utils::Error DecodeListing(const YAML::Node& root, std::string& listing) {
  YamlDecoder d;
  if (!root.IsMap()) return {};
  d.Fields(root, "exporter.Config", {{"listing", [&](const YAML::Node& v) {
                                        // The choices are the constants of config.h, so code that
                                        // compares the listing with them and this check cannot
                                        // drift apart.
                                        d.OneOf(v, {kListingLxcLs, kListingLibrary}, listing);
                                      }}});
  return d.Result();
}

// Runs the same decodeWeb as DecodeNode but returns the errors of this section alone, so a caller
// can end the start on them while treating those of DecodeNode differently. Decoding the section
// twice from one document gives the same values.
utils::Error DecodeWeb(const YAML::Node& root, Config& config) {
  YamlDecoder d;
  if (!root.IsMap()) return {};
  d.Fields(root, "exporter.Config",
           {{"web", [&](const YAML::Node& v) { decodeWeb(d, v, config); }}});
  return d.Result();
}

// Has no IsMap check, unlike the single-section functions: a root of another kind goes to Fields,
// and this is the one place that reports it. The keys collectors, lxc_paths and listing have no
// row here, so a record filled by this function alone keeps its earlier values for them.
utils::Error DecodeNode(const YAML::Node& root, Config& config) {
  YamlDecoder d;
  d.Fields(root, "exporter.Config",
           {
               {"log", [&](const YAML::Node& v) { decodeLogging(d, v, config.Logging); }},
               {"address", [&](const YAML::Node& v) { d.Text(v, config.Address); }},
               {"port", [&](const YAML::Node& v) { d.Int(v, config.Port); }},
               {"metricsPath", [&](const YAML::Node& v) { d.Text(v, config.MetricsPath); }},
               {"web", [&](const YAML::Node& v) { decodeWeb(d, v, config); }},
           });
  return d.Result();
}

utils::Error DecodeConfig(std::string_view yamlText, Config& config) {
  return config::DecodeDocument(
      yamlText, [&config](const YAML::Node& root) { return DecodeNode(root, config); });
}

namespace detail {

// Calls `decode` at most once, and only after every check on the text has passed, so any earlier
// return leaves the caller's record untouched.
utils::Error unpackFile(const std::string& path,
                        const std::function<utils::Error(const YAML::Node&)>& decode) {
  if (!utils::FileExists(path)) {
    logger::Errorf("{} file not found", path);
    logger::Debugf("Use default config");
    return {};
  }
  std::string text;
  utils::ReadStep step = utils::ReadStep::kOpen;
  if (utils::Error err = yaml::ReadFile(path, text, step)) {
    // Only a failure to open, or a path that is no regular file, gets a log line here; a failure
    // at a later step is just returned.
    if (step == utils::ReadStep::kOpen || step == utils::ReadStep::kNotRegular) {
      logger::Errorf("Failed to open config file: {}", err);
    }
    return err;
  }
  YAML::Node root;
  bool found = false;
  if (utils::Error err = config::LoadDocument(text, root, found)) return err;
  // Stricter than DecodeConfig, for which a text without a document succeeds: a file that exists
  // but holds only comments is an error.
  if (!found) return utils::Error("EOF");
  // Must come before decode, since a repeated key would otherwise have been applied to the record
  // by the time it was refused.
  if (utils::Error err = yaml::RefuseDuplicateKeys(text)) return err.Wrap("yaml: ");
  return decode(root);
}

}  // namespace detail

}  // namespace corvid::exporter
