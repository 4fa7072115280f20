#pragma once

// The running containers of one gathering: the names lxc-ls prints for each
// lxcpath, checked once, and how that listing went.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/lxc/names.h"
#include "internal/lxc/process_memory.h"
#include "pkg/utils/deadline.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// Lists the running containers with lxc-ls (or, when asked, through liblxc
// in this process) and holds the names of the last successful listing. Not
// safe for concurrent use.
class ContainerListing {
 public:
  // The position of a name that no listing gave.
  static constexpr std::size_t kNotListed = static_cast<std::size_t>(-1);

  // Runs `command` (looked up on PATH) with its own time limit, which holds
  // when no earlier deadline is given.
  ContainerListing(std::string command, std::chrono::milliseconds timeout);

  // The lxcpaths to list, in order: "-P PATH --running" each, their names
  // merged. Empty (the default) lists LXC's default lxcpath with "--running"
  // alone.
  void SetLxcPaths(std::vector<std::string> paths) { lxcPaths_ = std::move(paths); }
  const std::vector<std::string>& LxcPaths() const { return lxcPaths_; }
  // Lists each lxcpath's running containers through liblxc instead of
  // lxc-ls: the containers whose monitor is up, each asked for its state,
  // the same names checked under the same deadline and time limit.
  void SetLibrary(bool library) { library_ = library; }
  // Through liblxc, a container whose init `memory` remembers and that
  // still lives below `procRoot` is running without asking its monitor.
  void SetMemory(std::shared_ptr<ProcessMemory> memory, std::string procRoot) {
    memory_ = std::move(memory);
    procRoot_ = std::move(procRoot);
  }
  bool Library() const { return library_; }

  // Runs the listing, bounded by `deadline` as well as the time limit; on
  // success replaces the held names (`replaced` then true), on failure keeps
  // them and gives the listing's error.
  utils::Error Update(utils::Deadline deadline, bool& replaced);
  // Runs the listing as Update does at the first call, timed, and gives that
  // listing's outcome on every call.
  const utils::Error& Once(utils::Deadline deadline, bool& replaced);
  // Whether Once ran, how its listing ended and how long it took.
  bool Listed() const { return once_.listed; }
  const utils::Error& Failure() const { return once_.err; }
  utils::Clock::duration Took() const { return once_.took; }

  // The names of the last successful listing, in printed order.
  const std::vector<std::string>& Names() const { return names_.all; }
  // The same names, each checked once (views into Names).
  const CheckedNames& Checked() const { return names_.checked; }
  // The position of `name` among Checked().safe, or kNotListed. `last`, the
  // position found the last time, makes reading the containers in order (or
  // in reverse order), a few files each, cost no search.
  std::size_t Position(ContainerName name, std::size_t& last) const;

  // A name that a later lxcpath listed again: collected from the first.
  struct Repeat {
    std::string name;
    std::string first, again;  // the two lxcpaths
  };
  const std::vector<Repeat>& Repeats() const { return repeats_; }

  // The index of the lxcpath that listed the safe name `name` (0 without
  // lxcpaths).
  std::size_t LxcPathOf(ContainerName name) const;
  // Runs lxc-ls with `args` for lxcpath `lxcpath` ("-P PATH" put before
  // them when lxcpaths are set), bounded as the last listing was, and
  // collects its output into `out`.
  utils::Error Run(std::size_t lxcpath, std::vector<std::string> args, std::string& out) const;
  // The lxcpath at index `lxcpath`: one of those set, or without them LXC's
  // default lxcpath as liblxc reads it.
  std::string LxcPath(std::size_t lxcpath) const;
  // The deadline of the last listing, which the asks that follow it share.
  utils::Deadline Deadline() const { return deadline_; }

 private:
  friend struct LxcTestPeer;

  // What one listing gave: the names, checked, and which lxcpath listed each.
  struct Result {
    std::vector<std::string> all;
    CheckedNames checked;  // views into `all`
    std::unordered_map<std::string, std::size_t> listedBy;
  };
  // How the gathering's one listing (Once) went.
  struct Outcome {
    bool listed = false;
    utils::Error err;
    utils::Clock::duration took{};
  };

  // Runs the listing program and splits its output into `names`. With
  // lxcpaths, `got` tells whether any of them listed (the others' failure is
  // still the error) and `listedBy` which listed each name; without, whether
  // the listing succeeded.
  utils::Error fetch(std::vector<std::string>& names,
                     std::unordered_map<std::string, std::size_t>& listedBy,
                     utils::Deadline deadline, bool& got);
  // One lxcpath's running containers, by lxc-ls or through liblxc, in
  // lxc-ls's order.
  utils::Error listOne(std::size_t lxcpath, utils::Deadline deadline,
                       std::vector<std::string>& names) const;

  std::string command_;
  std::chrono::milliseconds timeout_;
  std::vector<std::string> lxcPaths_;
  bool library_ = false;
  std::shared_ptr<ProcessMemory> memory_;
  std::string procRoot_;
  Result names_;
  std::vector<Repeat> repeats_;
  utils::Deadline deadline_ = utils::kNoDeadline;  // of the last listing
  Outcome once_;
};

}  // namespace corvid::lxc
