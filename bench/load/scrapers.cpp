// The scrapers of the load benchmark: THREADS threads, each scraping /metrics
// over a fresh loopback connection, one request after another, for SECONDS.
// A scrape counts as good when the answer is "200", its body was not cut
// short (a chunked answer ends with its last chunk) and its start, inflated
// when it is gzip, holds "exporter_status 1". Prints one line:
//   requests=N errors=N p50_ms=X p99_ms=X
// The client keeps only the head of each answer, so that it costs far less
// than the exporter it drives.
//
//   corvid_load_scrapers PORT THREADS SECONDS [prometheus]
//
// With "prometheus" it sends what a Prometheus server sends: Accept-Encoding
// gzip, its Accept list and a 10 s scrape timeout.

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

bool scrape(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{130, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return false;
  }
  std::string head;
  char tail[5] = {};
  std::size_t total = 0;
  static thread_local char buf[1 << 16];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    if (head.size() < kHead) head.append(buf, static_cast<std::size_t>(std::min<ssize_t>(n, kHead)));
    for (ssize_t i = std::max<ssize_t>(0, n - 5); i < n; ++i) {
      std::memmove(tail, tail + 1, 4);
      tail[4] = buf[i];
    }
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (n < 0 || head.rfind("HTTP/1.1 200", 0) != 0) return false;
  const std::size_t end = head.find("\r\n\r\n");
  const bool chunked =
      end != std::string::npos && contains(lower(head.substr(0, end)), "transfer-encoding: chunked");
  if (chunked && std::string_view(tail, 5) != "0\r\n\r\n") return false;
  return contains(bodyStart(head), "exporter_status 1");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: corvid_load_scrapers PORT THREADS SECONDS [prometheus]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int threads = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (argc > 4 && std::string_view(argv[4]) == "prometheus") request += kPrometheusHeaders;
  request += "\r\n";

  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::mutex mu;
  std::vector<double> latencies;
  std::atomic<long> errors = 0;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<double> mine;
      while (Clock::now() < end) {
        const auto start = Clock::now();
        const bool ok = scrape(port, request);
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
