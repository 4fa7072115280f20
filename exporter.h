#pragma once

#include <string>

#include "pkg/utils/error.h"

namespace corvid {

// How the service ended: the process's exit status and, when it failed, the
// failure that main prints on standard error.
struct Outcome {
  int status = 0;
  utils::Error error;
};

// Parses the command line, sets the service up, serves until SIGINT, SIGTERM
// or a serving failure, and stops it. A command line answered by itself
// (help, generated texts, a bad option) ends with its status and no error.
Outcome Run(std::string name, std::string version);

// True when the last stop left requests running; the process must then end
// without running static destructors under their feet.
bool StopLeftRequestsRunning();

}  // namespace corvid
