#pragma once

#include <functional>

namespace corvid::utils {

// Catches SIGINT and SIGTERM from now on, waits for the first one, logs it
// and calls `callback` once. Later signals stay caught and are ignored.
void HandleSignals(const std::function<void()>& callback);

// The name the system gives a signal: "interrupt", "terminated", ...
const char* SignalName(int signal);

}  // namespace corvid::utils
