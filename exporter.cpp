#include "exporter.h"

#include <atomic>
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

utils::Error Run(std::string name, std::string version) {
  logger::InitDefaultLog();
  g_server = server::NewServer(std::move(name), std::move(version)).release();
  server::Server& s = *g_server;
  s.PrintVersion();
  if (auto err = s.SetUp()) {
    logger::Errorf("SetUp error: {}", err);
    return err;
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
  return s.Error;
}

}  // namespace corvid
