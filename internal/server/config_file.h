#pragma once

// The files set-up reads after the command line: the configuration file,
// laid over the built-in defaults, and the log file it names.

#include "internal/exporter/config.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/error.h"

namespace corvid::server {

// Lays the configuration file named by the option config over `config`. A
// file that cannot be read or decoded is logged and the defaults stay; only
// a broken `collectors` section fails, since switching a group on or off by
// mistake changes what is collected.
utils::Error LoadConfig(exporter::Config& config);

// What the configuration says of every later gathering: the optional groups,
// corvid's report on its own scrape and the lxcpaths listed.
void ApplyCollection(const exporter::Config& config);

// Switches logging to the rotating log file that `cfg` describes; fails when
// its size limit is not a byte size.
utils::Error SetupLog(const logger::Config& cfg);

}  // namespace corvid::server
