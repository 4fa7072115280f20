#pragma once

#include <functional>

#include "pkg/utils/error.h"

namespace corvid::utils {

// Catches SIGINT and SIGTERM from now on: one that comes before
// HandleSignals waits is held for it instead of ending the process by the
// default action. Gives an error when they cannot be watched.
Error CatchSignals();

// Catches SIGINT and SIGTERM (CatchSignals), waits for the first one and
// calls `callback` once with it. Later signals stay caught and are ignored.
// Gives an error, without waiting, when signals cannot be watched.
Error HandleSignals(const std::function<void(int signal)>& callback);

// The name the system gives a signal: "interrupt", "terminated", ...
const char* SignalName(int signal);

}  // namespace corvid::utils
