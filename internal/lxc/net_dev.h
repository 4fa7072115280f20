#pragma once

// /proc/PID/net/dev: the interface counters of the process's network
// namespace. Two header lines, then one line per interface:
//   "  eth0: rx_bytes rx_packets rx_errs rx_drop fifo frame compressed
//    multicast tx_bytes tx_packets tx_errs tx_drop fifo colls carrier
//    compressed"
// The name is right-aligned in six columns and may fill them and more (up
// to 15 characters), so the colon can touch the first number.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lxc/process_dir.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// The counters a NetDevice holds, as X(column, name, field): the position
// of the number after the colon (from 0), the counter's name in the form
// "<direction>_<what>" (receive_bytes: lxc_network_receive_bytes_total), and
// the record's field.
#define CORVID_NET_DEV_FIELDS(X)            \
  X(0, "receive_bytes", ReceiveBytes)       \
  X(1, "receive_packets", ReceivePackets)   \
  X(2, "receive_errors", ReceiveErrors)     \
  X(3, "receive_dropped", ReceiveDropped)   \
  X(8, "transmit_bytes", TransmitBytes)     \
  X(9, "transmit_packets", TransmitPackets) \
  X(10, "transmit_errors", TransmitErrors)  \
  X(11, "transmit_dropped", TransmitDropped)

// The numbers after an interface's colon: 8 for reception, 8 for sending.
inline constexpr std::size_t kNetDevColumns = 16;

// One interface's counters, exact to 2^64-1. `Name` views the parsed text.
struct NetDevice {
  std::string_view Name;
#define CORVID_FIELD(column, name, field) std::uint64_t field = 0;
  CORVID_NET_DEV_FIELDS(CORVID_FIELD)
#undef CORVID_FIELD
};

// Fills `out` with the interfaces of a net/dev text, in file order. The two
// header lines must be there (each holds a "|"); after them every non-blank
// line is "NAME:" and at least kNetDevColumns plain unsigned numbers below
// 2^64 (more are ignored, for a kernel that adds columns). Fails with
// "invalid net/dev header" or "invalid net/dev line: <line>", `out` then
// empty. Reuses the room of `out`.
utils::Error parseNetDev(std::string_view text, std::vector<NetDevice>& out);

// Whether an interface is left out of a container's network counters: the
// loopback "lo", and those whose names begin with "veth", "docker" or
// "nerdctl" (the host side of containers nested inside it).
bool HiddenInterface(std::string_view name);

// Reads net/dev of the process's network namespace, whose reads the kernel
// cuts at about a page each, into `buffer` until a read gives nothing, and
// parses it into `out` (views into `buffer`). Code kNotFound when the
// process has exited. `full` receives the file's path.
utils::Error ReadNetDev(const ProcessDir& process, std::string& buffer, std::vector<NetDevice>& out,
                        std::string& full);

}  // namespace corvid::lxc
