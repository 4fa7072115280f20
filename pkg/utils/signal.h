#pragma once

#include <functional>

namespace corvid::utils {

// Catches SIGINT and SIGTERM from now on: one that comes before
// HandleSignals waits is held for it instead of ending the process by the
// default action. False (logged) when they cannot be watched.
bool CatchSignals();

// Catches SIGINT and SIGTERM (CatchSignals), waits for the first one, logs it
// and calls `callback` once. Later signals stay caught and are ignored.
void HandleSignals(const std::function<void()>& callback);

// The name the system gives a signal: "interrupt", "terminated", ...
const char* SignalName(int signal);

}  // namespace corvid::utils
