// The scrapers of the load benchmark: THREADS threads, each scraping /metrics
// over loopback, one request after another, for SECONDS. A scrape counts as
// good when the answer is "200", its body was not cut short (it has all its
// Content-Length, or its last chunk) and its start, inflated when it is gzip,
// holds "exporter_status 1". Prints one line:
//   requests=N errors=N p50_ms=X p99_ms=X
// The client keeps only the head of each answer, so that it costs far less
// than the exporter it drives.
//
//   corvid_load_scrapers PORT THREADS SECONDS [prometheus] [keep-alive]
//
// With "prometheus" it sends what a Prometheus server sends: Accept-Encoding
// gzip, its Accept list and a 10 s scrape timeout. Without "keep-alive" each
// scrape opens a fresh connection and asks for it to be closed; with it each
// scraper keeps one connection, as Prometheus does between scrapes, and opens
// another only when the server has closed it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPrometheusHeaders =
    "Accept: application/openmetrics-text;version=1.0.0;q=0.5,"
    "application/openmetrics-text;version=0.0.1;q=0.4,text/plain;version=0.0.4;q=0.3,*/*;q=0.2\r\n"
    "Accept-Encoding: gzip\r\n"
    "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n";
constexpr std::size_t kHead = 8 * 1024;

bool contains(std::string_view s, std::string_view what) { return s.find(what) != s.npos; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The start of the body in `head`: unchunked and, for gzip, inflated.
std::string bodyStart(const std::string& head) {
  const std::size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  const std::string fields = lower(std::string_view(head).substr(0, end));
  std::string body = head.substr(end + 4);
  if (contains(fields, "transfer-encoding: chunked")) {
    std::string out;
    std::size_t i = 0;
    while (true) {
      const std::size_t j = body.find("\r\n", i);
      if (j == std::string::npos) break;
      const std::size_t size = std::strtoul(body.c_str() + i, nullptr, 16);
      out.append(body, j + 2, size);
      if (size == 0 || j + 2 + size >= body.size()) break;
      i = j + 2 + size + 2;
    }
    body = std::move(out);
  }
  if (!contains(fields, "content-encoding: gzip")) return body;
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
  std::string out(4 * 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(body.data());
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

// Follows the framing of one answer as its bytes arrive: keeps its first
// kHead bytes and tells when the answer is complete, by its Content-Length,
// its last chunk or, lacking both, the end of the connection.
class Answer {
 public:
  void Feed(const char* p, std::size_t n) {
    if (head_.size() < kHead) head_.append(p, std::min(n, kHead - head_.size()));
    const char* const end = p + n;
    while (p < end && !complete_) p = step(p, end);
  }
  // The connection ended: an answer framed by it is complete now.
  void Closed() {
    if (state_ == State::UntilClose) complete_ = true;
  }
  bool Complete() const { return complete_; }
  bool Empty() const { return head_.empty(); }
  // The server keeps the connection open after this answer.
  bool KeepsOpen() const { return keepsOpen_; }
  const std::string& Head() const { return head_; }

 private:
  enum class State { Fields, Length, UntilClose, ChunkSize, ChunkData, ChunkEnd, Trailer };

  // Consumes what it can of [p, end) in the current state.
  const char* step(const char* p, const char* end) {
    switch (state_) {
      case State::Fields:
        return line(p, end, [&] {
          if (line_ != "\r\n") {
            field(line_);
            return;
          }
          if (chunked_) {
            state_ = State::ChunkSize;
          } else if (length_ >= 0) {
            state_ = State::Length;
            complete_ = length_ == 0;
          } else {
            state_ = State::UntilClose;
          }
        });
      case State::Length:
      case State::ChunkData: {
        const auto take = std::min<long long>(length_, end - p);
        length_ -= take;
        if (length_ > 0) return p + take;
        if (state_ == State::Length) {
          complete_ = true;
        } else {
          state_ = State::ChunkEnd;
          length_ = 2;  // the CRLF after a chunk's data
        }
        return p + take;
      }
      case State::ChunkEnd:
        while (p < end && length_ > 0) ++p, --length_;
        if (length_ == 0) state_ = State::ChunkSize;
        return p;
      case State::ChunkSize:
        return line(p, end, [&] {
          length_ = std::strtoll(line_.c_str(), nullptr, 16);
          state_ = length_ == 0 ? State::Trailer : State::ChunkData;
        });
      case State::Trailer:
        return line(p, end, [&] { complete_ = line_ == "\r\n"; });
      case State::UntilClose:
        return end;
    }
    return end;
  }

  // Gathers a line into line_; calls `done` once it has its newline.
  template <typename Done>
  const char* line(const char* p, const char* end, Done done) {
    const char* nl =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    line_.append(p, nl ? nl + 1 : end);
    if (!nl) return end;
    done();
    line_.clear();
    return nl + 1;
  }

  void field(const std::string& text) {
    const std::string f = lower(text);
    if (f.rfind("transfer-encoding:", 0) == 0 && contains(f, "chunked")) chunked_ = true;
    if (f.rfind("content-length:", 0) == 0) length_ = std::strtoll(f.c_str() + 15, nullptr, 10);
    if (f.rfind("connection:", 0) == 0 && contains(f, "close")) keepsOpen_ = false;
  }

  std::string head_;
  std::string line_;
  State state_ = State::Fields;
  bool chunked_ = false;
  long long length_ = -1;
  bool complete_ = false;
  bool keepsOpen_ = true;
};

int connectTo(int port) {
  return corvid::testing_support::ConnectLoopback(port, std::chrono::seconds(130));
}

// One scraper's connection: a fresh one per request, or with keep-alive one
// kept for as long as the server keeps it.
class Scraper {
 public:
  Scraper(int port, const std::string& request, bool keepAlive)
      : port_(port), request_(request), keepAlive_(keepAlive) {}
  ~Scraper() { drop(); }

  bool Scrape() {
    const bool reused = fd_ >= 0;
    Answer answer;
    const bool sent = exchange(answer);
    // A kept connection the server closed before this request (its idle
    // time-out, or the bound on connections) is no failed scrape: as an HTTP
    // client does, send it once more on a new connection.
    if (reused && answer.Empty()) {
      answer = Answer();
      return exchange(answer) && good(answer);
    }
    return sent && good(answer);
  }

 private:
  // Sends the request and reads its answer; false when the exchange broke.
  bool exchange(Answer& answer) {
    if (fd_ < 0) fd_ = connectTo(port_);
    if (fd_ < 0) return false;
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      drop();
      return false;
    }
    static thread_local char buf[1 << 16];
    ssize_t n = 1;
    while (!(keepAlive_ && answer.Complete())) {
      n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.Feed(buf, static_cast<std::size_t>(n));
    }
    if (n == 0) answer.Closed();
    if (n <= 0 || !keepAlive_ || !answer.KeepsOpen()) drop();
    return n >= 0;
  }

  static bool good(const Answer& answer) {
    return answer.Complete() && answer.Head().rfind("HTTP/1.1 200", 0) == 0 &&
           contains(bodyStart(answer.Head()), "exporter_status 1");
  }

  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const int port_;
  const std::string& request_;
  const bool keepAlive_;
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: corvid_load_scrapers PORT THREADS SECONDS [prometheus] [keep-alive]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int threads = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  bool prometheus = false;
  bool keepAlive = false;
  for (int i = 4; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "prometheus") {
      prometheus = true;
    } else if (arg == "keep-alive") {
      keepAlive = true;
    } else {
      std::fprintf(stderr, "corvid_load_scrapers: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!keepAlive) request += "Connection: close\r\n";
  if (prometheus) request += kPrometheusHeaders;
  request += "\r\n";

  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::mutex mu;
  std::vector<double> latencies;
  std::atomic<long> errors = 0;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<double> mine;
      Scraper scraper(port, request, keepAlive);
      while (Clock::now() < end) {
        const auto start = Clock::now();
        const bool ok = scraper.Scrape();
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!ok) ++errors;
      }
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : pool) t.join();
  std::sort(latencies.begin(), latencies.end());
  const auto pct = [&](double p) {
    if (latencies.empty()) return 0.0;
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(p / 100.0 * (latencies.size() - 1) + 0.5))];
  };
  std::printf("requests=%zu errors=%ld p50_ms=%.1f p99_ms=%.1f\n", latencies.size(), errors.load(),
              pct(50), pct(99));
  return 0;
}
