#include "internal/lxc/memory.h"

#include <array>

#include "internal/lxc/lxc.h"
#include "internal/lxc/statline.h"

namespace corvid::lxc {
namespace {

const utils::Error kErrFormat("invalid memory.stat format");
const utils::Error kErrLineFormat("invalid memory.stat line format");

constexpr std::size_t kFieldCount = 53;

// The kernel's keys, in field order. Which of them a kernel writes, and where,
// depends on its version and configuration; keys not listed are skipped.
constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "anon",
    "file",
    "kernel",
    "kernel_stack",
    "pagetables",
    "sec_pagetables",
    "percpu",
    "sock",
    "vmalloc",
    "shmem",
    "zswap",
    "zswapped",
    "file_mapped",
    "file_dirty",
    "file_writeback",
    "swapcached",
    "anon_thp",
    "file_thp",
    "shmem_thp",
    "inactive_anon",
    "active_anon",
    "inactive_file",
    "active_file",
    "unevictable",
    "slab_reclaimable",
    "slab_unreclaimable",
    "slab",
    "workingset_refault_anon",
    "workingset_refault_file",
    "workingset_activate_anon",
    "workingset_activate_file",
    "workingset_restore_anon",
    "workingset_restore_file",
    "workingset_nodereclaim",
    "pgscan",
    "pgsteal",
    "pgscan_kswapd",
    "pgscan_direct",
    "pgscan_khugepaged",
    "pgsteal_kswapd",
    "pgsteal_direct",
    "pgsteal_khugepaged",
    "pgfault",
    "pgmajfault",
    "pgrefill",
    "pgactivate",
    "pgdeactivate",
    "pglazyfree",
    "pglazyfreed",
    "zswpin",
    "zswpout",
    "thp_fault_alloc",
    "thp_collapse_alloc",
};
constexpr std::array<double MemoryStat::*, kFieldCount> kFields = {
    &MemoryStat::Anon,
    &MemoryStat::File,
    &MemoryStat::Kernel,
    &MemoryStat::KernelStack,
    &MemoryStat::Pagetables,
    &MemoryStat::SecPagetables,
    &MemoryStat::Percpu,
    &MemoryStat::Sock,
    &MemoryStat::Vmalloc,
    &MemoryStat::Shmem,
    &MemoryStat::Zswap,
    &MemoryStat::Zswapped,
    &MemoryStat::FileMapped,
    &MemoryStat::FileDirty,
    &MemoryStat::FileWriteback,
    &MemoryStat::Swapcached,
    &MemoryStat::AnonThp,
    &MemoryStat::FileThp,
    &MemoryStat::ShmemThp,
    &MemoryStat::InactiveAnon,
    &MemoryStat::ActiveAnon,
    &MemoryStat::InactiveFile,
    &MemoryStat::ActiveFile,
    &MemoryStat::Unevictable,
    &MemoryStat::SlabReclaimable,
    &MemoryStat::SlabUnreclaimable,
    &MemoryStat::Slab,
    &MemoryStat::WorkingsetRefaultAnon,
    &MemoryStat::WorkingsetRefaultFile,
    &MemoryStat::WorkingsetActivateAnon,
    &MemoryStat::WorkingsetActivateFile,
    &MemoryStat::WorkingsetRestoreAnon,
    &MemoryStat::WorkingsetRestoreFile,
    &MemoryStat::WorkingsetNodereclaim,
    &MemoryStat::Pgscan,
    &MemoryStat::Pgsteal,
    &MemoryStat::PgscanKswapd,
    &MemoryStat::PgscanDirect,
    &MemoryStat::PgscanKhugepaged,
    &MemoryStat::PgstealKswapd,
    &MemoryStat::PgstealDirect,
    &MemoryStat::PgstealKhugepaged,
    &MemoryStat::Pgfault,
    &MemoryStat::Pgmajfault,
    &MemoryStat::Pgrefill,
    &MemoryStat::Pgactivate,
    &MemoryStat::Pgdeactivate,
    &MemoryStat::Pglazyfree,
    &MemoryStat::Pglazyfreed,
    &MemoryStat::Zswpin,
    &MemoryStat::Zswpout,
    &MemoryStat::ThpFaultAlloc,
    &MemoryStat::ThpCollapseAlloc,
};
constexpr statline::KeyTable<kFieldCount> kTable(kKeys);

static_assert(sizeof(MemoryStat) == kFieldCount * sizeof(double));

}  // namespace

utils::Error parseMemoryStatLine(std::string_view line, std::string_view& key,
                                 std::string_view& value) {
  if (!statline::splitKeyValue(line, key, value)) return kErrLineFormat;
  return {};
}

utils::Error parseMemoryStat(std::string_view text, MemoryStat& out) {
  out = MemoryStat{};
  if (statline::trimSpace(text).empty()) return kErrFormat;
  std::array<double, kFieldCount> values;
  std::array<bool, kFieldCount> found;
  if (auto err = statline::parseKeyed(text, kTable, parseMemoryStatLine, values, found)) {
    return err;
  }
  statline::fill(out, kFields, values);
  return {};
}

void AppendStat(std::string& out, const MemoryStat& stat) {
  statline::appendRecord(out, stat, kFields);
}

}  // namespace corvid::lxc
