/*
 * Remembers, per container name, two independent facts: where its cgroup was placed and which
 * process is its init. Either half may be set, replaced or forgotten alone, and an entry goes once
 * both are gone. The public methods that touch the map take the lock for that one step and hand
 * out copies, so no reference into the map escapes. InitLives then compares a remembered start
 * time with the one /proc shows now, which tells a reused process id from the same process.
 */
#include "internal/lxc/process_memory.h"

#include <unordered_set>

#include "internal/lxc/process_dir.h"
#include "internal/lxc/start_time.h"

namespace corvid::lxc {

bool ProcessMemory::PlacementOf(std::string_view name, Placement& out) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.placed) return false;
  out = it->second.placement;
  return true;
}

bool ProcessMemory::InitOf(std::string_view name, Process& out) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.hasInit) return false;
  out = it->second.init;
  return true;
}

void ProcessMemory::RememberPlacement(std::string_view name, Placement placement) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry as it is, so an init remembered earlier survives a new
  // placement.
  Entry& e = entries_.try_emplace(std::string(name)).first->second;
  e.placed = true;
  e.placement = std::move(placement);
}

void ProcessMemory::RememberInit(std::string_view name, Process init) {
  std::lock_guard lock(mu_);
  Entry& e = entries_.try_emplace(std::string(name)).first->second;
  e.hasInit = true;
  e.init = init;
}

void ProcessMemory::dropEmpty(utils::StringMap<Entry>::iterator it) {
  if (!it->second.placed && !it->second.hasInit) entries_.erase(it);
}

void ProcessMemory::ForgetPlacement(std::string_view name) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(name);
  if (it == entries_.end()) return;
  it->second.placed = false;
  it->second.placement = Placement{};
  // Must come last, as it may erase the entry and invalidate `it`.
  dropEmpty(it);
}

void ProcessMemory::ForgetInit(std::string_view name) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(name);
  if (it == entries_.end()) return;
  it->second.hasInit = false;
  dropEmpty(it);
}

void ProcessMemory::Keep(const std::vector<ContainerName>& listed) {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return;
  // The set holds views into `listed`, which outlives it, so no name is copied.
  std::unordered_set<std::string_view> names;
  names.reserve(listed.size());
  for (ContainerName name : listed) names.insert(name.view());
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (names.count(it->first) == 0) {
      // erase returns the next iterator; advancing the erased one would be invalid.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t ProcessMemory::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool ProcessMemory::InitLives(std::string_view name, int procRoot, bool procIsKernel,
                              const std::string& procRootPath, std::string& buffer) const {
  Process init;
  Placement placement;
  // The placement's init is only a fallback: when the init search left one, that alone decides,
  // even if it has exited. Each look-up releases the lock before /proc is read, so a slow read
  // holds up no other gathering.
  if (InitOf(name, init) || (PlacementOf(name, placement) && (init = placement.init, true))) {
    std::uint64_t ticks = 0;
    return ReadStartTicksOf(procRoot, procIsKernel, procRootPath, init.pid, buffer, ticks) &&
           ticks == init.startTicks;
  }
  return false;
}

bool ReadStartTicksOf(int procRoot, bool procIsKernel, const std::string& procRootPath, int pid,
                      std::string& buffer, std::uint64_t& ticks) {
  ticks = 0;
  const std::string file = std::to_string(pid) + "/stat";
  std::size_t size = 0;
  std::string full;
  // An Error converts to true on failure, hence the plain test here and the negation of the parse
  // result below.
  if (ReadMadeFile(procRoot, procIsKernel, procRootPath, file.c_str(), MadeAtOpen::kRecord, buffer,
                   size, full)) {
    return false;
  }
  return !parseStartTicks(std::string_view(buffer.data(), size), ticks);
}

}  // namespace corvid::lxc
