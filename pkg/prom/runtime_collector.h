#pragma once

#include <memory>

#include "pkg/prom/collector.h"

namespace corvid::prom {

// Statistics of this process's own runtime, read on every collection:
// runtime_threads (gauge), runtime_heap_inuse_bytes and
// runtime_heap_mapped_bytes (gauges, from the C library's allocator) and
// runtime_build_info (gauge 1 with the labels version, compiler and
// cxx_standard). A value that cannot be read is left out without a message.
std::shared_ptr<Collector> NewRuntimeCollector();

}  // namespace corvid::prom
