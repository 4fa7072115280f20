/*
 * Takes a container from its name to its cgroup directory in three text-only steps: process ids
 * out of a listing, the cgroup v2 path out of a process's cgroup file, then that path cut back to
 * the container's own directory. The functions here open no file and don't call one another; the
 * caller supplies each text and carries one result to the next. Each clears its output before
 * parsing, so nothing from an earlier call survives a failure. Success is the empty Error.
 */
#include "internal/lxc/placement.h"

#include <charconv>
#include <vector>

namespace corvid::lxc {
namespace {

constexpr std::string_view kMonitorPrefix = "lxc.monitor.";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The white-space separated fields of one row.
std::vector<std::string_view> fields(std::string_view row) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < row.size()) {
    while (i < row.size() && isSpace(row[i])) ++i;
    const std::size_t start = i;
    while (i < row.size() && !isSpace(row[i])) ++i;
    // Trailing blanks leave `start` at the end of the row, so this test keeps an empty last field
    // out.
    if (i > start) out.push_back(row.substr(start, i - start));
  }
  return out;
}

// True for "lxc.payload.<name>" and "lxc.payload.<name>-N", N decimal digits.
bool isPayloadOf(std::string_view component, std::string_view name) {
  if (!component.starts_with(kPayloadPrefix)) return false;
  component.remove_prefix(kPayloadPrefix.size());
  if (!component.starts_with(name)) return false;
  component.remove_prefix(name.size());
  // For name "web", "web" leaves nothing and matches, "web-2" leaves "-2" and matches, while
  // "web2" and "web-" are refused below.
  if (component.empty()) return true;
  if (component.front() != '-' || component.size() < 2) return false;
  return component.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

}  // namespace

utils::Error ParseInitPids(std::string_view output, std::unordered_map<std::string, int>& pids) {
  pids.clear();
  bool header = false;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view row = output.substr(0, end);
    // The last row may lack a line feed; npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    const std::vector<std::string_view> f = fields(row);
    if (f.empty()) continue;
    if (!header) {
      if (f.size() < 2 || f[0] != "NAME" || f[1] != "PID") {
        return utils::Error("no NAME PID header in the output of lxc-ls -f");
      }
      header = true;
      continue;
    }
    if (f.size() < 2) continue;
    int pid = 0;
    const auto [ptr, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), pid);
    // from_chars stops at the first character that is no digit, so "12x" yields 12 without an
    // error; only the end pointer reveals the rest. "-" and a number too large for int set `ec`.
    if (ec != std::errc() || ptr != f[1].data() + f[1].size() || pid <= 0) continue;
    // emplace keeps the first row when a name occurs twice.
    pids.emplace(std::string(f[0]), pid);
  }
  // lxc-ls -f prints nothing at all, not even its header, when no container
  // runs: the containers asked for stopped since the listing.
  return {};
}

utils::Error UnifiedCgroupPath(std::string_view procCgroup, std::string& path) {
  path.clear();
  while (!procCgroup.empty()) {
    const std::size_t end = procCgroup.find('\n');
    const std::string_view line = procCgroup.substr(0, end);
    procCgroup.remove_prefix(end == std::string_view::npos ? procCgroup.size() : end + 1);
    if (line.starts_with("0::")) {
      // Only the "0::" goes; the leading slash stays, which CutPayloadPath requires.
      path.assign(line.substr(3));
      return {};
    }
  }
  return utils::Error("no cgroup v2 line (0::) in the init's cgroup file");
}

utils::Error CutPayloadPath(std::string_view initPath, std::string_view name, std::string& dir) {
  dir.clear();
  std::vector<std::string_view> parts;
  std::string_view rest = initPath;
  if (!rest.starts_with('/')) {
    return utils::Error("init cgroup " + std::string(initPath) + " is not absolute");
  }
  rest.remove_prefix(1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('/');
    const std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Checked for every component before any cut, so a bad one below the container's directory
    // also refuses the path. A single trailing slash passes, since the loop ends once `rest` is
    // empty.
    if (part.empty() || part == "." || part == "..") {
      return utils::Error("init cgroup " + std::string(initPath) + " does not stay below the root");
    }
    if (part.starts_with(kMonitorPrefix)) {
      return utils::Error("init cgroup " + std::string(initPath) + " is a monitor's cgroup");
    }
    parts.push_back(part);
  }
  // The payload's own directory when LXC named it, else the directory named
  // after the container, else the init's cgroup less what LXC and systemd
  // put below the container's directory.
  std::size_t keep = 0;
  // `keep` counts the leading components to retain, and 0 means no match yet.
  // "/corvid-test/lxc.payload.web/init.scope" matches at index 1, so `keep` is 2 and the last
  // component is dropped.
  for (std::size_t i = 0; i < parts.size() && keep == 0; ++i) {
    if (isPayloadOf(parts[i], name)) keep = i + 1;
  }
  for (std::size_t i = 0; i < parts.size() && keep == 0; ++i) {
    if (parts[i] == name) keep = i + 1;
  }
  if (keep == 0) {
    // A payload of another name is another container's (or a nested one's).
    for (std::string_view part : parts) {
      if (part.starts_with(kPayloadPrefix)) {
        return utils::Error("init cgroup " + std::string(initPath) +
                            " is another container's payload");
      }
    }
    keep = parts.size();
    // The order matters: "/a/ns/init.scope" goes from 3 components to 2, then to 1. Testing "ns"
    // first would leave it in place.
    if (keep > 0 && parts[keep - 1] == "init.scope") --keep;
    if (keep > 0 && parts[keep - 1] == "ns") --keep;
  }
  // Reached for "/" and also for "/init.scope", where the trimming left nothing.
  if (keep == 0) return utils::Error("init cgroup " + std::string(initPath) + " is the root");
  for (std::size_t i = 0; i < keep; ++i) {
    if (i > 0) dir += '/';
    dir.append(parts[i]);
  }
  return {};
}

}  // namespace corvid::lxc
