// Runs a program inside the sandbox that a systemd service unit describes,
// without systemd: the [Service] directives of the unit file are read and
// reproduced with the kernel's own means (a private mount namespace with
// read-only and hidden paths, the capability bounding set, no_new_privs,
// seccomp filters), then the program is executed in place, so that its
// process id stays the one the caller started.
//
//   corvid_unit_sandbox UNIT_FILE -- PROGRAM [ARGUMENTS...]
//
// A [Service] directive it does not know is refused (exit 2), so a unit that
// gains a directive cannot pass unnoticed as checked. ExecStartPre= lines
// with the "+" prefix run first, outside the sandbox, as systemd runs them.
// SystemCallFilter= groups are expanded by systemd-analyze; where that is not
// installed, the filter is left out and a line on standard error says so.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/capability.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& what, int code = 1) {
  std::fprintf(stderr, "unit_sandbox: %s\n", what.c_str());
  std::exit(code);
}

[[noreturn]] void DieErrno(const std::string& what) { Die(what + ": " + std::strerror(errno)); }

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The [Service] section: each key with its assignments in order (an empty
// assignment resets a list, as systemd reads it).
using Directives = std::map<std::string, std::vector<std::string>>;

Directives ReadService(const std::string& path) {
  std::ifstream in(path);
  if (!in) Die("cannot read " + path);
  Directives out;
  std::string line, section;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    if (section != "[Service]") continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) Die("not a directive: " + line);
    const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (value.empty()) {
      out[key].clear();
    } else {
      out[key].push_back(value);
    }
  }
  return out;
}

bool Yes(const Directives& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end() || it->second.empty()) return false;
  const std::string& v = it->second.back();
  return v == "yes" || v == "true" || v == "on" || v == "1";
}

std::string Last(const Directives& d, const std::string& key) {
  auto it = d.find(key);
  return it == d.end() || it->second.empty() ? "" : it->second.back();
}

// All words of every assignment of a list directive.
std::vector<std::string> List(const Directives& d, const std::string& key) {
  std::vector<std::string> out;
  auto it = d.find(key);
  if (it == d.end()) return out;
  for (const auto& v : it->second) {
    for (auto& w : Words(v)) out.push_back(w);
  }
  return out;
}

// Directives that do not shape the sandbox, and those reproduced below.
const std::set<std::string> kIgnored = {
    "Type",     "ExecStart", "ExecStartPre", "ExecReload",     "ExecStop",       "KillSignal",
    "KillMode", "Restart",   "RestartSec",   "TimeoutStopSec", "TimeoutStartSec"};
const std::set<std::string> kReproduced = {
    "User",
    "Group",
    "CapabilityBoundingSet",
    "AmbientCapabilities",
    "NoNewPrivileges",
    "LimitNOFILE",
    "ProtectSystem",
    "ReadWritePaths",
    "ReadOnlyPaths",
    "InaccessiblePaths",
    "ProtectHome",
    "PrivateTmp",
    "PrivateDevices",
    "ProtectKernelTunables",
    "ProtectKernelModules",
    "ProtectKernelLogs",
    "ProtectControlGroups",
    "ProtectClock",
    "ProtectHostname",
    "RestrictAddressFamilies",
    "RestrictNamespaces",
    "RestrictRealtime",
    "RestrictSUIDSGID",
    "LockPersonality",
    "MemoryDenyWriteExecute",
    "SystemCallArchitectures",
    "SystemCallFilter",
    "SystemCallErrorNumber",
};

void Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
           const char* data = nullptr) {
  if (::mount(source, target.c_str(), type, flags, data) != 0) DieErrno("mount " + target);
}

// Sets or clears MOUNT_ATTR_RDONLY on the mount at `path` (and below it).
void SetReadOnly(const std::string& path, bool readOnly, bool recursive) {
  mount_attr attr{};
  if (readOnly) {
    attr.attr_set = MOUNT_ATTR_RDONLY;
  } else {
    attr.attr_clr = MOUNT_ATTR_RDONLY;
  }
  if (::mount_setattr(AT_FDCWD, path.c_str(), recursive ? AT_RECURSIVE : 0, &attr, sizeof attr) !=
      0) {
    DieErrno("mount_setattr " + path);
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes `path` a mount of its own, so that its flags can change apart from
// the mount that holds it.
void BindSelf(const std::string& path) { Mount(path.c_str(), path, nullptr, MS_BIND | MS_REC); }

// Nodes that nobody may open, as systemd's inaccessible directory and file:
// made on a tmpfs mounted for the moment over /tmp and unmounted once the
// binds that use them are made (a bind keeps its file system alive).
class Inaccessible {
 public:
  Inaccessible() {
    Mount("tmpfs", kStage, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755");
    if (::mkdir((std::string(kStage) + "/dir").c_str(), 0) != 0) DieErrno("mkdir");
    const int fd = ::open((std::string(kStage) + "/file").c_str(), O_CREAT | O_WRONLY, 0);
    if (fd < 0) DieErrno("create");
    ::close(fd);
  }
  ~Inaccessible() { ::umount2(kStage, MNT_DETACH); }
  // Hides `path`, when it exists, behind a read-only empty node of its kind.
  void Hide(const std::string& path) {
    if (!Exists(path)) return;
    const std::string node = std::string(kStage) + (IsDir(path) ? "/dir" : "/file");
    Mount(node.c_str(), path, nullptr, MS_BIND);
    SetReadOnly(path, true, false);
  }

 private:
  static constexpr const char* kStage = "/tmp";
};

// The mount namespace of the service: each directive's paths as systemd
// arranges them, in its order (private mounts first, then read-only, then
// the writable and hidden exceptions).
void ArrangeMounts(const Directives& d) {
  if (::unshare(CLONE_NEWNS) != 0) DieErrno("unshare mount namespace");
  Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);

  std::vector<std::string> hidden = List(d, "InaccessiblePaths");
  const std::string home = Last(d, "ProtectHome");
  std::vector<std::string> readOnly = List(d, "ReadOnlyPaths");
  if (home == "yes" || home == "tmpfs") {
    for (const char* p : {"/home", "/root", "/run/user"}) hidden.push_back(p);
  } else if (home == "read-only") {
    for (const char* p : {"/home", "/root", "/run/user"}) readOnly.push_back(p);
  } else if (!home.empty() && home != "no") {
    Die("ProtectHome=" + home + " is not reproduced", 2);
  }
  if (Yes(d, "ProtectKernelModules")) {
    for (const char* p : {"/lib/modules", "/usr/lib/modules"}) hidden.push_back(p);
  }
  if (Yes(d, "ProtectKernelLogs")) {
    for (const char* p : {"/proc/kmsg", "/dev/kmsg"}) hidden.push_back(p);
  }
  if (Yes(d, "ProtectKernelTunables")) {
    for (const char* p : {"/proc/kallsyms", "/proc/kcore"}) hidden.push_back(p);
  }

  // Hidden nodes are bound from the staging tmpfs before /tmp is replaced.
  {
    Inaccessible nodes;
    std::vector<std::string> late;  // below /dev or /tmp: after those are made
    for (const auto& p : hidden) {
      if (p.rfind("/dev/", 0) == 0 || p.rfind("/tmp", 0) == 0) {
        late.push_back(p);
      } else {
        nodes.Hide(p);
      }
    }
    if (Yes(d, "PrivateDevices")) {
      // A /dev of the few pseudo-devices a service gets, made as systemd makes
      // them; /dev/kmsg and the disks are not among them.
      Mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755");
      const mode_t old = ::umask(0);
      const std::vector<std::pair<const char*, dev_t>> nodesOfDev = {
          {"/dev/null", makedev(1, 3)},    {"/dev/zero", makedev(1, 5)},
          {"/dev/full", makedev(1, 7)},    {"/dev/random", makedev(1, 8)},
          {"/dev/urandom", makedev(1, 9)}, {"/dev/tty", makedev(5, 0)}};
      for (const auto& [path, dev] : nodesOfDev) {
        if (::mknod(path, S_IFCHR | 0666, dev) != 0) DieErrno(std::string("mknod ") + path);
      }
      for (const char* dir : {"/dev/pts", "/dev/shm", "/dev/mqueue"}) ::mkdir(dir, 0755);
      Mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
      ::umask(old);
      for (const auto& [link, target] :
           std::vector<std::pair<const char*, const char*>>{{"/dev/fd", "/proc/self/fd"},
                                                            {"/dev/stdin", "/proc/self/fd/0"},
                                                            {"/dev/stdout", "/proc/self/fd/1"},
                                                            {"/dev/stderr", "/proc/self/fd/2"}}) {
        if (::symlink(target, link) != 0) DieErrno(std::string("symlink ") + link);
      }
    }
    for (const auto& p : late) nodes.Hide(p);
  }
  if (Yes(d, "PrivateTmp")) {
    for (const char* p : {"/tmp", "/var/tmp"}) {
      if (IsDir(p)) Mount("tmpfs", p, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    }
  }

  const std::string system = Last(d, "ProtectSystem");
  if (system == "strict") {
    // Everything read-only but the kernel's own file systems and the
    // service's private ones.
    SetReadOnly("/", true, true);
    for (const char* p : {"/proc", "/sys", "/dev"}) SetReadOnly(p, false, false);
    if (Yes(d, "PrivateDevices")) SetReadOnly("/dev/shm", false, false);
    if (Yes(d, "PrivateTmp")) {
      for (const char* p : {"/tmp", "/var/tmp"}) {
        if (IsDir(p)) SetReadOnly(p, false, false);
      }
    }
  } else if (system == "yes" || system == "full" || system == "true") {
    std::vector<std::string> ro = {"/usr", "/boot", "/efi"};
    if (system == "full") ro.push_back("/etc");
    for (const auto& p : ro) {
      if (IsDir(p)) {
        BindSelf(p);
        SetReadOnly(p, true, true);
      }
    }
  } else if (!system.empty() && system != "no") {
    Die("ProtectSystem=" + system + " is not reproduced", 2);
  }
  for (const auto& p : readOnly) {
    if (!Exists(p)) continue;
    BindSelf(p);
    SetReadOnly(p, true, true);
  }
  if (Yes(d, "ProtectKernelTunables")) {
    for (const char* p : {"/proc/sys", "/proc/sysrq-trigger", "/proc/latency_stats", "/proc/mtrr",
                          "/proc/apm", "/proc/acpi", "/proc/timer_stats", "/proc/asound",
                          "/proc/bus", "/proc/fs", "/proc/irq", "/sys"}) {
      if (!Exists(p)) continue;
      BindSelf(p);
      SetReadOnly(p, true, true);
    }
  }
  if (Yes(d, "ProtectControlGroups") && IsDir("/sys/fs/cgroup")) {
    BindSelf("/sys/fs/cgroup");
    SetReadOnly("/sys/fs/cgroup", true, true);
  }
  // Writable exceptions last; a path prefixed "-" may be missing.
  for (auto p : List(d, "ReadWritePaths")) {
    const bool optional = p[0] == '-';
    if (optional) p = p.substr(1);
    if (!Exists(p)) {
      if (optional) continue;
      Die("ReadWritePaths " + p + " does not exist (systemd refuses to start the service)");
    }
    BindSelf(p);
    SetReadOnly(p, false, true);
  }
}

cap_value_t Capability(const std::string& name) {
  cap_value_t cap;
  if (cap_from_name(name.c_str(), &cap) != 0) Die("unknown capability " + name, 2);
  return cap;
}

// The bounding set: CapabilityBoundingSet= (a list, or "~" and the list left
// out), less what the Protect*/PrivateDevices directives take away.
std::set<cap_value_t> BoundingSet(const Directives& d) {
  // What this process may still hold: a container may have taken some away.
  std::set<cap_value_t> all;
  for (cap_value_t c = 0; c <= CAP_LAST_CAP; ++c) {
    if (CAP_IS_SUPPORTED(c) && cap_get_bound(c) == 1) all.insert(c);
  }
  std::set<cap_value_t> set = all;
  auto it = d.find("CapabilityBoundingSet");
  if (it != d.end()) {
    for (const auto& assignment : it->second) {
      std::string v = assignment;
      const bool invert = !v.empty() && v[0] == '~';
      if (invert) v = v.substr(1);
      std::set<cap_value_t> listed;
      for (const auto& w : Words(v)) listed.insert(Capability(w));
      if (invert) {
        for (auto c : listed) set.erase(c);
      } else {
        set.clear();
        for (auto c : listed) {
          if (all.count(c) != 0) set.insert(c);
        }
      }
    }
  }
  const std::vector<std::pair<const char*, std::vector<cap_value_t>>> implied = {
      {"PrivateDevices", {CAP_MKNOD, CAP_SYS_RAWIO}},
      {"ProtectKernelModules", {CAP_SYS_MODULE}},
      {"ProtectKernelLogs", {CAP_SYSLOG}},
      {"ProtectClock", {CAP_SYS_TIME, CAP_WAKE_ALARM}},
  };
  for (const auto& [key, caps] : implied) {
    if (!Yes(d, key)) continue;
    for (auto c : caps) set.erase(c);
  }
  return set;
}

// Drops the capabilities outside `bounding`, changes to User=/Group= and
// keeps AmbientCapabilities= across that change, as systemd does.
void ApplyIdentity(const Directives& d, const std::set<cap_value_t>& bounding) {
  for (cap_value_t c = 0; c <= CAP_LAST_CAP; ++c) {
    if (!CAP_IS_SUPPORTED(c) || bounding.count(c) != 0) continue;
    if (cap_drop_bound(c) != 0) DieErrno("cap_drop_bound");
  }
  std::set<cap_value_t> ambient;
  for (const auto& w : List(d, "AmbientCapabilities")) ambient.insert(Capability(w));

  const std::string user = Last(d, "User");
  uid_t uid = 0;
  gid_t gid = 0;
  if (!user.empty()) {
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr) Die("no user " + user + " on this machine");
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  const std::string group = Last(d, "Group");
  if (!group.empty()) {
    const struct group* gr = ::getgrnam(group.c_str());
    if (gr == nullptr) Die("no group " + group + " on this machine");
    gid = gr->gr_gid;
  }

  // The sets the service starts with: root keeps the bounding set; any other
  // user only the ambient capabilities.
  std::set<cap_value_t> kept = bounding;
  if (uid != 0) {
    kept.clear();
    for (auto c : ambient) {
      if (bounding.count(c) != 0) kept.insert(c);
    }
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0) DieErrno("PR_SET_KEEPCAPS");
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      DieErrno("change to user " + user);
    }
  } else if (gid != 0 && ::setresgid(gid, gid, gid) != 0) {
    DieErrno("change to group " + group);
  }
  cap_t caps = cap_init();
  std::vector<cap_value_t> list(kept.begin(), kept.end());
  if (!list.empty()) {
    cap_set_flag(caps, CAP_PERMITTED, static_cast<int>(list.size()), list.data(), CAP_SET);
    cap_set_flag(caps, CAP_EFFECTIVE, static_cast<int>(list.size()), list.data(), CAP_SET);
  }
  std::vector<cap_value_t> inheritable;
  for (auto c : ambient) {
    if (kept.count(c) != 0) inheritable.push_back(c);
  }
  if (!inheritable.empty()) {
    cap_set_flag(caps, CAP_INHERITABLE, static_cast<int>(inheritable.size()), inheritable.data(),
                 CAP_SET);
  }
  if (cap_set_proc(caps) != 0) DieErrno("cap_set_proc");
  cap_free(caps);
  for (auto c : inheritable) {
    if (cap_set_ambient(c, CAP_SET) != 0) DieErrno("cap_set_ambient");
  }
}

int ErrnoNumber(const std::string& name) {
  static const std::map<std::string, int> kNames = {
      {"EPERM", EPERM}, {"EACCES", EACCES}, {"ENOSYS", ENOSYS}, {"EINVAL", EINVAL}};
  auto it = kNames.find(name);
  if (it == kNames.end()) Die("SystemCallErrorNumber=" + name + " is not reproduced", 2);
  return it->second;
}

// The system calls of `group` ("@system-service") as systemd-analyze lists
// them, nested groups expanded; false when systemd-analyze cannot say.
bool ExpandGroup(const std::string& group, std::set<std::string>& calls,
                 std::set<std::string>& seen) {
  if (!seen.insert(group).second) return true;
  const std::string command = "systemd-analyze syscall-filter '" + group + "' 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return false;
  char buf[256];
  std::vector<std::string> nested;
  bool any = false;
  bool first = true;
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string line = Trim(std::string(buf, std::strcspn(buf, "\n")));
    if (first) {  // the group's own name
      first = false;
      continue;
    }
    if (line.empty()) break;  // the next group, when several are printed
    if (line[0] == '#') continue;
    any = true;
    if (line[0] == '@') {
      nested.push_back(line);
    } else {
      calls.insert(line);
    }
  }
  const int status = ::pclose(p);
  if (status != 0 || !any) return false;
  for (const auto& g : nested) {
    if (!ExpandGroup(g, calls, seen)) return false;
  }
  return true;
}

class Filter {
 public:
  explicit Filter(uint32_t defaultAction) : ctx_(seccomp_init(defaultAction)) {
    if (ctx_ == nullptr) Die("seccomp_init");
    // The kernel's own error, not libseccomp's ECANCELED, when a load fails.
    seccomp_attr_set(ctx_, SCMP_FLTATR_API_SYSRAWRC, 1);
  }
  ~Filter() { seccomp_release(ctx_); }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // A rule for `call`; a call this architecture does not have is skipped.
  void Rule(uint32_t action, const char* call, std::vector<scmp_arg_cmp> args = {}) {
    const int nr = seccomp_syscall_resolve_name(call);
    if (nr == __NR_SCMP_ERROR) return;
    const int rc = seccomp_rule_add_array(ctx_, action, nr, static_cast<unsigned>(args.size()),
                                          args.empty() ? nullptr : args.data());
    // A pseudo call of another architecture, or a rule equal to the default.
    if (rc != 0 && rc != -EOPNOTSUPP && rc != -EACCES) {
      Die(std::string("seccomp rule for ") + call + ": " + std::strerror(-rc));
    }
  }
  void Load() {
    const int rc = seccomp_load(ctx_);
    if (rc != 0) Die(std::string("seccomp_load: ") + std::strerror(-rc));
  }

 private:
  scmp_filter_ctx ctx_;
};

uint64_t NamespaceFlag(const std::string& name) {
  static const std::map<std::string, uint64_t> kFlags = {
      {"cgroup", CLONE_NEWCGROUP}, {"ipc", CLONE_NEWIPC}, {"net", CLONE_NEWNET},
      {"mnt", CLONE_NEWNS},        {"pid", CLONE_NEWPID}, {"user", CLONE_NEWUSER},
      {"uts", CLONE_NEWUTS}};
  auto it = kFlags.find(name);
  if (it == kFlags.end()) Die("unknown namespace type " + name, 2);
  return it->second;
}

int AddressFamily(const std::string& name) {
  static const std::map<std::string, int> kFamilies = {{"AF_UNIX", AF_UNIX},
                                                       {"AF_INET", AF_INET},
                                                       {"AF_INET6", AF_INET6},
                                                       {"AF_NETLINK", AF_NETLINK},
                                                       {"AF_PACKET", AF_PACKET}};
  auto it = kFamilies.find(name);
  if (it == kFamilies.end()) Die("address family " + name + " is not reproduced", 2);
  return it->second;
}

// The seccomp filters of the unit. Each is a filter of its own: the kernel
// runs all, and the strictest answer wins.
void ApplySeccomp(const Directives& d) {
  const std::string errName = Last(d, "SystemCallErrorNumber");
  const int err = errName.empty() ? EPERM : ErrnoNumber(errName);
  const std::string arch = Last(d, "SystemCallArchitectures");
  if (!arch.empty() && arch != "native")
    Die("SystemCallArchitectures=" + arch + " is not reproduced", 2);

  Filter f(SCMP_ACT_ALLOW);
  const uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
  // RestrictNamespaces=: yes forbids every type, a list allows those named.
  const std::string ns = Last(d, "RestrictNamespaces");
  uint64_t forbidden = 0;
  if (ns == "yes" || ns == "true") {
    forbidden = CLONE_NEWCGROUP | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID |
                CLONE_NEWUSER | CLONE_NEWUTS;
  } else if (!ns.empty() && ns != "no" && ns != "false") {
    bool invert = ns[0] == '~';
    uint64_t named = 0;
    for (const auto& w : Words(invert ? ns.substr(1) : ns)) named |= NamespaceFlag(w);
    const uint64_t all = CLONE_NEWCGROUP | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWNS |
                         CLONE_NEWPID | CLONE_NEWUSER | CLONE_NEWUTS;
    forbidden = invert ? named : all & ~named;
  }
  if (forbidden != 0) {
    for (uint64_t flag = 1; flag != 0; flag <<= 1) {
      if ((forbidden & flag) == 0) continue;
      f.Rule(eperm, "unshare", {SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)});
      f.Rule(eperm, "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)});
      f.Rule(eperm, "setns", {SCMP_A1(SCMP_CMP_MASKED_EQ, flag, flag)});
    }
    // setns with type 0 may enter any namespace.
    f.Rule(eperm, "setns", {SCMP_A1(SCMP_CMP_EQ, 0)});
    // clone3 passes its flags in memory a filter cannot read: systemd
    // answers ENOSYS, so that the C library falls back to clone.
    f.Rule(SCMP_ACT_ERRNO(ENOSYS), "clone3");
  }
  // RestrictAddressFamilies=: socket() of any other family fails.
  const std::vector<std::string> families = List(d, "RestrictAddressFamilies");
  if (!families.empty()) {
    if (families[0][0] == '~') Die("a RestrictAddressFamilies= deny list is not reproduced", 2);
    std::set<int> allowed;
    for (const auto& w : families) allowed.insert(AddressFamily(w));
    for (int af = 0; af < AF_MAX; ++af) {
      if (allowed.count(af) == 0) {
        f.Rule(SCMP_ACT_ERRNO(EAFNOSUPPORT), "socket",
               {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(af))});
      }
    }
    f.Rule(SCMP_ACT_ERRNO(EAFNOSUPPORT), "socket", {SCMP_A0(SCMP_CMP_GE, AF_MAX)});
  }
  if (Yes(d, "RestrictRealtime")) {
    for (uint64_t policy : {SCHED_FIFO, SCHED_RR, 6 /* SCHED_DEADLINE */}) {
      f.Rule(eperm, "sched_setscheduler",
             {SCMP_A1(SCMP_CMP_MASKED_EQ, ~static_cast<uint64_t>(SCHED_RESET_ON_FORK) & 0xffffffff,
                      policy)});
    }
  }
  if (Yes(d, "RestrictSUIDSGID")) {
    for (uint64_t bit : {S_ISUID, S_ISGID}) {
      f.Rule(eperm, "chmod", {SCMP_A1(SCMP_CMP_MASKED_EQ, bit, bit)});
      f.Rule(eperm, "fchmod", {SCMP_A1(SCMP_CMP_MASKED_EQ, bit, bit)});
      f.Rule(eperm, "fchmodat", {SCMP_A2(SCMP_CMP_MASKED_EQ, bit, bit)});
      f.Rule(eperm, "mkdir", {SCMP_A1(SCMP_CMP_MASKED_EQ, bit, bit)});
      f.Rule(eperm, "mkdirat", {SCMP_A2(SCMP_CMP_MASKED_EQ, bit, bit)});
      f.Rule(eperm, "creat", {SCMP_A1(SCMP_CMP_MASKED_EQ, bit, bit)});
      f.Rule(
          eperm, "open",
          {SCMP_A1(SCMP_CMP_MASKED_EQ, O_CREAT, O_CREAT), SCMP_A2(SCMP_CMP_MASKED_EQ, bit, bit)});
      f.Rule(
          eperm, "openat",
          {SCMP_A2(SCMP_CMP_MASKED_EQ, O_CREAT, O_CREAT), SCMP_A3(SCMP_CMP_MASKED_EQ, bit, bit)});
    }
  }
  if (Yes(d, "LockPersonality")) {
    const int current = ::personality(0xffffffff);
    f.Rule(eperm, "personality", {SCMP_A0(SCMP_CMP_NE, static_cast<uint64_t>(current))});
  }
  if (Yes(d, "MemoryDenyWriteExecute")) {
    const uint64_t wx = PROT_WRITE | PROT_EXEC;
    f.Rule(eperm, "mmap", {SCMP_A2(SCMP_CMP_MASKED_EQ, wx, wx)});
    f.Rule(eperm, "mprotect", {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC)});
    f.Rule(eperm, "pkey_mprotect", {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC)});
    f.Rule(eperm, "shmat", {SCMP_A2(SCMP_CMP_MASKED_EQ, SHM_EXEC, SHM_EXEC)});
  }
  if (Yes(d, "ProtectHostname")) {
    for (const char* c : {"sethostname", "setdomainname"}) f.Rule(eperm, c);
  }
  if (Yes(d, "ProtectClock")) {
    for (const char* c : {"adjtimex", "clock_adjtime", "clock_settime", "settimeofday", "stime"}) {
      f.Rule(eperm, c);
    }
  }
  if (Yes(d, "ProtectKernelModules")) {
    for (const char* c : {"init_module", "finit_module", "delete_module"}) f.Rule(eperm, c);
  }
  if (Yes(d, "ProtectKernelLogs")) f.Rule(eperm, "syslog");
  if (Yes(d, "PrivateDevices")) {
    for (const char* c :
         {"ioperm", "iopl", "pciconfig_iobase", "pciconfig_read", "pciconfig_write"}) {
      f.Rule(eperm, c);
    }
  }
  f.Load();

  // The allow list (or deny list with "~"), loaded last: it may refuse the
  // seccomp call itself. libseccomp's filters take the native architecture
  // only, as "native" asks.
  auto sysFilter = d.find("SystemCallFilter");
  if (sysFilter != d.end() && !sysFilter->second.empty()) {
    std::string v = sysFilter->second.front();
    if (sysFilter->second.size() > 1) Die("several SystemCallFilter= lines are not reproduced", 2);
    const bool deny = v[0] == '~';
    if (deny) v = v.substr(1);
    std::set<std::string> calls, seen;
    bool known = true;
    for (const auto& w : Words(v)) {
      if (w[0] == '@') {
        known = known && ExpandGroup(w, calls, seen);
      } else {
        calls.insert(w);
      }
    }
    if (!known) {
      std::fprintf(stderr,
                   "unit_sandbox: SystemCallFilter= left out: systemd-analyze cannot expand it\n");
    } else if (deny) {
      Filter f(SCMP_ACT_ALLOW);
      for (const auto& c : calls) f.Rule(SCMP_ACT_ERRNO(err), c.c_str());
      f.Load();
    } else {
      // Besides the list systemd always lets through what ends the process.
      for (const char* c : {"exit", "exit_group", "rt_sigreturn", "execve"}) calls.insert(c);
      Filter f(SCMP_ACT_ERRNO(err));
      for (const auto& c : calls) f.Rule(SCMP_ACT_ALLOW, c.c_str());
      f.Load();
    }
  }
}

// ExecStartPre= lines with "+" run before the sandbox, with full privileges.
void RunStartPre(const Directives& d) {
  auto it = d.find("ExecStartPre");
  if (it == d.end()) return;
  for (const auto& line : it->second) {
    if (line.empty() || line[0] != '+') Die("ExecStartPre=" + line + " is not reproduced", 2);
    std::vector<std::string> words = Words(line.substr(1));
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      Die("ExecStartPre=" + line + " failed");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    Die("usage: corvid_unit_sandbox UNIT_FILE -- PROGRAM [ARGUMENTS...]", 2);
  }
  const Directives d = ReadService(argv[1]);
  for (const auto& [key, values] : d) {
    if (kIgnored.count(key) == 0 && kReproduced.count(key) == 0) {
      Die("directive " + key + "= is not reproduced: teach the stand-in", 2);
    }
  }
  RunStartPre(d);

  const std::string files = Last(d, "LimitNOFILE");
  if (!files.empty()) {
    const rlimit lim{std::stoul(files), std::stoul(files)};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) DieErrno("setrlimit");
  }
  ArrangeMounts(d);
  if (Yes(d, "ProtectHostname") && ::unshare(CLONE_NEWUTS) != 0) DieErrno("unshare uts");
  const std::set<cap_value_t> bounding = BoundingSet(d);
  ApplyIdentity(d, bounding);
  if (Yes(d, "NoNewPrivileges") && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    DieErrno("PR_SET_NO_NEW_PRIVS");
  }
  // Without no_new_privs only a process with CAP_SYS_ADMIN may load filters;
  // systemd implies NoNewPrivileges= for a service that filters without it.
  cap_t now = cap_get_proc();
  cap_flag_value_t admin = CAP_CLEAR;
  cap_get_flag(now, CAP_SYS_ADMIN, CAP_EFFECTIVE, &admin);
  cap_free(now);
  if (!Yes(d, "NoNewPrivileges") && admin != CAP_SET &&
      ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    DieErrno("PR_SET_NO_NEW_PRIVS");
  }
  ApplySeccomp(d);
  ::execvp(argv[3], argv + 3);
  DieErrno(std::string("exec ") + argv[3]);
}
