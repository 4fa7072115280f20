#include "internal/metrics/lxc_memory.h"

#include "internal/lxc/memory.h"

namespace corvid::metrics {
namespace {

using lxc::MemoryStat;

// One row per field; each type is the kernel's key, in byte order.
constexpr auto kRows = ByType(std::array<Row<MemoryStat>, 53>{{
    {"active_anon", &MemoryStat::ActiveAnon},
    {"active_file", &MemoryStat::ActiveFile},
    {"anon", &MemoryStat::Anon},
    {"anon_thp", &MemoryStat::AnonThp},
    {"file", &MemoryStat::File},
    {"file_dirty", &MemoryStat::FileDirty},
    {"file_mapped", &MemoryStat::FileMapped},
    {"file_thp", &MemoryStat::FileThp},
    {"file_writeback", &MemoryStat::FileWriteback},
    {"inactive_anon", &MemoryStat::InactiveAnon},
    {"inactive_file", &MemoryStat::InactiveFile},
    {"kernel", &MemoryStat::Kernel},
    {"kernel_stack", &MemoryStat::KernelStack},
    {"pagetables", &MemoryStat::Pagetables},
    {"percpu", &MemoryStat::Percpu},
    {"pgactivate", &MemoryStat::Pgactivate},
    {"pgdeactivate", &MemoryStat::Pgdeactivate},
    {"pgfault", &MemoryStat::Pgfault},
    {"pglazyfree", &MemoryStat::Pglazyfree},
    {"pglazyfreed", &MemoryStat::Pglazyfreed},
    {"pgmajfault", &MemoryStat::Pgmajfault},
    {"pgrefill", &MemoryStat::Pgrefill},
    {"pgscan", &MemoryStat::Pgscan},
    {"pgscan_direct", &MemoryStat::PgscanDirect},
    {"pgscan_khugepaged", &MemoryStat::PgscanKhugepaged},
    {"pgscan_kswapd", &MemoryStat::PgscanKswapd},
    {"pgsteal", &MemoryStat::Pgsteal},
    {"pgsteal_direct", &MemoryStat::PgstealDirect},
    {"pgsteal_khugepaged", &MemoryStat::PgstealKhugepaged},
    {"pgsteal_kswapd", &MemoryStat::PgstealKswapd},
    {"sec_pagetables", &MemoryStat::SecPagetables},
    {"shmem", &MemoryStat::Shmem},
    {"shmem_thp", &MemoryStat::ShmemThp},
    {"slab", &MemoryStat::Slab},
    {"slab_reclaimable", &MemoryStat::SlabReclaimable},
    {"slab_unreclaimable", &MemoryStat::SlabUnreclaimable},
    {"sock", &MemoryStat::Sock},
    {"swapcached", &MemoryStat::Swapcached},
    {"thp_collapse_alloc", &MemoryStat::ThpCollapseAlloc},
    {"thp_fault_alloc", &MemoryStat::ThpFaultAlloc},
    {"unevictable", &MemoryStat::Unevictable},
    {"vmalloc", &MemoryStat::Vmalloc},
    {"workingset_activate_anon", &MemoryStat::WorkingsetActivateAnon},
    {"workingset_activate_file", &MemoryStat::WorkingsetActivateFile},
    {"workingset_nodereclaim", &MemoryStat::WorkingsetNodereclaim},
    {"workingset_refault_anon", &MemoryStat::WorkingsetRefaultAnon},
    {"workingset_refault_file", &MemoryStat::WorkingsetRefaultFile},
    {"workingset_restore_anon", &MemoryStat::WorkingsetRestoreAnon},
    {"workingset_restore_file", &MemoryStat::WorkingsetRestoreFile},
    {"zswap", &MemoryStat::Zswap},
    {"zswapped", &MemoryStat::Zswapped},
    {"zswpin", &MemoryStat::Zswpin},
    {"zswpout", &MemoryStat::Zswpout},
}});

}  // namespace

void LxcMem::Collect(prom::Sink& sink) {
  collectContainers(sink, base_, "memory", &lxc::Lxc::GetMemoryStat, kRows);
}

std::shared_ptr<LxcMem> NewLxcMem(std::string name, std::string help,
                                  std::vector<std::string> labels) {
  return std::make_shared<LxcMem>(NewMetrics(std::move(name), std::move(help), std::move(labels)));
}

namespace {
const bool registered =
    (exporter::Register(NewLxcMem("lxc_mem_usage", "lxc mem usage", {"name", "type"})), true);
}  // namespace

}  // namespace corvid::metrics
