/*
 * Runs real servers on loopback ports and talks to them over plain sockets. Most tests start a
 * server on a thread of its own through a small wrapper, send raw request text, and then judge the
 * outcome by what arrives and by whether the server closes the connection within a given time.
 * They cover listening and shutting down, the time-outs, handlers that throw, and what happens to
 * idle, busy and new connections at the connection limit. Hooks and handlers run on the server's
 * threads, so whatever they share with a test is atomic or kept under a mutex.
 */
#include "pkg/web/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace corvid::web {
namespace {

using namespace std::chrono_literals;

// A server on a port of the system's choosing, serving on a thread.
class Running {
 public:
  // Port() is 0 until the thread has begun to listen, so the constructor waits for it, for at most
  // 10 s. Tests can connect as soon as it returns.
  Running(Handler handler, Limits limits) : server_("127.0.0.1:0", std::move(handler), limits) {
    thread_ = std::thread([this] { server_.ListenAndServe(); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (server_.Port() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }
  // Shutdown has to come before the join, as ListenAndServe returns only once the server is shut
  // down.
  ~Running() {
    server_.Shutdown(std::chrono::steady_clock::now() + 5s);
    thread_.join();
  }
  Server& server() { return server_; }
  int Port() { return server_.Port(); }

 private:
  Server server_;
  std::thread thread_;
};

int Connect(int port) {
  const int fd = testing_support::ConnectLoopback(port);
  EXPECT_GE(fd, 0) << "connect to port " << port << ": " << std::strerror(errno);
  return fd;
}

// A failed ASSERT leaves this function only, and the calling test goes on. MSG_NOSIGNAL turns a
// write to a closed connection into an error instead of a SIGPIPE that would end the process.
void Send(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// What arrives until the server closes the connection, or nullopt when it is
// still open after `wait`.
std::optional<std::string> UntilClosed(int fd, std::chrono::milliseconds wait) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Worked out anew in each round, so `wait` bounds the whole reading and not each single read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      return std::nullopt;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A reset counts as closed just like an orderly end, and what came before it is returned.
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

void Hello(const Request&, ResponseWriter& w) { w.Write("hello"); }

constexpr const char* kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(ServerListen, TellsThePortBeforeServingAndServesOnIt) {
  Server server("127.0.0.1:0", Hello);
  EXPECT_EQ(server.Port(), 0);
  ASSERT_FALSE(server.Listen());
  const int port = server.Port();
  ASSERT_NE(port, 0);
  // Already listening: the connection waits in the backlog until served.
  const int fd = Connect(port);
  Send(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::thread serving([&] { (void)server.ListenAndServe(); });
  const auto got = UntilClosed(fd, 10s);
  ::close(fd);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("hello"), std::string::npos) << *got;
  // ListenAndServe took over the listener made by Listen instead of binding again, which with port
  // 0 could have given another port.
  EXPECT_EQ(server.Port(), port);

  // The port is taken: another server's Listen says so, and so does its
  // ListenAndServe, which tries again.
  Server second("127.0.0.1:" + std::to_string(port), Hello);
  const std::string inUse =
      "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use";
  EXPECT_EQ(second.Listen().Message(), inUse);
  EXPECT_EQ(second.ListenAndServe().Message(), inUse);

  EXPECT_FALSE(server.Shutdown(std::chrono::steady_clock::now() + 5s));
  serving.join();
}

// Open descriptors of this process.
size_t OpenDescriptors() {
  // The descriptor that reads the directory is counted too. It is there in each call, so
  // differences between two counts are right.
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

TEST(ServerListen, ShutdownBeforeServingClosesTheListener) {
  Server server("127.0.0.1:0", Hello);
  const size_t before = OpenDescriptors();
  ASSERT_FALSE(server.Listen());
  ASSERT_NE(server.Port(), 0);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  EXPECT_FALSE(server.Shutdown(std::chrono::steady_clock::now() + 5s));
  // A server that has been shut down does not start again: serving returns at once with the closed
  // error, and the port is back to 0.
  EXPECT_TRUE(server.ListenAndServe().Is(utils::ErrorCode::kServerClosed));
  EXPECT_EQ(server.Port(), 0);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ServerLimits, SlowOrSilentClientsAreClosedOnlyWithATimeOut) {
  // The two time-outs rather than whole Limits: a table of std::function
  // members makes GCC warn falsely of an uninitialized read.
  struct Case {
    const char* name;
    std::chrono::milliseconds readHeaderTimeout;
    std::chrono::milliseconds idleTimeout;
    std::string send;
    bool closed;
  } cases[] = {
      {"half a header", 200ms, 0ms, "GET / HTTP/1.1\r\nHost:", true},
      {"nothing at all", 200ms, 0ms, "", true},
      {"half a header, no limit", 0ms, 0ms, "GET / HTTP/1.1\r\nHost:", false},
      {"idle after a request", 0ms, 200ms, kGet, true},
      {"idle, no limit", 200ms, 0ms, kGet, false},
      {"half a body", 200ms, 0ms, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       true},
  };
  for (const auto& c : cases) {
    // A time-out of 0 means no limit, so each row shows the effect of one time-out, or of its
    // absence.
    Limits limits;
    limits.readHeaderTimeout = c.readHeaderTimeout;
    limits.idleTimeout = c.idleTimeout;
    Running s(Hello, limits);
    ASSERT_NE(s.Port(), 0);
    const int fd = Connect(s.Port());
    if (!c.send.empty()) Send(fd, c.send);
    // A case that should close has 5 s for its 200 ms time-out. One that should stay open is
    // watched for 1 s, five times the time-out used in the other rows.
    const auto got = UntilClosed(fd, c.closed ? 5s : 1s);
    EXPECT_EQ(got.has_value(), c.closed) << c.name;
    if (got && c.send == kGet) {
      EXPECT_NE(got->find("hello"), std::string::npos) << c.name;
    }
    ::close(fd);
  }
}

// A handler that throws ends its own connection, without an answer, and the
// debug hook is told why.
TEST(Server, AnExceptionEndsItsConnectionAndIsTold) {
  std::mutex mu;
  std::vector<std::string> told;
  Limits limits;
  limits.debug = [&](const std::string& text) {
    // The hook is called from a server thread, hence the lock here and around the check at the
    // end.
    std::lock_guard l(mu);
    told.push_back(text);
  };
  Running s([](const Request&, ResponseWriter&) { throw std::runtime_error("boom"); }, limits);
  const int fd = Connect(s.Port());
  Send(fd, kGet);
  const auto got = UntilClosed(fd, 5s);
  ASSERT_TRUE(got) << "the connection stays open";
  EXPECT_EQ(*got, "") << "no answer";
  ::close(fd);
  std::lock_guard l(mu);
  EXPECT_EQ(told, std::vector<std::string>{"connection ended by an error: boom"});
}

// Handlers see the client's address, on every request of a connection.
TEST(ServerRequests, HandlersSeeTheClientsAddress) {
  Running s([](const Request& req, ResponseWriter& w) { w.Write("[" + req.remoteAddr + "]"); }, {});
  const int fd = Connect(s.Port());
  // Two requests go out on one connection; the second asks for the close that ends the reading.
  Send(fd, std::string(kGet) + "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto got = UntilClosed(fd, 10s);
  ::close(fd);
  ASSERT_TRUE(got);
  std::size_t seen = 0;
  // Stepping one past the start of each match is enough to find the next one.
  for (std::size_t at = 0; (at = got->find("[127.0.0.1]", at)) != std::string::npos; ++at) ++seen;
  EXPECT_EQ(seen, 2u) << *got;
}

TEST(ServerLimits, AKeepAliveConnectionServesRequestsWithinTheIdleTime) {
  Running s(Hello, {.readHeaderTimeout = 2s, .idleTimeout = 2s});
  const int fd = Connect(s.Port());
  for (int i = 0; i < 3; ++i) {
    Send(fd, kGet);
    std::string got;
    char buf[4096];
    // An answer may come in several parts, so reading goes on until the body is there. The
    // connection stays open, so its end can't be waited for.
    while (got.find("hello") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "request " << i;
      got.append(buf, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(100ms);
  }
  ::close(fd);
}

TEST(ServerLimits, AClientThatNeverReadsIsDroppedAfterTheWriteTimeOut) {
  // 64 MiB is more than the socket buffers hold, so the handler's answer gets stuck when the
  // client does not read.
  const std::string big(64 << 20, 'x');
  for (const auto writeTimeout : {200ms, 0ms}) {
    auto s = std::make_unique<Running>([&](const Request&, ResponseWriter& w) { w.Write(big); },
                                       Limits{.writeTimeout = writeTimeout});
    const int fd = Connect(s->Port());
    Send(fd, kGet);
    std::this_thread::sleep_for(300ms);
    // Shutdown waits for requests in progress: only a write that gave up lets it end.
    const utils::Error err = s->server().Shutdown(std::chrono::steady_clock::now() + 3s);
    // With 200 ms the write gives up, the request ends and Shutdown succeeds. With 0 the write
    // stays stuck, and Shutdown reports an error when its 3 s are over.
    EXPECT_EQ(static_cast<bool>(err), writeTimeout == 0ms) << writeTimeout.count();
    ::close(fd);  // ends the stuck write of the case without a time-out
  }
}

TEST(ServerLimits, AtTheLimitTheLongestIdleConnectionMakesRoom) {
  std::vector<std::string> warnings;
  std::mutex warnMu;
  Running s(Hello, {.maxConnections = 4, .warn = [&](const std::string& text) {
                      std::lock_guard l(warnMu);
                      warnings.push_back(text);
                    }});
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(Connect(s.Port()));
    std::this_thread::sleep_for(20ms);  // distinct idle ages
  }
  // The fifth connection goes over the limit of 4, and idle[0], open the longest, has to give way.
  const int fd = Connect(s.Port());
  Send(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto got = UntilClosed(fd, 5s);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("hello"), std::string::npos);
  // A value from UntilClosed means the server closed the connection; nullopt means it is still
  // open.
  EXPECT_TRUE(UntilClosed(idle[0], 5s)) << "the oldest idle connection stays open";
  EXPECT_FALSE(UntilClosed(idle[3], 200ms)) << "the newest idle connection was closed";
  {
    std::lock_guard l(warnMu);
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "4 connections open: closing the longest idle ones to make room"});
  }
  for (int f : idle) ::close(f);
  ::close(fd);
}

TEST(ServerLimits, AtTheLimitWithEveryConnectionBusyANewOneIsRefused) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inside = 0;
  Running s(
      [&](const Request&, ResponseWriter& w) {
        ++inside;
        std::unique_lock l(mu);
        cv.wait(l, [&] { return release; });
        w.Write("done");
      },
      {.maxConnections = 2});
  std::vector<int> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(Connect(s.Port()));
    Send(busy.back(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  // Both requests must be inside the handler before the next client connects; otherwise a
  // connection could still be idle and would make room.
  for (int i = 0; i < 500 && inside < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(inside, 2);
  const int refused = Connect(s.Port());
  const auto got = UntilClosed(refused, 5s);
  ASSERT_TRUE(got);
  // The refused client gets a plain close without any HTTP answer.
  EXPECT_EQ(*got, "");
  {
    // Set under the mutex, so that a handler between testing the flag and going to sleep can't
    // miss the wake-up.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  for (int f : busy) {
    const auto answer = UntilClosed(f, 5s);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("done"), std::string::npos);
    ::close(f);
  }
  ::close(refused);
}

}  // namespace
}  // namespace corvid::web
