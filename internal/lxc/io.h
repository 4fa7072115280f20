#pragma once

// io.stat of a cgroup v2 directory.

#include <string>
#include <string_view>
#include <vector>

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

// One device of an io.stat file: its token ("8:0", or "(unknown)" for a
// device the kernel could not name) and its six counters.
struct IoDevice {
  std::string_view device;  // views the parsed text
  IoStat stat;
};

// Whether `token` names a device wherever it stands in io.stat: "MAJ:MIN"
// (decimal numbers) or "(unknown)".
bool isIoDevice(std::string_view token);

// Splits the text of an io.stat file into its devices, in file order: one
// line per device, "MAJ:MIN key=value ...". A line whose first token has no
// "=" starts a device (its token is not examined); further on a line, a
// MAJ:MIN or "(unknown)" token starts the next device too, since some
// kernels ran two devices' names onto one line ("253:10 253:5 rbytes=...").
// A line that starts with a key=value pair continues the device above it. A
// device may have no pairs at all (its counters are then 0). Other keys are
// checked for the key=value form but not converted. An empty file (no I/O
// yet) gives no device. On failure `out` is empty.
utils::Error parseIoDevices(std::string_view text, std::vector<IoDevice>& out);

// Fills `out` with the sum of each key's values over all the devices of an
// io.stat file, read as parseIoDevices reads it. On failure `out` is all
// zero.
utils::Error parseIoStat(std::string_view text, IoStat& out);

// Splits one key=value token; fails with "invalid io.stat field" unless the
// token holds exactly one "=".
utils::Error parseIoFields(std::string_view token, std::string_view& key, std::string_view& value);

// Adds each field of `stat` to that of `sum`.
void Add(IoStat& sum, const IoStat& stat);

// Appends the record as "{v1 v2 ...}" in field order.
void AppendStat(std::string& out, const IoStat& stat);

}  // namespace corvid::lxc

template <>
struct fmt::formatter<corvid::lxc::IoStat> : corvid::lxc::StatFormatter<corvid::lxc::IoStat> {};
