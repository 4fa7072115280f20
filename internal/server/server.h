#pragma once

// The service: set-up from options and configuration, the routes, the
// request pipeline of the metrics path, and the serve/stop lifecycle.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/exporter/config.h"
#include "internal/server/exit_channel.h"
#include "internal/server/request.h"
#include "pkg/prom/registry.h"
#include "pkg/prom/shared_gather.h"
#include "pkg/utils/error.h"
#include "pkg/web/http.h"
#include "pkg/web/router.h"
#include "pkg/web/server.h"

namespace corvid::server {

class Server {
 public:
  std::string Name;
  std::string Version;
  // The main record, exporter::Config; "CommonConfig file loaded" in the log fixes the name.
  exporter::Config CommonConfig;
  std::shared_ptr<prom::Registry> promReg;
  std::vector<HandlerFunc> handlers;
  ExitChannel ExitSignal;
  utils::Error Error;
  std::once_flag callback;
  // Despite the name not an exporter::Config: the secondary settings (scrape URI, insecure).
  config::Settings ExporterConfig;
  std::unique_ptr<web::Server> server;

  void PrintVersion() const;
  // Parses the process's command line into the options. Gives the exit
  // status when the command line was answered by itself (help, generated
  // texts, a bad option, each already written out); nothing when start-up
  // goes on.
  std::optional<int> ParseCommandLine();
  // Loads the configuration file, the log and the routes. Runs after
  // ParseCommandLine.
  utils::Error SetUp();
  utils::Error Run();
  void Stop();
  void Exit();

  // The request pipeline of the metrics path.
  void ServeHTTP(const web::Request& req, web::ResponseWriter& w);

  // True once Stop gave up waiting for requests still in progress.
  bool ShutdownTimedOut() const { return shutdownTimedOut_; }

 private:
  void setupPromReg();
  // The routes, the web configuration file and the listening server.
  utils::Error setupHttpServer();
  // The listening line on standard output, printed directly.
  // Makes the HTTP server with `handler` and, when set, TLS, and prints the
  // listening line; gives the address it serves on.
  std::string makeHttpServer(web::Handler handler, web::TlsContextSource tls);
  void printListening(const char* scheme, const std::string& address) const;
  // The metrics path with its middleware, after checking the path.
  utils::Error addMetricsRoute();
  Request createRequest(const web::Request& req, web::ResponseWriter& w) const;
  // Calls Exit on the first SIGINT or SIGTERM, and logs the signal.
  void watchSignals();

  std::shared_ptr<web::Router> router_;
  // In front of promReg's gathering: scrapes that arrive together share one.
  std::unique_ptr<prom::SharedGather> gather_;
  bool shutdownTimedOut_ = false;
};

std::unique_ptr<Server> NewServer(std::string name, std::string version);

}  // namespace corvid::server
