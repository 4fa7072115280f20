#pragma once

// memory.stat of a cgroup v2 directory.

#include <string>
#include <string_view>

#include "internal/lxc/stat_format.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// The memory.stat keys a MemoryStat holds, as X(key, field), in field order;
// each key is also the `type` label of its field's sample.
// Which of them a kernel writes, and where, depends on its version and
// configuration; keys not listed are skipped.
#define CORVID_MEMORY_STAT_FIELDS(X)                    \
  X("anon", Anon)                                       \
  X("file", File)                                       \
  X("kernel", Kernel)                                   \
  X("kernel_stack", KernelStack)                        \
  X("pagetables", Pagetables)                           \
  X("sec_pagetables", SecPagetables)                    \
  X("percpu", Percpu)                                   \
  X("sock", Sock)                                       \
  X("vmalloc", Vmalloc)                                 \
  X("shmem", Shmem)                                     \
  X("zswap", Zswap)                                     \
  X("zswapped", Zswapped)                               \
  X("file_mapped", FileMapped)                          \
  X("file_dirty", FileDirty)                            \
  X("file_writeback", FileWriteback)                    \
  X("swapcached", Swapcached)                           \
  X("anon_thp", AnonThp)                                \
  X("file_thp", FileThp)                                \
  X("shmem_thp", ShmemThp)                              \
  X("inactive_anon", InactiveAnon)                      \
  X("active_anon", ActiveAnon)                          \
  X("inactive_file", InactiveFile)                      \
  X("active_file", ActiveFile)                          \
  X("unevictable", Unevictable)                         \
  X("slab_reclaimable", SlabReclaimable)                \
  X("slab_unreclaimable", SlabUnreclaimable)            \
  X("slab", Slab)                                       \
  X("workingset_refault_anon", WorkingsetRefaultAnon)   \
  X("workingset_refault_file", WorkingsetRefaultFile)   \
  X("workingset_activate_anon", WorkingsetActivateAnon) \
  X("workingset_activate_file", WorkingsetActivateFile) \
  X("workingset_restore_anon", WorkingsetRestoreAnon)   \
  X("workingset_restore_file", WorkingsetRestoreFile)   \
  X("workingset_nodereclaim", WorkingsetNodereclaim)    \
  X("pgscan", Pgscan)                                   \
  X("pgsteal", Pgsteal)                                 \
  X("pgscan_kswapd", PgscanKswapd)                      \
  X("pgscan_direct", PgscanDirect)                      \
  X("pgscan_khugepaged", PgscanKhugepaged)              \
  X("pgsteal_kswapd", PgstealKswapd)                    \
  X("pgsteal_direct", PgstealDirect)                    \
  X("pgsteal_khugepaged", PgstealKhugepaged)            \
  X("pgfault", Pgfault)                                 \
  X("pgmajfault", Pgmajfault)                           \
  X("pgrefill", Pgrefill)                               \
  X("pgactivate", Pgactivate)                           \
  X("pgdeactivate", Pgdeactivate)                       \
  X("pglazyfree", Pglazyfree)                           \
  X("pglazyfreed", Pglazyfreed)                         \
  X("zswpin", Zswpin)                                   \
  X("zswpout", Zswpout)                                 \
  X("thp_fault_alloc", ThpFaultAlloc)                   \
  X("thp_collapse_alloc", ThpCollapseAlloc)

// The memory statistics of one container: sizes in bytes and event counts, as
// the kernel writes them. A field whose key the running kernel does not write
// (zswap without CONFIG_ZSWAP, sec_pagetables before 6.1, ...) is 0.
struct MemoryStat {
#define CORVID_FIELD(key, field) double field = 0;
  CORVID_MEMORY_STAT_FIELDS(CORVID_FIELD)
#undef CORVID_FIELD
};

// Fills `out` from the text of a memory.stat file, by key. A file without any
// line fails with "invalid memory.stat format"; lines under other keys are
// skipped unread. On failure `out` is all zero.
utils::Error parseMemoryStat(std::string_view text, MemoryStat& out);

// Splits one memory.stat line into its key and value text; fails with
// "invalid memory.stat line format" unless the line holds exactly two fields.
utils::Error parseMemoryStatLine(std::string_view line, std::string_view& key,
                                 std::string_view& value);

// Appends the record as "{v1 v2 ...}" in field order.
void AppendStat(std::string& out, const MemoryStat& stat);

}  // namespace corvid::lxc

template <>
struct fmt::formatter<corvid::lxc::MemoryStat>
    : corvid::lxc::StatFormatter<corvid::lxc::MemoryStat> {};
