#pragma once

// What sysfs tells about the block devices that io.stat names: whether a
// device stands under another (a disk or partition held by dm or md, the
// backing of a loop device) and its kernel name.

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/lxc/io.h"

namespace corvid::lxc {

// One block device as /sys/dev/block/MAJ:MIN shows it.
struct BlockDevice {
  // False when sysfs has no such device (or the token is no MAJ:MIN): the
  // device is then summed and named by its token.
  bool known = false;
  // Its holders directory, or that of one of its partitions, is not empty:
  // another device (dm, md) passes its I/O down to this one.
  bool held = false;
  // A loop device (major 7) with a backing file: the whole disk the file
  // lies on, as "MAJ:MIN"; empty when not known.
  std::string backing;
  // DEVNAME of its uevent ("sda", "dm-0"), else the MAJ:MIN token.
  std::string name;
};

// The devices asked for during one gathering, each read from sysfs once at
// its first ask and kept until the gathering ends. Safe for concurrent use.
class BlockDevices {
 public:
  // The product's: "/sys/dev/block".
  BlockDevices();
  // For tests: another directory of MAJ:MIN entries.
  explicit BlockDevices(std::string root);

  // The device of io.stat's token `device`. `fresh` is set for the one
  // caller whose ask read it from sysfs. The reference lives as long as the
  // cache.
  const BlockDevice& Get(std::string_view device, bool& fresh);

  // The cache's directory.
  const std::string& Root() const { return root_; }

 private:
  BlockDevice read(std::string_view device) const;

  std::string root_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<BlockDevice>, std::less<>> devices_;
};

// Sums the devices of one container's io.stat that do not stand under
// another of them, so that a bio the kernel charged at every layer it passed
// is counted once: a device held by dm or md is left out, and a loop device
// whose backing file lies on a disk that the same io.stat names is left out
// (the disk's count holds the loop's I/O). A device sysfs does not know is
// summed. `unknown` is called with the token of each device whose ask was
// the first to find sysfs without it.
template <typename Unknown>
IoStat SumUnstacked(std::span<const IoDevice> devices, BlockDevices& sys, Unknown&& unknown) {
  IoStat sum;
  for (const IoDevice& d : devices) {
    bool fresh = false;
    const BlockDevice& info = sys.Get(d.device, fresh);
    if (!info.known) {
      if (fresh) unknown(d.device);
    } else if (info.held) {
      continue;
    } else if (!info.backing.empty()) {
      bool backingHere = false;
      for (const IoDevice& other : devices) backingHere |= other.device == info.backing;
      if (backingHere) continue;
    }
    Add(sum, d.stat);
  }
  return sum;
}

}  // namespace corvid::lxc
