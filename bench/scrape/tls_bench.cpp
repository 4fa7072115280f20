// What TLS and basic authentication cost a scrape: two corvid processes on
// the same fixture host of N containers, one serving plain HTTP and one with
// a web configuration file (TLS with an ECDSA P-256 certificate, one bcrypt
// user at cost 10), each scraped over one kept-alive connection as Prometheus
// does. Scrapes alternate between the two so that both see the same machine
// load. Prints the median wall time and the mean CPU time of corvid per
// scrape (children included) for both, and their ratios. Needs root
// (unshare -m) and the openssl command.
//
//   corvid_tls_bench --corvid PATH [--containers 1000] [--warmup 5] [--reps 30] [--gzip]

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "bench/scrape/bench_host.h"
#include "tests/support/bcrypt.h"
#include "tests/support/codecs.h"
#include "tests/support/loopback.h"

namespace {

struct Options {
  std::string corvid;
  int containers = 1000;
  int warmup = 5;
  int reps = 30;
  bool gzip = false;
};

// One kept-alive connection, plain or TLS.
class Conn {
 public:
  Conn(int port, SSL_CTX* tls) {
    fd_ = corvid::testing_support::ConnectLoopback(port);
    if (fd_ < 0) fail("connect failed");
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) fail("TLS handshake failed");
  }
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }

  void Write(const std::string& data) {
    const int n = ssl_ != nullptr
                      ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                      : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
    if (n != static_cast<int>(data.size())) fail("write failed");
  }
  int Read(char* buf, int size) {
    return ssl_ != nullptr ? SSL_read(ssl_, buf, size)
                           : static_cast<int>(::recv(fd_, buf, size, 0));
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// One GET on the connection; the status, the body size and the wall time.
struct Result {
  int status = 0;
  std::size_t bytes = 0;
  std::int64_t ns = 0;
};

// The end of a chunked body that starts at `pos`, or npos while incomplete;
// `size` gets the bytes of its chunks.
std::size_t chunkedEnd(const std::string& data, std::size_t pos, std::size_t& size) {
  size = 0;
  for (;;) {
    const std::size_t eol = data.find("\r\n", pos);
    if (eol == std::string::npos) return std::string::npos;
    const std::size_t n = std::strtoull(data.c_str() + pos, nullptr, 16);
    if (n == 0) return data.size() >= eol + 4 ? eol + 4 : std::string::npos;
    if (data.size() < eol + 2 + n + 2) return std::string::npos;
    size += n;
    pos = eol + 2 + n + 2;
  }
}

Result get(Conn& conn, const std::string& request) {
  const auto start = Clock::now();
  conn.Write(request);
  std::string data;
  char buf[65536];
  std::size_t headEnd = std::string::npos, want = 0, bytes = 0;
  bool chunked = false;
  for (;;) {
    const int n = conn.Read(buf, sizeof buf);
    if (n <= 0) fail("connection ended mid-answer");
    data.append(buf, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      std::string head = data.substr(0, headEnd);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      chunked = head.find("transfer-encoding: chunked") != std::string::npos;
      const std::size_t cl = head.find("content-length:");
      if (!chunked && cl == std::string::npos) fail("answer without a length");
      if (!chunked) {
        bytes = std::strtoull(head.c_str() + cl + 15, nullptr, 10);
        want = headEnd + 4 + bytes;
      }
    }
    // Large answers are streamed in chunks; look for the last one.
    if (chunked && chunkedEnd(data, headEnd + 4, bytes) != std::string::npos) break;
    if (!chunked && data.size() >= want) break;
  }
  Result r;
  r.ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  r.status = std::atoi(data.c_str() + 9);
  r.bytes = bytes;
  return r;
}

using corvid::testing_support::Base64;

void run(const std::string& command) {
  if (std::system(("(" + command + ") >/dev/null 2>&1").c_str()) != 0) fail("failed: " + command);
}

// The corvid processes this run has started and not yet stopped. fail()
// exits, so they are also stopped at exit: a failed run leaves none behind.
// (Constructed before main, so still alive when the exit handler runs.)
std::vector<pid_t> running;

void stopRunning() {
  for (const pid_t pid : running) stop(pid);
  running.clear();
}

// Starts corvid on a port the system picks; `port` is set to the one it got.
pid_t startCorvid(const Options& opt, const Host& host, const fs::path& dir,
                  const std::string& name, const std::string& extraConfig, int& port) {
  const fs::path config = dir / (name + ".yaml");
  writeFile(config, "address: 127.0.0.1\nport: 0\nlog:\n  level: info\n  log_path: " +
                        (dir / (name + ".log")).string() + "\n" + extraConfig);
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out =
      ::open((dir / (name + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err =
      ::open((dir / (name + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid =
      startInNamespace(host, {opt.corvid, "-c", config.string()}, dir, devNull, out, err);
  ::close(devNull);
  ::close(out);
  ::close(err);
  running.push_back(pid);
  const auto deadline = Clock::now() + 15s;
  while ((port = listeningPort(dir / (name + ".out"))) == 0 || !canConnect(port)) {
    if (waitFor(pid, 20ms)) {
      running.pop_back();  // reaped already: its number may be reused
      fail(name + " corvid exited at start: " + readFile(dir / (name + ".err")));
    }
    if (Clock::now() > deadline) fail(name + " corvid did not listen within 15 s");
  }
  return pid;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU time comes in clock ticks (10 ms), coarser than one scrape's share of
// it: the mean over the run is what can be compared.
double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--corvid") {
      opt.corvid = value();
    } else if (a == "--containers") {
      opt.containers = std::atoi(value().c_str());
    } else if (a == "--warmup") {
      opt.warmup = std::atoi(value().c_str());
    } else if (a == "--reps") {
      opt.reps = std::atoi(value().c_str());
    } else if (a == "--gzip") {
      opt.gzip = true;
    } else {
      fail(
          "usage: corvid_tls_bench --corvid PATH [--containers 1000] [--warmup 5] [--reps 30] "
          "[--gzip]");
    }
  }
  if (opt.corvid.empty()) fail("--corvid is required");
  if (opt.reps < 1) fail("--reps must be at least 1");

  TempDir dir(false);
  const Host host = makeHost(dir.path(), opt.containers);
  const fs::path d = dir.path();
  run("cd " + d.string() +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
      "/CN=bench-ca"
      " -keyout ca.key -out ca.crt"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1"
      " -keyout server.key -out server.csr"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
      " && openssl x509 -req -days 2 -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
      " -extfile san.ext -out server.crt");
  const std::string hash = corvid::testing_support::Bcrypt("bench-password", 10, "$2y$");
  writeFile(d / "web.yml",
            "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
            "basic_auth_users:\n  prometheus: " +
                hash + "\n");

  std::atexit(stopRunning);
  int plainPort = 0, tlsPort = 0;
  const pid_t plainPid = startCorvid(opt, host, d, "plain", "", plainPort);
  const pid_t tlsPid = startCorvid(
      opt, host, d, "tls", "web:\n  config_file: " + (d / "web.yml").string() + "\n", tlsPort);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, (d / "ca.crt").c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  const std::string encoding = opt.gzip ? "Accept-Encoding: gzip\r\n" : "";
  const std::string plainReq = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + encoding + "\r\n";
  const std::string tlsReq = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                             Base64("prometheus:bench-password") + "\r\n" + encoding + "\r\n";
  Conn plain(plainPort, nullptr);
  Conn tls(tlsPort, ctx);
  for (int i = 0; i < opt.warmup; ++i) {
    if (get(plain, plainReq).status != 200 || get(tls, tlsReq).status != 200)
      fail("warm-up scrape failed");
  }
  std::vector<double> plainWall, tlsWall, plainCpu, tlsCpu;
  std::size_t plainBytes = 0, tlsBytes = 0;
  const std::string loadBefore = loadAverage();
  for (int i = 0; i < opt.reps; ++i) {
    // Alternate which goes first, so neither always follows the other.
    for (int k = 0; k < 2; ++k) {
      const bool isTls = (i + k) % 2 == 1;
      const pid_t pid = isTls ? tlsPid : plainPid;
      const double cpu0 = cpuSeconds(pid);
      const Result r = isTls ? get(tls, tlsReq) : get(plain, plainReq);
      const double cpu = cpuSeconds(pid) - cpu0;
      if (r.status != 200) fail("scrape answered " + std::to_string(r.status));
      (isTls ? tlsWall : plainWall).push_back(static_cast<double>(r.ns) / 1e6);
      (isTls ? tlsCpu : plainCpu).push_back(cpu * 1e3);
      (isTls ? tlsBytes : plainBytes) = r.bytes;
    }
  }
  std::printf("load average before: %s on %ld cores\n", loadBefore.c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%d containers, %d scrapes each over one kept-alive connection%s\n", opt.containers,
              opt.reps, opt.gzip ? ", gzip" : "");
  std::printf("%-24s %14s %14s %12s\n", "", "median wall ms", "mean cpu ms", "body bytes");
  std::printf("%-24s %14.1f %14.1f %12zu\n", "plain HTTP", median(plainWall), mean(plainCpu),
              plainBytes);
  std::printf("%-24s %14.1f %14.1f %12zu\n", "TLS + basic auth", median(tlsWall), mean(tlsCpu),
              tlsBytes);
  std::printf("%-24s %14.3f %14.3f\n", "ratio", median(tlsWall) / median(plainWall),
              mean(tlsCpu) / mean(plainCpu));
  // The median of the per-pair differences: less sensitive to load drifting
  // over the run than the difference of two medians.
  std::vector<double> wallDiff;
  for (std::size_t i = 0; i < tlsWall.size(); ++i) wallDiff.push_back(tlsWall[i] - plainWall[i]);
  std::printf("%-24s %14.1f %14.1f\n", "extra per scrape", median(wallDiff),
              mean(tlsCpu) - mean(plainCpu));
  SSL_CTX_free(ctx);
  stopRunning();
  return 0;
}
