#pragma once

// The files set-up reads after the command line: the configuration file,
// laid over the built-in defaults, and the log file it names.

#include "internal/exporter/config.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/error.h"

namespace corvid::server {

// Lays the configuration file named by the option config over `config`. A
// missing or unreadable file is logged and the defaults stay; so are a value
// of the wrong type and a key named twice outside the sections below, with
// every other key applied. What fails, since the defaults would serve
// something other than the file asks: a file refused (no regular file,
// larger than 1 MiB), a YAML syntax error, and any error in the sections
// `web` (TLS and the password), `collectors` (a group switched on or off by
// mistake), `lxc_paths` and `listing`, a key named twice there included.
utils::Error LoadConfig(exporter::Config& config);

// What the configuration says of every later gathering: the optional groups,
// corvid's report on its own scrape, the lxcpaths listed and how.
void ApplyCollection(const exporter::Config& config);

// Switches logging to the rotating log file that `cfg` describes; fails when
// its size limit is not a byte size.
utils::Error SetupLog(const logger::Config& cfg);

}  // namespace corvid::server
