/*
 * Reports the thread count, heap use and build details of the running process as gauges. The
 * descriptions and the build's label values are made once in the constructor, while each Collect
 * reads the thread count and the allocator's figures afresh. The thread count comes through the
 * procfs readers, and a failed read or parse drops that gauge alone.
 */
#include "pkg/prom/runtime_collector.h"

#include <charconv>
#include <string>
#include <string_view>

#include "pkg/prom/process_collector.h"

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#include <malloc.h>
// Without this macro Collect gives neither heap gauge, though Describe still announces both.
#define HAVE_MALLINFO2 1
#endif

// Two levels are needed: # does not expand its argument, so one level would give the text
// "__clang_major__" instead of the number.
#define STRINGIFY_(x) #x
#define STRINGIFY(x) STRINGIFY_(x)

namespace corvid::prom {
namespace {

#ifdef CORVID_VERSION
constexpr std::string_view kBuildVersion = CORVID_VERSION;
#else
constexpr std::string_view kBuildVersion = "";
#endif

#if defined(__clang__)
// Clang defines __GNUC__ as well, so it has to be tested for first.
constexpr std::string_view kCompiler = "clang " STRINGIFY(__clang_major__) "." STRINGIFY(
    __clang_minor__) "." STRINGIFY(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr std::string_view kCompiler = "gcc " __VERSION__;
#else
constexpr std::string_view kCompiler = "unknown";
#endif

std::string buildVersion() {
  return kBuildVersion.empty() ? std::string("1.0.0") : std::string(kBuildVersion);
}

// The language standard the program was compiled for, by its usual name
// where the value of __cplusplus has one.
std::string cxxStandard() {
  switch (__cplusplus) {
    case 201703L:
      return "c++17";
    case 202002L:
      return "c++20";
    case 202302L:
      return "c++23";
    default:
      break;
  }
  // Room for any 64-bit long, at most 20 characters with its sign, so to_chars cannot run out of
  // space.
  char digits[24];
  const auto res = std::to_chars(digits, digits + sizeof digits, __cplusplus);
  return std::string(digits, res.ptr);
}

class RuntimeCollector final : public Collector {
 public:
  RuntimeCollector()
      : threads_("runtime_threads", "Number of OS threads of the process.", {}),
        heapInuse_("runtime_heap_inuse_bytes",
                   "Bytes of heap memory allocated and not yet freed by the program.", {}),
        heapMapped_("runtime_heap_mapped_bytes",
                    "Bytes of memory the heap allocator has obtained from the system.", {}),
        buildInfo_("runtime_build_info",
                   "A metric with a constant '1' value labeled by version, compiler and "
                   "cxx_standard from which the program was built.",
                   {"version", "compiler", "cxx_standard"}),
        version_(buildVersion()),
        standard_(cxxStandard()) {}

  // Hands out pointers to members, valid only while this collector lives; the registry keeps both
  // the pointers and a shared_ptr to it.
  void Describe(std::vector<const Desc*>& out) const override {
    out.insert(out.end(), {&threads_, &heapInuse_, &heapMapped_, &buildInfo_});
  }

  void Collect(Sink& sink) override {
    std::string buf;
    if (procfs::ReadFile("/proc/self/stat", buf)) {
      if (const auto n = procfs::ParseProcStat(buf).numThreads) {
        sink.Gauge(threads_, {}, static_cast<double>(*n));
      }
    }
#ifdef HAVE_MALLINFO2
    // Sums over all arenas. Chunks too large for an arena are mapped one by
    // one (hblkhd); they are in use and mapped alike.
    const struct mallinfo2 mi = ::mallinfo2();
    // With 4 MiB of arenas, 3 MiB of them handed out, and a 1 MiB chunk mapped on its own, this
    // gives 4 MiB in use and 5 MiB mapped.
    sink.Gauge(heapInuse_, {}, static_cast<double>(mi.uordblks + mi.hblkhd));
    sink.Gauge(heapMapped_, {}, static_cast<double>(mi.arena + mi.hblkhd));
#endif
    // The values must stand in the order of the label names given to buildInfo_.
    sink.Gauge(buildInfo_, {version_, kCompiler, standard_}, 1);
  }

 private:
  const Desc threads_, heapInuse_, heapMapped_, buildInfo_;
  const std::string version_;
  const std::string standard_;
};

}  // namespace

std::shared_ptr<Collector> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

}  // namespace corvid::prom
