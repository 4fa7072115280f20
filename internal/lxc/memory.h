#pragma once

// memory.stat of a cgroup v2 directory.

#include <string>
#include <string_view>

#include "internal/lxc/stat_format.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// The memory statistics of one container: sizes in bytes and event counts, as
// the kernel writes them. A field whose key the running kernel does not write
// (zswap without CONFIG_ZSWAP, sec_pagetables before 6.1, ...) is 0.
struct MemoryStat {
  double Anon = 0;                    // anon
  double File = 0;                    // file
  double Kernel = 0;                  // kernel
  double KernelStack = 0;             // kernel_stack
  double Pagetables = 0;              // pagetables
  double SecPagetables = 0;           // sec_pagetables
  double Percpu = 0;                  // percpu
  double Sock = 0;                    // sock
  double Vmalloc = 0;                 // vmalloc
  double Shmem = 0;                   // shmem
  double Zswap = 0;                   // zswap
  double Zswapped = 0;                // zswapped
  double FileMapped = 0;              // file_mapped
  double FileDirty = 0;               // file_dirty
  double FileWriteback = 0;           // file_writeback
  double Swapcached = 0;              // swapcached
  double AnonThp = 0;                 // anon_thp
  double FileThp = 0;                 // file_thp
  double ShmemThp = 0;                // shmem_thp
  double InactiveAnon = 0;            // inactive_anon
  double ActiveAnon = 0;              // active_anon
  double InactiveFile = 0;            // inactive_file
  double ActiveFile = 0;              // active_file
  double Unevictable = 0;             // unevictable
  double SlabReclaimable = 0;         // slab_reclaimable
  double SlabUnreclaimable = 0;       // slab_unreclaimable
  double Slab = 0;                    // slab
  double WorkingsetRefaultAnon = 0;   // workingset_refault_anon
  double WorkingsetRefaultFile = 0;   // workingset_refault_file
  double WorkingsetActivateAnon = 0;  // workingset_activate_anon
  double WorkingsetActivateFile = 0;  // workingset_activate_file
  double WorkingsetRestoreAnon = 0;   // workingset_restore_anon
  double WorkingsetRestoreFile = 0;   // workingset_restore_file
  double WorkingsetNodereclaim = 0;   // workingset_nodereclaim
  double Pgscan = 0;                  // pgscan
  double Pgsteal = 0;                 // pgsteal
  double PgscanKswapd = 0;            // pgscan_kswapd
  double PgscanDirect = 0;            // pgscan_direct
  double PgscanKhugepaged = 0;        // pgscan_khugepaged
  double PgstealKswapd = 0;           // pgsteal_kswapd
  double PgstealDirect = 0;           // pgsteal_direct
  double PgstealKhugepaged = 0;       // pgsteal_khugepaged
  double Pgfault = 0;                 // pgfault
  double Pgmajfault = 0;              // pgmajfault
  double Pgrefill = 0;                // pgrefill
  double Pgactivate = 0;              // pgactivate
  double Pgdeactivate = 0;            // pgdeactivate
  double Pglazyfree = 0;              // pglazyfree
  double Pglazyfreed = 0;             // pglazyfreed
  double Zswpin = 0;                  // zswpin
  double Zswpout = 0;                 // zswpout
  double ThpFaultAlloc = 0;           // thp_fault_alloc
  double ThpCollapseAlloc = 0;        // thp_collapse_alloc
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
