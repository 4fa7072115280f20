#pragma once

// Container names as the listing prints them, and the check that lets a name
// become a directory name below the cgroup root.

#include <climits>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/deadline.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// The longest name a container can have: LXC keeps each container in a
// directory of its lxcpath named after it, so a name is one file name.
inline constexpr std::size_t kMaxContainerNameLength = NAME_MAX;

// How much of a name a log line shows.
inline constexpr std::size_t kShownNameLength = 128;

// Splits listing output on runs of white space into names, in order.
std::vector<std::string> splitContainerNames(std::string_view output);

// False for names that must not become a path below the cgroup root: "", ".",
// "..", names longer than kMaxContainerNameLength bytes, names with "/" or a
// NUL byte, names that are not valid UTF-8, and names with a control
// character (an escape sequence would reach the log raw).
bool IsSafeContainerName(std::string_view name);

// `name` quoted for a log line (utils::Quote); one longer than
// kShownNameLength bytes shows only its start, then its length:
// "aaaa"... (1048576 bytes).
std::string ShownName(std::string_view name);

// A view of a name that passed IsSafeContainerName, so it is exactly one
// directory name and a path built from it needs no cleaning. The viewed text
// must outlive it.
class ContainerName {
 public:
  // The checked name, or nothing when `name` is unsafe.
  static std::optional<ContainerName> Check(std::string_view name);

  std::string_view view() const { return name_; }
  friend bool operator==(ContainerName a, ContainerName b) { return a.name_ == b.name_; }
  friend auto operator<=>(ContainerName a, ContainerName b) { return a.name_ <=> b.name_; }

 private:
  explicit ContainerName(std::string_view name) : name_(name) {}
  std::string_view name_;
};

// A listing's names, each checked once: the safe ones sorted by name and each
// once, the unsafe ones in listed order, repeats included.
struct CheckedNames {
  std::vector<ContainerName> safe;
  std::vector<std::string_view> unsafe;
};

// Checks each name of `listed` once and sorts it into `out`, whose views
// point into `listed`. Fails, with `out` empty, when `deadline` passes before
// the names are checked and sorted.
utils::Error CheckContainerNames(const std::vector<std::string>& listed, CheckedNames& out,
                                 utils::Deadline deadline = utils::kNoDeadline);

}  // namespace corvid::lxc
