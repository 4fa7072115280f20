#pragma once

// The whole-file read of one statistics file, with the rules that keep a file
// that cannot be the kernel's from doing harm.

#include <cstddef>
#include <string>

#include "pkg/utils/error.h"

namespace corvid::lxc {

// The largest statistics file read; the kernel's are a few KiB.
inline constexpr std::size_t kMaxStatFileSize = std::size_t{1} << 20;

// Reads the whole file at `path` into the first `size` bytes of `buffer`,
// which only ever grows (its bytes beyond `size` are left over from earlier
// reads, so no read pays for zero-filling it again). The open cannot block,
// whatever the file is. Fails with the system's error of the open or read,
// or, without reading, for anything but a regular file ("not a regular
// file"), and for a file over kMaxStatFileSize ("file too large").
utils::Error ReadStatFile(const std::string& path, std::string& buffer, std::size_t& size);

}  // namespace corvid::lxc
