#include "exporter.h"

#include <atomic>
#include <optional>
#include <thread>

#include "internal/server/server.h"
#include "pkg/logger/logger.h"

namespace corvid {
namespace {

std::atomic<bool> g_leftRunning{false};
// The server lives until the process ends: connection threads may still use
// it after a stop that timed out.
server::Server* g_server = nullptr;

}  // namespace

bool StopLeftRequestsRunning() { return g_leftRunning.load(); }

Outcome Run(std::string name, std::string version) {
  logger::InitDefaultLog();
  g_server = server::NewServer(std::move(name), std::move(version)).release();
  server::Server& s = *g_server;
  s.PrintVersion();
  if (const std::optional<int> status = s.ParseCommandLine()) return {*status, {}};
  // A failed set-up reaches the operator four times, and operators' alerts
  // match each line: the failing step logs its own line ("Parsing log size
  // failed: ..."), SetUp logs "SetUp error: ...", this function logs that
  // line once more, and main prints the bare text on standard error. A
  // serving failure takes the same way: "ListenAndServe Error: ...", then
  // "Run error: ..." below, then main.
  if (auto err = s.SetUp()) {
    logger::Errorf("SetUp error: {}", err);
    return {1, err};
  }
  std::thread serving([&s] {
    if (auto err = s.Run()) {
      logger::Errorf("Run error: {}", err);
      s.Error = err;
    }
    s.Exit();
  });
  s.ExitSignal.Wait();
  s.Stop();
  g_leftRunning = s.ShutdownTimedOut();
  logger::Infof("Exit exporter server completed");
  serving.join();
  return {s.Error ? 1 : 0, s.Error};
}

}  // namespace corvid
