#pragma once

// io.stat of a cgroup v2 directory.

#include <string>
#include <string_view>

#include "internal/lxc/stat_format.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// The io.stat keys an IoStat sums, as X(key, field, type), in field order:
// the kernel's key, the record's field and the `type` label of its sample.
// Other keys (cost.* of io.cost, use_delay and delay_nsec of io.latency,
// ...) are skipped.
#define CORVID_IO_STAT_FIELDS(X)                            \
  X("rbytes", Rbytes, "read_bytes")  /* bytes read */       \
  X("wbytes", Wbytes, "write_bytes") /* bytes written */    \
  X("rios", Rios, "read_ios")        /* read operations */  \
  X("wios", Wios, "write_ios")       /* write operations */ \
  X("dbytes", Dbytes, "dbytes")      /* bytes discarded */  \
  X("dios", Dios, "dios")            /* discard operations */

// The block I/O statistics of one container, summed over all its devices.
struct IoStat {
#define CORVID_FIELD(key, field, type) double field = 0;
  CORVID_IO_STAT_FIELDS(CORVID_FIELD)
#undef CORVID_FIELD
};

// Fills `out` from the text of an io.stat file: one line per device,
// "MAJ:MIN key=value ...", where a line that starts with a key=value pair
// continues the device line above it. Each field is the sum of its key's values over all
// lines; other keys are checked for the key=value form but not converted. An
// empty file (no I/O yet) gives the all-zero record and no error. On failure
// `out` is all zero.
utils::Error parseIoStat(std::string_view text, IoStat& out);

// Splits one key=value token; fails with "invalid io.stat field" unless the
// token holds exactly one "=".
utils::Error parseIoFields(std::string_view token, std::string_view& key, std::string_view& value);

// Appends the record as "{v1 v2 ...}" in field order.
void AppendStat(std::string& out, const IoStat& stat);

}  // namespace corvid::lxc

template <>
struct fmt::formatter<corvid::lxc::IoStat> : corvid::lxc::StatFormatter<corvid::lxc::IoStat> {};
