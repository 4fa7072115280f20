#pragma once

// The main configuration record, its built-in defaults, the option naming
// the configuration file, and the reading of that file into any record.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/utils/error.h"

namespace YAML {
class Node;
}

namespace corvid::exporter {

// Time limits of client connections (section `web`); zero turns one off.
// And the share of the connections one client address may hold.
struct WebConfig {
  std::chrono::nanoseconds ReadHeaderTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(120);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(60);
  // The whole request (line, headers, body) and the whole answer.
  std::chrono::nanoseconds RequestTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds AnswerTimeout = std::chrono::seconds(120);
  // Percent of the connections one address may hold; 100 (or 0): no bound
  // beside the one on all connections.
  std::int64_t AddressSharePercent = 50;
};

// The optional groups of container families (section `collectors`), each
// off unless the configuration file switches it on.
struct CollectorsConfig {
  bool Limits = false;     // limits: usage against limits (memory, swap, CPU, pids)
  bool Events = false;     // events: memory.events
  bool Pressure = false;   // pressure: cpu, memory and io pressure stall totals
  bool Self = false;       // self: the exporter's own scrape families
  bool IoDevices = false;  // io_devices: io.stat counters per block device
  // What a container is beside its cgroup, from its init process:
  bool State = false;       // state: running (stopped ones too), autostart, frozen, start time
  bool Network = false;     // network: interface counters inside the container
  bool Filesystem = false;  // filesystem: size and free space of its root
};

// The values of the key `listing`.
inline constexpr std::string_view kListingLxcLs = "lxc-ls";
inline constexpr std::string_view kListingLibrary = "library";

struct Config {
  logger::Config Logging;
  std::string Address = "127.0.0.1";
  std::int64_t Port = 9064;
  std::string MetricsPath = "/metrics";
  WebConfig Web;
  // web.config_file: the shared web configuration file (TLS, basic
  // authentication, headers); empty serves plain HTTP to anyone.
  std::string WebConfigFile;
  // Read by DecodeCollectors, not by DecodeNode: its errors stop the start.
  CollectorsConfig Collectors;
  // lxc_paths: the lxcpaths whose running containers are listed, in order
  // ("lxc-ls -P PATH --running" each); empty lists LXC's default lxcpath
  // with "lxc-ls --running". Read by DecodeLxcPaths: its errors stop the start.
  std::vector<std::string> LxcPaths;
  // listing: how the running containers are listed: "lxc-ls" (the default)
  // runs lxc-ls --running for each lxcpath; "library" asks through liblxc in
  // the process, a fraction of lxc-ls's time on a host with many
  // containers. Read by DecodeLxcPaths with lxc_paths: its errors stop the
  // start.
  std::string Listing = std::string(kListingLxcLs);
};

// The built-in defaults: a complete configuration by themselves.
inline const Config kDefaultConfig{};

// Path of the configuration file: the option config, once parsed.
const std::string& ConfigPath();

// Overlays the first YAML document of `yamlText` on `config`: absent keys
// keep their values, null empties a field (and `log` the whole logging
// section), wrongly typed values are skipped and reported together after
// every other key has been applied. A syntax error applies nothing. A text
// without a document applies nothing and succeeds.
utils::Error DecodeConfig(std::string_view yamlText, Config& config);

// The same for a document already loaded.
utils::Error DecodeNode(const YAML::Node& root, Config& config);

// Overlays the `web` section of the document `root` on `config`, strictly:
// a key the section does not know, a value of the wrong type, and a section
// that is no mapping are errors that stop the start, every one listed
// ("yaml: unmarshal errors:\n  line 4: unknown key \"confg_file\" in web").
// Null empties the section: every time limit off and no web configuration file.
utils::Error DecodeWeb(const YAML::Node& root, Config& config);

// Overlays the `collectors` section of the document `root` on `collectors`,
// by the reading rules of the other keys, and stricter: a key that names no
// group is an error as well as a value that is not a boolean. Both stop the
// start, so the whole section is checked and every error listed
// ("yaml: unmarshal errors:\n  line 3: unknown key \"limit\" in collectors").
utils::Error DecodeCollectors(const YAML::Node& root, CollectorsConfig& collectors);

// Overlays the key `lxc_paths` of the document `root` on `paths`: a list of
// absolute directories, null or [] for LXC's default lxcpath. A value that
// is no list, an entry that is no text and a relative path are errors that
// stop the start, every one listed ("yaml: unmarshal errors:\n  line 2:
// \"lxc\" is not an absolute path").
utils::Error DecodeLxcPaths(const YAML::Node& root, std::vector<std::string>& paths);
// Overlays the key `listing` of `root` on `listing`: "lxc-ls" or "library",
// null for "lxc-ls". Any other value stops the start ("line 1: \"lib\" is
// not one of: lxc-ls, library").
utils::Error DecodeListing(const YAML::Node& root, std::string& listing);

namespace detail {
// Unpack's file handling; `decode` fills the record from the document.
utils::Error unpackFile(const std::string& path,
                        const std::function<utils::Error(const YAML::Node&)>& decode);
}  // namespace detail

// Decodes the configuration file named by the option config into `record`
// (any record with a DecodeNode overload). A missing file is logged and
// leaves the record untouched; a file that cannot be opened gives its error;
// a file without a document gives "EOF".
template <typename Record>
utils::Error Unpack(Record& record) {
  return detail::unpackFile(ConfigPath(),
                            [&record](const YAML::Node& root) { return DecodeNode(root, record); });
}

}  // namespace corvid::exporter
