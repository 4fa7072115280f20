// The container readers over a real process in new PID, network and mount
// namespaces, as LXC starts a container's init: found from a cgroup.procs,
// its network namespace told from this one, its net/dev read whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "internal/lxc/filesystem.h"
#include "internal/lxc/init_process.h"
#include "internal/lxc/net_dev.h"
#include "internal/lxc/net_namespace.h"
#include "internal/lxc/start_time.h"
#include "pkg/utils/file.h"
#include "tests/internal/lxc/test_util.h"
#include "tests/support/namespaced_init.h"

namespace corvid::lxc {
namespace {

using testing_util::TempDir;
using testing_util::writeFile;

// Standard output of `command`.
std::string output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class ContainerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!container_.Start(why)) GTEST_SKIP() << why;
    proc_ = utils::UniqueFd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(proc_.valid());
    ASSERT_TRUE(IsKernelDirectory(proc_.get()));
    cgroup_ = tmp_.path() / "lxc.payload.c1";
    std::filesystem::create_directories(cgroup_);
    // unshare first: the first process listed is not the init.
    writeFile(cgroup_ / "cgroup.procs", std::to_string(container_.Unshare()) + "\n" +
                                            std::to_string(container_.Pid()) + "\n");
    cgroupFd_ = utils::UniqueFd(::open(cgroup_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  InitProcess find() {
    const std::string cgroupPath = cgroup_.string(), procPath = "/proc";
    return FindInit(InitSearch{cgroupFd_.get(), cgroupPath, proc_.get(), procPath, false, true},
                    buffer_);
  }

  testing_support::NamespacedInit container_{{.ownNet = true, .rootMiB = 0}};
  TempDir tmp_;
  std::filesystem::path cgroup_;
  utils::UniqueFd proc_, cgroupFd_;
  std::string buffer_;
};

TEST_F(ContainerProcessTest, FindsTheInitAndReadsItsNamespaces) {
  const time_t before = ::time(nullptr);
  const InitProcess init = find();
  ASSERT_EQ(static_cast<int>(init.outcome), static_cast<int>(InitOutcome::kFound)) << init.why;
  EXPECT_EQ(init.process.pid, container_.Pid());

  // Its network namespace is not this one; unshare's is.
  const utils::UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  NamespaceId own, its, unshares;
  ASSERT_FALSE(ReadNetNamespace(self.get(), "/proc/self", own));
  ASSERT_FALSE(ReadNetNamespace(init.process.fd.get(), init.process.path, its));
  ProcessDir unshare, parent;
  ASSERT_FALSE(OpenProcessDir(proc_.get(), true, "/proc", container_.Unshare(), unshare));
  ASSERT_FALSE(ReadNetNamespace(unshare.fd.get(), unshare.path, unshares));
  ASSERT_FALSE(OpenProcessDir(proc_.get(), true, "/proc", ::getppid(), parent));
  NamespaceId parents;
  ASSERT_FALSE(ReadNetNamespace(parent.fd.get(), parent.path, parents));
  EXPECT_FALSE(its == own);
  // unshare entered the new namespace before it started the init; this
  // process's parent shares this one's, as a container with no network of
  // its own shares the host's.
  EXPECT_TRUE(unshares == its);
  EXPECT_TRUE(parents == own);

  // Started a moment ago (btime counts whole seconds, so a second of slack).
  std::uint64_t btime = 0, ticks = 0;
  ASSERT_FALSE(ReadBootTime(proc_.get(), true, "/proc", buffer_, btime));
  ASSERT_FALSE(ReadStartTicks(init.process, buffer_, ticks));
  const double started = StartTimeSeconds(btime, ticks, ::sysconf(_SC_CLK_TCK));
  EXPECT_LE(started, static_cast<double>(before) + 2);
  EXPECT_GE(started, static_cast<double>(before) - 120);

  // Its root is this one's: the file system of every lxcpath here (the
  // "dir" backend's case).
  FileSystemUsage root, host;
  ASSERT_FALSE(StatRoot(init.process.path, root));
  const utils::UniqueFd slash(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_FALSE(StatFileSystem(slash.get(), "/", host));
  EXPECT_TRUE(SameFileSystem(root, host));
}

TEST_F(ContainerProcessTest, ReadsItsNetDevWhole) {
  // Enough interfaces that the kernel hands the file out in several reads
  // (bridges: every kernel that runs LXC has them, not every one a dummy).
  std::string batch;
  for (int i = 0; i < 80; ++i) batch += "link add br" + std::to_string(i) + " type bridge\n";
  // A pair with both ends inside: what a0 sends, b0 receives.
  batch +=
      "link add a0 type veth peer name b0\n"
      "addr add 169.254.99.1/24 dev a0\n"
      "link set a0 up\n"
      "link set b0 up\n"
      "neigh add 169.254.99.2 lladdr 02:00:00:00:00:02 dev a0 nud permanent\n";
  writeFile(tmp_.path() / "batch", batch);
  ASSERT_EQ(container_.InNet("ip -batch " + (tmp_.path() / "batch").string()), 0);
  // Three datagrams from a0 to b0, inside this namespace only.
  ASSERT_EQ(container_.InNet("bash -c 'for i in 1 2 3; do echo x > /dev/udp/169.254.99.2/9; done'"),
            0);

  const InitProcess init = find();
  ASSERT_EQ(static_cast<int>(init.outcome), static_cast<int>(InitOutcome::kFound)) << init.why;
  std::string full;
  std::vector<NetDevice> devices;
  ASSERT_FALSE(ReadNetDev(init.process, buffer_, devices, full));

  // The kernel's own count of the namespace's interfaces.
  const std::string links =
      output("nsenter -t " + std::to_string(container_.Pid()) + " -n ip -o link show");
  const auto count = static_cast<std::size_t>(std::count(links.begin(), links.end(), '\n'));
  EXPECT_EQ(devices.size(), count);
  EXPECT_EQ(devices.size(), 83u);  // lo, a0, b0, br0..br79

  const NetDevice *a0 = nullptr, *b0 = nullptr;
  std::size_t shown = 0;
  for (const NetDevice& d : devices) {
    if (d.Name == "a0") a0 = &d;
    if (d.Name == "b0") b0 = &d;
    if (!HiddenInterface(d.Name)) ++shown;
  }
  EXPECT_EQ(shown, 82u);
  ASSERT_NE(a0, nullptr);
  ASSERT_NE(b0, nullptr);
  // Each datagram: Ethernet, IPv4 and UDP headers and "x\n", 44 bytes. The
  // kernel may send more of its own (IPv6 router solicitations) on both.
  EXPECT_GE(a0->TransmitPackets, 3u);
  EXPECT_GE(a0->TransmitBytes, 3u * 44);
  EXPECT_GE(b0->ReceivePackets, 3u);
  EXPECT_GE(b0->ReceiveBytes, 3u * 44);
  EXPECT_EQ(a0->TransmitErrors, 0u);
}

TEST_F(ContainerProcessTest, AStoppedContainerIsGone) {
  container_.Reap();
  const InitProcess init = find();
  EXPECT_EQ(static_cast<int>(init.outcome), static_cast<int>(InitOutcome::kGone)) << init.why;
}

}  // namespace
}  // namespace corvid::lxc
