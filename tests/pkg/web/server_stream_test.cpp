// The server's side of streamed answers, over loopback: small bodies keep
// their Content-Length, large ones go chunked (or close-delimited to an
// HTTP/1.0 client), HEAD gets headers only, and a client that stops reading
// holds the producer instead of a growing buffer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "pkg/web/server.h"
#include "tests/support/loopback.h"

namespace corvid::web {
namespace {

using namespace std::chrono_literals;

// Together 300 pieces of 1000 bytes make 300,000 bytes, enough for the server to give up on a
// Content-Length.
constexpr size_t kLargePieces = 300;

// Each piece is 999 equal letters and a newline, and the letter changes from one piece to the
// next, so a piece that is lost, doubled or out of place makes the comparison fail.
std::string LargeBody() {
  std::string body;
  for (size_t i = 0; i < kLargePieces; ++i)
    body += std::string(999, static_cast<char>('a' + i % 26)) + "\n";
  return body;
}

int Connect(int port) { return testing_support::ConnectLoopback(port); }

// Everything the server sends until it closes the connection (or 10 s pass).
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  const auto end = std::chrono::steady_clock::now() + 10s;
  // The poll waits at most 100 ms at a time so that the deadline is looked at even when nothing
  // arrives. A recv of 0 (closed) or below (an error such as a reset) ends the reading with what
  // came so far.
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Undoes chunked coding, where a chunk is a hexadecimal size, CRLF, the data and CRLF. A chunk
// that was cut off is left out, and *complete becomes true only if the zero chunk and its empty
// line are the very end of `raw`.
std::string Dechunk(std::string_view raw, bool* complete) {
  std::string out;
  *complete = false;
  size_t pos = 0;
  while (pos < raw.size()) {
    const size_t eol = raw.find("\r\n", pos);
    if (eol == std::string_view::npos) break;
    // A size line of "3e8" means 1000 bytes. Text that does not start with a hexadecimal number
    // makes stoul throw, which fails the test.
    const size_t size = std::stoul(std::string(raw.substr(pos, eol - pos)), nullptr, 16);
    if (size == 0) {
      *complete = raw.substr(eol) == "\r\n\r\n";
      break;
    }
    if (eol + 2 + size + 2 > raw.size()) break;
    out.append(raw.substr(eol + 2, size));
    pos = eol + 2 + size + 2;
  }
  return out;
}

struct Answer {
  std::string head;  // lower-cased
  std::string body;
};

// The head keeps the CRLF of its last line, so a search for "name: value\r\n" also matches the
// last header. Without an empty line everything counts as head and stays in its own case.
Answer Split(const std::string& raw) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, ""};
  Answer a{raw.substr(0, end + 2), raw.substr(end + 4)};
  for (char& c : a.head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a;
}

class StreamServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system picks the port as the server listens: no other test can
    // take it in between.
    server_ = std::make_unique<Server>(
        "127.0.0.1:0", [this](const Request& req, ResponseWriter& w) { Handle(req, w); });
    // Listening here, before the thread starts, makes the port known to the test without waiting
    // for the thread.
    const utils::Error err = server_->Listen();
    ASSERT_FALSE(err) << err.Message();
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
    thread_ = std::thread([this] { (void)server_->ListenAndServe(); });
  }
  void TearDown() override {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
    // The thread was never started if SetUp failed on the way, and joining it then would throw.
    // Shutdown comes first because it is what lets ListenAndServe return.
    if (thread_.joinable()) thread_.join();
  }

  // Runs on the server's side, not on the test's thread. The path picks the kind of body: one that
  // fits, a large one, one that fails after its data, and one without an end.
  void Handle(const Request& req, ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/plain");
    if (req.path == "/small") {
      w.StreamBody([](const BodyWriter& out) { return out("hello") && out(" world"); });
    } else if (req.path == "/large") {
      w.StreamBody([](const BodyWriter& out) {
        const std::string body = LargeBody();
        for (size_t i = 0; i < kLargePieces; ++i) {
          // A false from the writer means the client can't be reached any more, so the producer
          // passes it on at once.
          if (!out(std::string_view(body).substr(i * 1000, 1000))) return false;
        }
        return true;
      });
    } else if (req.path == "/broken") {
      // All 100,000 bytes are written, then the producer reports failure: the data arrives, but
      // the answer must not look finished.
      w.StreamBody([](const BodyWriter& out) { return out(std::string(100'000, 'x')) && false; });
    } else if (req.path == "/endless") {
      // Counts the pieces the writer took. The loop ends only when a write fails, and `stopped_`
      // records that it did.
      w.StreamBody([this](const BodyWriter& out) {
        const std::string piece(64 * 1024, 'e');
        while (out(piece)) ++produced_;
        stopped_ = true;
        return false;
      });
    }
  }

  // The request has to make the server close the connection, or ReadAll waits out its 10 s.
  std::string Exchange(const std::string& request) {
    const int fd = Connect(port_);
    EXPECT_GE(fd, 0);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw = ReadAll(fd);
    ::close(fd);
    return raw;
  }

  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  // Atomic because the handler writes them while the test's thread reads them.
  std::atomic<int> produced_{0};
  std::atomic<bool> stopped_{false};
};

TEST_F(StreamServer, BodiesThatFitInOnePieceKeepTheirLength) {
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const Answer a = Split(
        Exchange(std::string(method) + " /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(a.head.find("http/1.1 200 ok\r\n"), std::string::npos) << a.head;
    EXPECT_NE(a.head.find("content-length: 11\r\n"), std::string::npos) << a.head;
    EXPECT_EQ(a.head.find("transfer-encoding"), std::string::npos) << a.head;
    EXPECT_EQ(a.body, std::string(method) == "GET" ? "hello world" : "");
  }
}

TEST_F(StreamServer, LargeBodiesGoChunkedAndTheConnectionStaysUsable) {
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string req = "GET /large HTTP/1.1\r\nHost: x\r\n\r\n";
  // Both requests are sent before anything is read. The second asks for the close, which ends
  // ReadAll, and it can be answered only if the first answer was framed correctly.
  const std::string last = "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  ::send(fd, last.data(), last.size(), MSG_NOSIGNAL);
  const std::string raw = ReadAll(fd);
  ::close(fd);
  // Starting at 1 skips the first answer's own status line at 0. The large body has lower-case
  // letters and newlines only, so it can't contain a match.
  const size_t second = raw.find("HTTP/1.1 200 OK", 1);
  ASSERT_NE(second, std::string::npos) << "no second answer";
  const Answer a = Split(raw.substr(0, second));
  EXPECT_NE(a.head.find("transfer-encoding: chunked\r\n"), std::string::npos) << a.head;
  EXPECT_EQ(a.head.find("content-length"), std::string::npos) << a.head;
  bool complete = false;
  EXPECT_EQ(Dechunk(a.body, &complete), LargeBody());
  EXPECT_TRUE(complete);
  EXPECT_EQ(Split(raw.substr(second)).body, "hello world");
}

TEST_F(StreamServer, HeadOfALargeBodySaysChunkedAndSendsNoBody) {
  const Answer a = Split(Exchange("HEAD /large HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(a.head.find("transfer-encoding: chunked\r\n"), std::string::npos) << a.head;
  EXPECT_EQ(a.body, "");
}

// HTTP/1.0 has no chunked coding, so the end of the connection marks the end of the body and
// neither length header appears.
TEST_F(StreamServer, Http10ClientsGetTheBodyEndedByClosing) {
  const Answer a = Split(Exchange("GET /large HTTP/1.0\r\n\r\n"));
  EXPECT_NE(a.head.find("http/1.0 200 ok\r\n"), std::string::npos) << a.head;
  EXPECT_EQ(a.head.find("transfer-encoding"), std::string::npos) << a.head;
  EXPECT_EQ(a.head.find("content-length"), std::string::npos) << a.head;
  EXPECT_EQ(a.body, LargeBody());
}

TEST_F(StreamServer, AnAnswerCutShortLacksTheLastChunk) {
  const Answer a = Split(Exchange("GET /broken HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(a.head.find("transfer-encoding: chunked\r\n"), std::string::npos) << a.head;
  bool complete = true;
  EXPECT_EQ(Dechunk(a.body, &complete), std::string(100'000, 'x'));
  EXPECT_FALSE(complete);
}

TEST_F(StreamServer, AClientThatDoesNotReadHoldsTheProducer) {
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  // A small receive buffer makes the connection fill up sooner.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string req = "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Once the socket buffers are full the producer waits in the write.
  int before = -1;
  // The producer counts as held when the number of pieces is the same after 200 ms; the loop gives
  // that up to 10 s to happen.
  for (int i = 0; i < 50 && produced_ != before; ++i) {
    before = produced_;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(produced_, before) << "the producer never blocked";
  // 256 pieces of 64 KiB are 16 MiB, far more than the socket buffers should take.
  EXPECT_LT(produced_, 256) << "16 MiB went out to a client that reads nothing";
  EXPECT_FALSE(stopped_);
  ::close(fd);  // the write fails now, and the producer stops
  for (int i = 0; i < 100 && !stopped_; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(stopped_);
}

}  // namespace
}  // namespace corvid::web
