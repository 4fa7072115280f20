#include "internal/server/server.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "internal/exporter/registry.h"
#include "internal/server/config_file.h"
#include "internal/server/ratelimit_middlware.h"
#include "internal/server/resources.h"
#include "internal/server/routes.h"
#include "pkg/flags/flags.h"
#include "pkg/logger/logger.h"
#include "pkg/prom/http/handler.h"
#include "pkg/prom/process_collector.h"
#include "pkg/prom/runtime_collector.h"
#include "pkg/utils/deadline.h"
#include "pkg/utils/signal.h"
#include "pkg/web/webconfig/apply.h"

namespace corvid::server {
namespace {

// Its help text is a fixed row of --help that operators' scripts match.
bool& enableDefaultPromReg =
    flags::CommandLine().Flag("enable-default-prom-reg", "enable default prom reg").Bool();

constexpr const char* kDefaultVersion = "1.0.0";

}  // namespace

std::unique_ptr<Server> NewServer(std::string name, std::string version) {
  auto s = std::make_unique<Server>();
  s->Name = std::move(name);
  s->Version = version.empty() ? kDefaultVersion : std::move(version);
  s->promReg = std::make_shared<prom::Registry>();
  s->CommonConfig = exporter::kDefaultConfig;
  return s;
}

void Server::PrintVersion() const { logger::Infof("{} version: {}\n", Name, Version); }

utils::Error Server::SetUp() {
  // A failure is logged here and once more by the caller: Run in exporter.cpp
  // explains the sequence.
  if (auto err = LoadConfig(CommonConfig)) return err;
  ApplyCollection(CommonConfig);
  if (auto err = SetupLog(CommonConfig.Logging)) {
    logger::Errorf("SetUp error: {}", err);
    return err;
  }
  logger::Infof("setup prom");
  setupPromReg();
  if (auto err = setupHttpServer()) {
    logger::Errorf("SetUp error: {}", err);
    return err;
  }
  if (auto err = exporter::Unpack(ExporterConfig)) {
    logger::Errorf("Failed to unpack config: {}", err);
    logger::Infof("Use default config");
  }
  if (const std::string& uri = config::ScrapeUriOption(); !uri.empty()) {
    logger::Infof("Using command-line parameters to override configuration parameters");
    ExporterConfig.ScrapeUri = uri;
  }
  return {};
}

std::optional<int> Server::ParseCommandLine() {
  const auto& args = flags::Args();
  const std::string program = args.empty() ? Name : args.front();
  const std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  if (std::optional<int> status = flags::CommandLine().Parse(program, rest)) return status;
  config::CheckScrapeURI();
  return std::nullopt;
}

void Server::setupPromReg() {
  if (!enableDefaultPromReg) return;
  promReg->MustRegister(prom::NewRuntimeCollector());
  promReg->MustRegister(prom::NewProcessCollector());
}

utils::Error Server::setupHttpServer() {
  if (auto err = addMetricsRoute()) return err;

  auto router = router_;
  web::Handler handler = [router](const web::Request& req, web::ResponseWriter& w) {
    router->Serve(req, w);
  };
  web::TlsContextSource tls;
  if (auto err = web::webconfig::ApplyWebConfig(CommonConfig.WebConfigFile, handler, tls)) {
    return err;
  }

  const std::string address = makeHttpServer(std::move(handler), std::move(tls));
  AddLandingRoutes(*router_, Name, CommonConfig.MetricsPath, Version);
  logger::Infof("Server is running on {}", address);
  return {};
}

std::string Server::makeHttpServer(web::Handler handler, web::TlsContextSource tls) {
  const char* scheme = tls ? "https" : "http";
  std::string address = CommonConfig.Address + ":" + std::to_string(CommonConfig.Port);
  // Port 0 asks the system for a free port, which only listening tells: then
  // the line comes once the server listens, with that port in it.
  const bool systemPort = CommonConfig.Port == 0;
  if (!systemPort) printListening(scheme, address);
  server = std::make_unique<web::Server>(address, std::move(handler),
                                         ConnectionLimits(CommonConfig.Web), std::move(tls));
  if (systemPort) {
    // A failure here comes again from ListenAndServe, which reports it.
    if (!server->Listen()) address = CommonConfig.Address + ":" + std::to_string(server->Port());
    printListening(scheme, address);
  }
  return address;
}

void Server::printListening(const char* scheme, const std::string& address) const {
  std::printf("Listening and serving %s on [%s://%s]\n", Name.c_str(), scheme, address.c_str());
  std::fflush(stdout);
}

utils::Error Server::addMetricsRoute() {
  const std::string& metricsPath = CommonConfig.MetricsPath;
  if (auto err = CheckMetricsPath(metricsPath)) {
    logger::Errorf("Failed to set up the metrics route: {}", err);
    return err;
  }
  exporter::RegisterPrometheus(*promReg);
  gather_ = std::make_unique<prom::SharedGather>(*promReg);

  router_ = std::make_shared<web::Router>();
  if (auto err = router_->Handle(
          metricsPath,
          [this](const web::Request& req, web::ResponseWriter& w) { ServeHTTP(req, w); })) {
    return err;
  }
  SetupRateLimit(handlers);
  return {};
}

Request Server::createRequest(const web::Request& req, web::ResponseWriter& w) const {
  return NewRequest(req, w, handlers);
}

void Server::ServeHTTP(const web::Request& req, web::ResponseWriter& w) {
  Request r = createRequest(req, w);
  for (const HandlerFunc& handler : r.handlers) {
    handler(r);
    if (r.Error) return;
  }
  prom::http::ServeMetrics(*gather_, req, w);
}

utils::Error Server::Run() {
  // Caught before anything says the service runs: a signal sent at once is
  // held for the watcher, not left to the default action, which would end
  // the process without the graceful stop.
  if (auto err = utils::CatchSignals()) logger::Errorf("cannot watch signals: {}", err);
  std::thread([this] { watchSignals(); }).detach();
  // Fixed texts, spelling and double space included: operators' log searches
  // and scripts match these two lines to the letter.
  logger::Infof("{} sucessfully setup. SetUp running.", Name);
  logger::Infof("Runing  {}", Name);
  auto err = server->ListenAndServe();
  if (!err || err.Is(utils::ErrorCode::kServerClosed)) return {};
  logger::Errorf("ListenAndServe Error: {}\n", err);
  return err;
}

void Server::Stop() {
  // Listings in flight end now, with everything they started, so the
  // requests that wait for them can finish within the shutdown's time.
  utils::StopWaits();
  logger::Infof("Stopping Server");
  logger::LogOutput("Shutting down server...");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto err = server->Shutdown(deadline);
  if (!err) {
    logger::Infof("Server gracefully stopped");
  } else if (err.Is(utils::ErrorCode::kDeadlineExceeded)) {
    shutdownTimedOut_ = true;
    logger::Warnf("Server shutdown timed out");
  } else {
    logger::Errorf("Server Shutdown Error: {}", err);
  }
}

void Server::watchSignals() {
  auto err = utils::HandleSignals([this](int signal) {
    logger::Infof("service received signal: {}", utils::SignalName(signal));
    Exit();
  });
  if (err) logger::Errorf("cannot watch signals: {}", err);
}

void Server::Exit() {
  std::call_once(callback, [this] { ExitSignal.Close(); });
}

}  // namespace corvid::server
