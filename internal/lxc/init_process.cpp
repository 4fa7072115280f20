/*
 * Finds a container's init by reading process ids from the cgroup.procs files at the known places
 * of its cgroup and checking the NSpid line of each process's status. The first process that is
 * PID 1 of a nested PID namespace ends the search, and its open directory is handed back. Failures
 * along the way do not stop the search; they are tallied in Seen, which decides between the
 * outcomes kGone and kNotFound and supplies the reason.
 */
#include "internal/lxc/init_process.h"

#include <charconv>

#include "internal/lxc/statline.h"

namespace corvid::lxc {
namespace {

// The whole field must be a positive number that fits an int: "12x" fails because parsing stops
// before the end, and "0" fails the last test.
bool parsePid(std::string_view text, int& pid) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return ec == std::errc() && end == text.data() + text.size() && pid > 0;
}

// What one search saw, for the outcome and its reason.
struct Seen {
  std::size_t listed = 0;  // process ids read from cgroup.procs
  std::size_t exited = 0;  // of them, gone before their status was read
  std::size_t asked = 0;   // whose status was read
  std::string problem;     // the last read or parse failure, if any
};

// Whether `pid` is a namespace's init; its directory goes to `out`.
bool isInit(const InitSearch& where, int pid, std::string& buffer, ProcessDir& out, Seen& seen) {
  if (auto err = OpenProcessDir(where.procRoot, where.procIsKernel, where.procRootPath, pid, out)) {
    if (err.Is(utils::ErrorCode::kNotFound)) {
      ++seen.exited;
    } else {
      seen.problem = err.Message();
    }
    return false;
  }
  std::size_t size = 0;
  std::string full;
  if (auto err = ReadMadeFile(out.fd.get(), out.kernel, out.path, "status", MadeAtOpen::kRecord,
                              buffer, size, full)) {
    if (err.Is(utils::ErrorCode::kNotFound)) {
      ++seen.exited;
    } else {
      seen.problem = err.Message();
    }
    return false;
  }
  ++seen.asked;
  int last = 0, depth = 0;
  if (auto err = parseNSpid(std::string_view(buffer.data(), size), last, depth)) {
    seen.problem = full + ": " + err.Message();
    return false;
  }
  // NSpid lists the process's id in each nested namespace, outermost first. "4321 1" gives depth 2
  // and last 1, an init; a lone "1" has depth 1 and is the init of the namespace procfs shows, not
  // of a container.
  return depth >= 2 && last == 1;
}

}  // namespace

utils::Error parseCgroupProcs(std::string_view text, std::vector<int>& out) {
  out.clear();
  std::size_t pos = 0;
  for (;;) {
    const std::string_view field = statline::nextField(text, pos);
    if (field.empty()) return {};
    int pid = 0;
    if (!parsePid(field, pid)) {
      // Drops the ids already parsed, so a caller never acts on half a list.
      out.clear();
      return utils::Error("invalid cgroup.procs entry \"" + std::string(field) + "\"");
    }
    out.push_back(pid);
  }
}

utils::Error parseNSpid(std::string_view status, int& last, int& depth) {
  last = depth = 0;
  constexpr std::string_view kKey = "NSpid:";
  std::size_t pos = 0;
  while (pos < status.size()) {
    const std::string_view line = statline::nextLine(status, pos);
    // substr clamps to the line's length, so a line shorter than the key just fails to match.
    if (line.substr(0, kKey.size()) != kKey) continue;
    const std::string_view ids = line.substr(kKey.size());
    std::size_t fieldPos = 0;
    for (std::string_view id = statline::nextField(ids, fieldPos); !id.empty();
         id = statline::nextField(ids, fieldPos)) {
      if (!parsePid(id, last)) {
        last = depth = 0;
        return utils::Error("invalid NSpid line");
      }
      ++depth;
    }
    if (depth == 0) return utils::Error("invalid NSpid line");
    return {};
  }
  return utils::Error("no NSpid line");
}

InitProcess FindInit(const InitSearch& where, std::string& buffer) {
  InitProcess found;
  Seen seen;
  std::vector<int> pids;
  std::string file, full;
  for (const std::string_view place : kInitPlaces) {
    file.assign(place).append("cgroup.procs");
    std::size_t size = 0;
    if (auto err = ReadMadeFile(where.cgroupDir, where.cgroupIsKernel, where.cgroupPath,
                                file.c_str(), MadeAtOpen::kListing, buffer, size, full)) {
      if (!err.Is(utils::ErrorCode::kNotFound)) {
        seen.problem = err.Message();
      } else if (place.empty()) {
        found.outcome = InitOutcome::kGone;
        found.why = "its cgroup " + where.cgroupPath + " was removed";
        return found;
      }
      continue;
    }
    if (auto err = parseCgroupProcs(std::string_view(buffer.data(), size), pids)) {
      seen.problem = full + ": " + err.Message();
      continue;
    }
    for (const int pid : pids) {
      // The count runs across all places, so the cap bounds the whole search, not one file.
      if (seen.listed == kMaxInitCandidates) break;
      ++seen.listed;
      // This overwrites the buffer that held the listing, which is fine because the ids were
      // already copied into pids.
      if (isInit(where, pid, buffer, found.process, seen)) {
        found.outcome = InitOutcome::kFound;
        return found;
      }
    }
  }
  // A rejected candidate may have left its open directory here; clear it so that no wrong process
  // is returned.
  found.process = ProcessDir{};
  // Requires every listed process to have exited: with 3 listed and 2 exited, the outcome is
  // kNotFound instead.
  if (seen.listed > 0 && seen.exited == seen.listed) {
    found.outcome = InitOutcome::kGone;
    found.why = "its processes exited while they were read";
    return found;
  }
  found.outcome = InitOutcome::kNotFound;
  if (seen.listed == 0) {
    found.why = "no process in cgroup.procs of " + where.cgroupPath +
                " or of its init.scope, ns and ns/init.scope";
  } else {
    found.why = "none of the " + std::to_string(seen.asked) + " processes asked in " +
                where.cgroupPath + " is PID 1 of its own PID namespace";
  }
  if (!seen.problem.empty()) found.why += " (" + seen.problem + ")";
  return found;
}

}  // namespace corvid::lxc
