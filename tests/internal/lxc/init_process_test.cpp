/*
 * Checks how a container's init is found from its cgroup, using ordinary files in place of the
 * cgroup directory and /proc. The two parsers are tested first on literal texts: parseNSpid for a
 * process's status and parseCgroupProcs for a list of process ids. FindInit is then run on whole
 * layouts: it takes ids from cgroup.procs files, reads the status of those processes and picks the
 * one that is PID 1 in a PID namespace below that of /proc. The last test checks that the search
 * stops at a fixed number of processes.
 */
#include "internal/lxc/init_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/utils/file.h"
#include "tests/internal/lxc/test_util.h"

namespace corvid::lxc {
namespace {

using testing_util::TempDir;
using testing_util::writeFile;

// Builds a status text around the given NSpid fields. NStgid comes first with the same fields and
// NSpgid follows with another, so the parser has to find its line by the exact key.
std::string status(std::string_view nspid) {
  return "Name:\tinit\nState:\tS (sleeping)\nTgid:\t9\nNgid:\t0\nPid:\t9\nPPid:\t1\n"
         "NStgid:\t" +
         std::string(nspid) + "\nNSpid:\t" + std::string(nspid) + "\nNSpgid:\t1\nVmPeak:\t1 kB\n";
}

TEST(InitProcessTest, ParsesNSpid) {
  struct Case {
    std::string text;
    int last, depth;
  };
  // The last field is the id in the innermost namespace and the depth is the number of fields:
  // "4242\t17\t1" gives 1 and 3. The last row also shows that the line needs no line feed.
  const Case cases[] = {
      {status("4242\t1"), 1, 2}, {status("4242\t17\t1"), 1, 3}, {status("4242\t7"), 7, 2},
      {status("1"), 1, 1},       {"NSpid:\t12", 12, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int last = -1, depth = -1;
    ASSERT_FALSE(parseNSpid(c.text, last, depth));
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(depth, c.depth);
  }
  const std::pair<std::string, const char*> bad[] = {
      {"Name:\tinit\nPid:\t9\n", "no NSpid line"},
      {"NSpid:\t\n", "invalid NSpid line"},
      {"NSpid:\t12 x\n", "invalid NSpid line"},
      {"NSpid:\t12 -1\n", "invalid NSpid line"},
  };
  for (const auto& [text, error] : bad) {
    int last = -1, depth = -1;
    const utils::Error err = parseNSpid(text, last, depth);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message(), error);
    // Both outputs started at -1; a refusal sets them to 0, which is no valid process id.
    EXPECT_EQ(last, 0);
    EXPECT_EQ(depth, 0);
  }
}

TEST(InitProcessTest, ParsesCgroupProcs) {
  std::vector<int> pids;
  // 2147483647 is the largest value of a 32-bit int and must pass; one more is refused below
  // instead of wrapping round.
  ASSERT_FALSE(parseCgroupProcs("12\n7\n2147483647\n", pids));
  EXPECT_EQ(pids, (std::vector<int>{12, 7, 2147483647}));
  // An empty list is no error: a cgroup without processes of its own reads this way. It also has
  // to clear the ids of the call before.
  ASSERT_FALSE(parseCgroupProcs("", pids));
  EXPECT_TRUE(pids.empty());
  for (const char* bad : {"12\nx\n", "0\n", "-3\n", "2147483648\n", "12a\n"}) {
    pids = {1};
    const utils::Error err = parseCgroupProcs(bad, pids);
    ASSERT_TRUE(err) << bad;
    // One bad line voids the whole list: for "12\nx\n" not even the 12 is kept, nor the 1 put in
    // beforehand.
    EXPECT_TRUE(pids.empty());
  }
}

// A container's cgroup directory and a /proc tree, both files in a temp
// directory: `procs` maps a place below the cgroup directory ("" or
// "init.scope/") to its cgroup.procs, `nspid` a process id to its NSpid
// line (a process without one has no /proc directory: it exited).
struct Layout {
  const char* what;
  std::map<std::string, std::string> procs;
  std::map<int, std::string> nspid;
  InitOutcome outcome;
  int pid;          // when found
  std::string why;  // else, after the cgroup's path
};

// A process counts as the init when its last NSpid field is 1 and the line has at least two
// fields: "100\t1" passes, "1" alone does not. Places without an init are passed over, even one
// whose list is broken. kGone is expected when the listed processes have all exited or the
// directory has no cgroup.procs of its own; in the latter case the valid init in init.scope must
// not be reported. The other failures are kNotFound.
TEST(InitProcessTest, FindsTheInitWhereverLxcOrSystemdPutIt) {
  const Layout cases[] = {
      {"the init alone in the directory",
       {{"", "100\n"}},
       {{100, "100\t1"}},
       InitOutcome::kFound,
       100,
       ""},
      {"the first process listed is not the init",
       {{"", "200\n100\n"}},
       {{200, "200\t7"}, {100, "100\t1"}},
       InitOutcome::kFound,
       100,
       ""},
      {"an empty directory, the init in init.scope (systemd inside)",
       {{"", ""}, {"init.scope/", "300\n"}, {"system.slice/", "301\n"}},
       {{300, "300\t1"}, {301, "301\t40"}},
       InitOutcome::kFound,
       300,
       ""},
      {"Proxmox: the container's processes in its inner ns",
       {{"", ""}, {"ns/", "400\n401\n"}},
       {{400, "400\t5"}, {401, "401\t1"}},
       InitOutcome::kFound,
       401,
       ""},
      {"Proxmox with systemd inside: ns/init.scope",
       {{"", ""}, {"ns/", ""}, {"ns/init.scope/", "500\n"}},
       {{500, "500\t1"}},
       InitOutcome::kFound,
       500,
       ""},
      {"a process of the directory that is no init, the init in init.scope",
       {{"", "600\n"}, {"init.scope/", "601\n"}},
       {{600, "600\t3"}, {601, "601\t1"}},
       InitOutcome::kFound,
       601,
       ""},
      {"a process that exited is passed over",
       {{"", "700\n701\n"}},
       {{701, "701\t1"}},
       InitOutcome::kFound,
       701,
       ""},
      {"a process in /proc's own namespace is no container's init, even as 1",
       {{"", "1\n"}},
       {{1, "1"}},
       InitOutcome::kNotFound,
       0,
       "none of the 1 processes asked in CG is PID 1 of its own PID namespace"},
      {"no init among the processes",
       {{"", "800\n"}, {"init.scope/", "801\n"}},
       {{800, "800\t2"}, {801, "801\t3"}},
       InitOutcome::kNotFound,
       0,
       "none of the 2 processes asked in CG is PID 1 of its own PID namespace"},
      {"no process anywhere",
       {{"", ""}, {"init.scope/", ""}},
       {},
       InitOutcome::kNotFound,
       0,
       "no process in cgroup.procs of CG or of its init.scope, ns and ns/init.scope"},
      {"a kernel without NSpid",
       {{"", "900\n"}},
       {{900, ""}},
       InitOutcome::kNotFound,
       0,
       "none of the 1 processes asked in CG is PID 1 of its own PID namespace "
       "(PROC/900/status: no NSpid line)"},
      {"a broken cgroup.procs, the init in init.scope",
       {{"", "x\n"}, {"init.scope/", "950\n"}},
       {{950, "950\t1"}},
       InitOutcome::kFound,
       950,
       ""},
      {"every listed process exited: the container stopped",
       {{"", "1000\n1001\n"}},
       {},
       InitOutcome::kGone,
       0,
       "its processes exited while they were read"},
      {"the cgroup was removed",
       {{"init.scope/", "1100\n"}},
       {{1100, "1100\t1"}},
       InitOutcome::kGone,
       0,
       "its cgroup CG was removed"},
  };
  for (const Layout& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const auto cgroup = tmp.path() / "cg" / "lxc.payload.web";
    const auto proc = tmp.path() / "proc";
    std::filesystem::create_directories(cgroup);
    // Some layouts have no process and so write nothing below proc, yet opening it must succeed.
    std::filesystem::create_directories(proc);
    // A place is empty or ends in a slash, so the file name can simply be appended. An empty text
    // still creates the file, which differs from a place left out of the map: there, no file
    // exists.
    for (const auto& [place, text] : c.procs) writeFile(cgroup / (place + "cgroup.procs"), text);
    for (const auto& [pid, nspid] : c.nspid) {
      // An empty nspid means a live process whose status lacks the NSpid line, unlike a process
      // missing from the map, which has no directory at all.
      writeFile(proc / std::to_string(pid) / "status",
                nspid.empty() ? "Name:\told\nPid:\t9\n" : status(nspid));
    }
    const utils::UniqueFd cgroupFd(::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const utils::UniqueFd procFd(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(cgroupFd.valid() && procFd.valid());
    const std::string cgroupPath = cgroup.string(), procPath = proc.string();
    std::string buffer;
    const InitProcess got =
        FindInit(InitSearch{cgroupFd.get(), cgroupPath, procFd.get(), procPath}, buffer);
    EXPECT_EQ(static_cast<int>(got.outcome), static_cast<int>(c.outcome)) << got.why;
    if (c.outcome == InitOutcome::kFound) {
      EXPECT_EQ(got.process.pid, c.pid);
      EXPECT_TRUE(got.process.fd.valid());
      EXPECT_EQ(got.process.path, procPath + "/" + std::to_string(c.pid));
      EXPECT_EQ(got.why, "");
      continue;
    }
    std::string why = c.why;
    // The table cannot know the temporary paths, so its messages say CG and PROC, and these are
    // replaced by the real paths before comparing.
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"CG", cgroupPath}, {"PROC", procPath}}) {
      for (std::size_t at = why.find(from); at != std::string::npos; at = why.find(from, at)) {
        why.replace(at, from.size(), to);
        // Goes on behind the inserted path; if that path held the placeholder's letters itself,
        // searching it again would never end.
        at += to.size();
      }
    }
    EXPECT_EQ(got.why, why);
    // Without an init, no open descriptor may be handed back.
    EXPECT_FALSE(got.process.fd.valid());
  }
}

// Only the first kMaxInitCandidates processes are asked.
TEST(InitProcessTest, AsksABoundedNumberOfProcesses) {
  TempDir tmp;
  const auto cgroup = tmp.path() / "cg";
  const auto proc = tmp.path() / "proc";
  std::string procs;
  // The loop includes the bound itself, so one process more than the limit is listed. That last
  // one is the sole init; finding it would prove that the limit was passed.
  for (std::size_t i = 0; i <= kMaxInitCandidates; ++i) {
    const int pid = 2000 + static_cast<int>(i);
    procs += std::to_string(pid) + "\n";
    const bool last = i == kMaxInitCandidates;
    writeFile(proc / std::to_string(pid) / "status",
              status(std::to_string(pid) + (last ? "\t1" : "\t9")));
  }
  writeFile(cgroup / "cgroup.procs", procs);
  const utils::UniqueFd cgroupFd(::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const utils::UniqueFd procFd(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string cgroupPath = cgroup.string(), procPath = proc.string();
  std::string buffer;
  const InitProcess got =
      FindInit(InitSearch{cgroupFd.get(), cgroupPath, procFd.get(), procPath}, buffer);
  EXPECT_EQ(static_cast<int>(got.outcome), static_cast<int>(InitOutcome::kNotFound));
  // The count in the message is the number of processes asked, not the number listed, which is one
  // higher.
  EXPECT_EQ(got.why, "none of the " + std::to_string(kMaxInitCandidates) + " processes asked in " +
                         cgroupPath + " is PID 1 of its own PID namespace");
}

}  // namespace
}  // namespace corvid::lxc
