// Hostile and crowded clients against the real binary: slow and silent
// connections under the time limits of the web: section, connections up to
// the descriptor limit, and many scrapers at once.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/loopback.h"

namespace corvid::e2e {
namespace {

using ::testing::HasSubstr;

int Connect(int port) { return testing_support::ConnectLoopback(port); }

// True when the server closes `fd` within `wait` (what it sent is dropped).
bool ClosedWithin(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) return false;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

Options WithConfig(const std::string& web, const Host* host = nullptr) {
  Options o;
  o.host = host;
  o.extraConfig = web;
  return o;
}

TEST(ClientsE2E, TimeLimitsFromTheWebSectionCloseSlowConnections) {
  Exporter ex(WithConfig("web:\n  read_header_timeout: 300ms\n  idle_timeout: 300ms\n"));
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();

  const int half = Connect(ex.Port());
  ASSERT_GE(half, 0);
  const std::string partial = "GET /metrics HTTP/1.1\r\nHost:";
  ::send(half, partial.data(), partial.size(), MSG_NOSIGNAL);
  const int silent = Connect(ex.Port());
  ASSERT_GE(silent, 0);
  const int kept = Connect(ex.Port());
  ASSERT_GE(kept, 0);
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(kept, get.data(), get.size(), MSG_NOSIGNAL);

  // Meanwhile a scrape is answered as usual.
  auto res = Request(ex.Port(), "GET", "/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  EXPECT_TRUE(ClosedWithin(half, 10s)) << "half a header";
  EXPECT_TRUE(ClosedWithin(silent, 10s)) << "nothing sent";
  EXPECT_TRUE(ClosedWithin(kept, 10s)) << "idle after an answer";
  for (int fd : {half, silent, kept}) ::close(fd);
}

// Whether the server ends `fd` while the client sends it one byte of `trickle`
// every 50 ms, for at most 10 s.
bool ClosedWhileTrickling(int fd, char trickle) {
  for (int i = 0; i < 200; ++i) {
    if (::send(fd, &trickle, 1, MSG_NOSIGNAL) != 1) return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) {
      char buf[512];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
  }
  return false;
}

// A body sent a byte at a time is progress the time-outs never see pass;
// the whole request's deadline from the web section ends it.
TEST(ClientsE2E, TheWholeRequestsDeadlineFromTheWebSection) {
  Exporter ex(WithConfig("web:\n  request_timeout: 300ms\n"));
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const int trickler = Connect(ex.Port());
  ASSERT_GE(trickler, 0);
  const std::string post = "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
  ::send(trickler, post.data(), post.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(ClosedWhileTrickling(trickler, 'a'));
  ::close(trickler);
  auto res = Request(ex.Port(), "GET", "/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(ClientsE2E, WithoutTheWebSectionAHalfSentHeaderIsNotCutShort) {
  Exporter ex(WithConfig(""));
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const int half = Connect(ex.Port());
  ASSERT_GE(half, 0);
  const std::string partial = "GET /metrics HTTP/1.1\r\nHost:";
  ::send(half, partial.data(), partial.size(), MSG_NOSIGNAL);
  EXPECT_FALSE(ClosedWithin(half, 1s));  // the default gives it 30 s
  ::close(half);
}

TEST(ClientsE2E, ScrapesAreAnsweredWhenIdleConnectionsFillTheDescriptorLimit) {
  Host host;
  host.AddContainer("web", RealisticFiles(0));
  host.SetListing("web\n");
  Options o = WithConfig("", &host);
  o.fileLimit = 256;  // leaves room for 128 connections
  Exporter ex(o);
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();

  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = Connect(ex.Port());
    if (fd >= 0) idle.push_back(fd);
  }
  for (int i = 0; i < 3; ++i) {
    auto res = Request(ex.Port(), "GET", "/metrics");
    ASSERT_TRUE(res) << "scrape " << i;
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->body, HasSubstr("lxc_cpu_usage{name=\"web\",type=\"usage\"}"));
  }
  // All from one address: at half the slots, that address's oldest give way.
  EXPECT_TRUE(ex.WaitForLog(
      "128 connections open: one address at its share of 64, closing its oldest unfinished "
      "ones to make room"));
  EXPECT_THAT(ex.Log(), HasSubstr("Open files limit 256: at most 128 connections"));
  for (int fd : idle) ::close(fd);
}

TEST(ClientsE2E, ConcurrentScrapersShareListingsAndEveryOneIsAnswered) {
  Host host;
  host.AddContainer("web", RealisticFiles(0));
  // A slow listing that notes how many listings run at the moment it starts.
  const fs::path dir = host.BinDir();
  WriteFile(dir / "lxc-ls",
            "#!/bin/sh\n"
            "d='" +
                dir.string() +
                "'\n"
                ": >\"$d/running.$$\"\n"
                "ls \"$d\" | grep -c '^running\\.' >>\"$d/counts\"\n"
                "sleep 0.2\n"
                "rm -f \"$d/running.$$\"\n"
                "echo web\n");
  fs::permissions(dir / "lxc-ls", fs::perms::owner_all);
  Exporter ex(WithConfig("", &host));
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();

  constexpr int kScrapers = 24;
  std::vector<std::future<std::optional<Response>>> scrapes;
  for (int i = 0; i < kScrapers; ++i) {
    scrapes.push_back(
        std::async(std::launch::async, [&] { return Request(ex.Port(), "GET", "/metrics"); }));
  }
  for (auto& s : scrapes) {
    auto res = s.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->body, HasSubstr("lxc_mem_usage{name=\"web\",type=\"anon\"}"));
  }
  std::ifstream in(dir / "counts");
  int most = 0, listings = 0;
  for (int n; in >> n;) {
    most = std::max(most, n);
    ++listings;
  }
  EXPECT_GT(listings, 0);
  // One gathering at a time, and one listing per gathering for all of its
  // collectors: never two listings at once.
  EXPECT_EQ(most, 1);
  EXPECT_LT(listings, kScrapers);
}

}  // namespace
}  // namespace corvid::e2e
