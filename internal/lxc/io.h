#pragma once

// io.stat of a cgroup v2 directory.

#include <string>
#include <string_view>

#include "internal/lxc/stat_format.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// The block I/O statistics of one container, summed over all its devices.
struct IoStat {
  double Rbytes = 0;  // rbytes: bytes read
  double Wbytes = 0;  // wbytes: bytes written
  double Rios = 0;    // rios: read operations
  double Wios = 0;    // wios: write operations
  double Dbytes = 0;  // dbytes: bytes discarded
  double Dios = 0;    // dios: discard operations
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
