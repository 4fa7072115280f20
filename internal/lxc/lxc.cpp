/*
 * Joins a listing of container names, a finder of their cgroup directories and a file read into
 * one per-container lookup. A statistics call goes from a name to its position in the listing,
 * from there to the finder's entry, then to the file's text and its parser. The finder's entries
 * and the scratch's position both refer to the current listing, so a listing that replaced the
 * names must pass through listed() before the next lookup. The overloads without a scratch share
 * scratch_, and so belong to one thread.
 */
#include "internal/lxc/lxc.h"

#include <utility>

namespace corvid::lxc {

const utils::Error ErrContainerNotFound(utils::ErrorCode::kContainerGone, "container not found");

namespace {

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup/";
constexpr std::string_view kListCommand = "lxc-ls";

// Each record's file in the container's cgroup directory, and its parser.
template <typename Stat>
struct StatFile {
  std::string_view name;
  utils::Error (*parse)(std::string_view text, Stat& out);
};
// The argument is never read: its type alone picks the overload, and with it the file name and
// parser that GetStat uses.
StatFile<CPUStat> statFileOf(const CPUStat&) { return {"cpu.stat", parseCPUStat}; }
StatFile<MemoryStat> statFileOf(const MemoryStat&) { return {"memory.stat", parseMemoryStat}; }
StatFile<IoStat> statFileOf(const IoStat&) { return {"io.stat", parseIoStat}; }
StatFile<CgroupStat> statFileOf(const CgroupStat&) { return {"cgroup.stat", parseCgroupStat}; }

}  // namespace

Lxc::Lxc() : Lxc(std::string(kCgroupRoot), std::string(kListCommand)) {}

Lxc::Lxc(std::string cgroupRoot, std::string listCommand, std::chrono::milliseconds listTimeout)
    : listing_(std::move(listCommand), listTimeout), finder_(cgroupRoot) {}

Lxc NewLxc() { return Lxc{}; }

utils::Error Lxc::UpdateContainerNameAll(utils::Deadline deadline) {
  bool replaced = false;
  utils::Error err = listing_.Update(deadline, replaced);
  if (replaced) listed();
  return err;
}

const utils::Error& Lxc::ListOnce(utils::Deadline deadline) {
  bool replaced = false;
  const utils::Error& err = listing_.Once(deadline, replaced);
  if (replaced) listed();
  return err;
}

void Lxc::listed() {
  // The finder is rebuilt from the new names first; the remembered place is then cleared, since a
  // position in the old names could point at another container in the new ones.
  finder_.Reset(listing_);
  scratch_.lastRead = kNoneRead;
  if (ProcessMemory* memory = finder_.Memory()) memory->Keep(listing_.Checked().safe);
}

void Lxc::SetMemory(std::shared_ptr<ProcessMemory> memory) {
  // The listing gets a copy before the finder takes the pointer by move; in the reverse order the
  // listing would be handed a null one.
  listing_.SetMemory(memory, finder_.ProcRoot());
  finder_.SetMemory(std::move(memory));
}

void Lxc::SetProcRoot(std::string procRoot) {
  finder_.SetProcRoot(std::move(procRoot));
  // The listing was given the old root together with the memory, so it is told again, after the
  // finder holds the new one. With no memory set there is nothing to repeat.
  if (finder_.SharedMemory()) listing_.SetMemory(finder_.SharedMemory(), finder_.ProcRoot());
}

Finder::Entry& Lxc::entryOf(ContainerName name, Finder::Entry& unlisted, Scratch& reads) {
  return finder_.Find(name, listing_.Position(name, reads.lastRead), listing_, unlisted);
}

Lxc::Placement Lxc::Place(ContainerName name) {
  Finder::Entry unlisted;
  const Finder::Entry& entry = entryOf(name, unlisted, scratch_);
  // entryOf hands back `unlisted` itself for a name outside the listing, so comparing addresses
  // tells whether the name was listed.
  return Finder::PlacementOf(entry, &entry != &unlisted);
}

CgroupDirectory Lxc::Directory(ContainerName name, Scratch& scratch) {
  return finder_.Directory(name, listing_.Position(name, scratch.lastRead), listing_);
}

Lxc::ProcessSource Lxc::SourceOf(ContainerName name) {
  ProcessSource s;
  const CgroupDirectory dir = Directory(name);
  if (!dir.found) return s;
  s.found = true;
  s.cgroupFd = dir.fd;
  s.kernel = finder_.Root().GeneratedDev() != 0;
  s.cgroupPath = CgroupRoot();
  // The path starts as the root with its trailing "/", and the part below it is appended in place.
  dir.AppendBelow(s.cgroupPath);
  if (!listing_.LxcPaths().empty()) s.lxcpath = listing_.LxcPath(listing_.LxcPathOf(name));
  return s;
}

void Lxc::OpenDirectories() {
  Finder::Entry unused;
  for (ContainerName name : listing_.Checked().safe) entryOf(name, unused, scratch_);
}

std::size_t Lxc::SplitReads(std::size_t containers) {
  const std::size_t here = ReadsHere(containers);
  // If ReadsHere gives 30 of 60, all directories are found before 30 is returned, so that two
  // threads can then read without changing the finder. If it gives 60, nothing is opened ahead and
  // each is found when read.
  if (here < containers) OpenDirectories();
  return here;
}

utils::Error Lxc::ReadFile(ContainerName name, std::string_view file, std::string_view& content) {
  return ReadFile(name, file, content, scratch_);
}

utils::Error Lxc::ReadFile(ContainerName name, std::string_view file, std::string_view& content,
                           Scratch& scratch) {
  content = {};
  Finder::Entry unlisted;
  const Finder::Entry& entry = entryOf(name, unlisted, scratch);
  if (!entry.found) return ErrContainerNotFound;
  return ReadContainerFile(finder_.Root(), Finder::Where(entry, name), file, content, scratch);
}

template <typename Stat>
utils::Error Lxc::GetStat(ContainerName name, Stat& out) {
  return GetStat(name, out, scratch_);
}

template <typename Stat>
utils::Error Lxc::GetStat(ContainerName name, Stat& out, Scratch& scratch) {
  // Cleared before the read, so that a missing container or unreadable file leaves zeros and not
  // the values of the container read before.
  out = Stat{};
  const StatFile<Stat> file = statFileOf(out);
  std::string_view content;
  if (auto err = ReadFile(name, file.name, content, scratch)) return err;
  // `content` views text that the scratch's next read replaces, so it is parsed before anything
  // else is read.
  return file.parse(content, out);
}

// The templates are defined in this source file, so other files can link only to the
// instantiations made here. A further record type needs a statFileOf overload and a line below.
#define CORVID_GET_STAT(Stat)                               \
  template utils::Error Lxc::GetStat(ContainerName, Stat&); \
  template utils::Error Lxc::GetStat(ContainerName, Stat&, Scratch&);
CORVID_GET_STAT(CPUStat)
CORVID_GET_STAT(MemoryStat)
CORVID_GET_STAT(IoStat)
CORVID_GET_STAT(CgroupStat)
#undef CORVID_GET_STAT

template <typename Stat>
utils::Error Lxc::getStat(std::string_view name, Stat& out) {
  // GetStat clears `out` too, but a name that fails the check returns before reaching it.
  out = Stat{};
  const auto checked = ContainerName::Check(name);
  if (!checked) return ErrContainerNotFound;
  return GetStat(*checked, out);
}

utils::Error Lxc::GetCPUStat(std::string_view name, CPUStat& out) { return getStat(name, out); }
utils::Error Lxc::GetMemoryStat(std::string_view name, MemoryStat& out) {
  return getStat(name, out);
}
utils::Error Lxc::GetIoStat(std::string_view name, IoStat& out) { return getStat(name, out); }
utils::Error Lxc::GetCgroupStat(std::string_view name, CgroupStat& out) {
  return getStat(name, out);
}

}  // namespace corvid::lxc
