#pragma once

#include <string>

#include "pkg/utils/error.h"

namespace corvid {

// Sets the service up, serves until SIGINT, SIGTERM or a serving failure,
// stops it, and gives the serving failure if there was one.
utils::Error Run(std::string name, std::string version);

// True when the last stop left requests running; the process must then end
// without running static destructors under their feet.
bool StopLeftRequestsRunning();

}  // namespace corvid
