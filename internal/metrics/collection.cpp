/*
 * Does the work the container families share: it takes the gathering's listing, logs what could
 * not be used, and gives out file contents read now or ahead. listContainers comes first and
 * yields the checked names; ContainerFiles::Read then asks FilesReadAhead for a file and falls
 * back to the reader. A store of files read ahead goes through Start, Read and Find in that order
 * and has no lock, so Find must wait until the thread running Read is done. A family's skipped
 * names and failed reads are counted by ContainerWarnings::Allow, and Finish reports the surplus.
 */
#include "internal/metrics/collection.h"

#include <algorithm>

#include "internal/lxc/lxc_library.h"
#include "pkg/utils/text.h"

namespace corvid::metrics {

bool ContainerWarnings::Allow() {
  if (logged_ < kMaxContainerWarnings) {
    ++logged_;
    return true;
  }
  // With 103 warnings asked for, logged_ stops at 100 and unlogged_ ends at 3, the number Finish
  // reports.
  ++unlogged_;
  return false;
}

namespace {

// Where the gathering reads each listed container, told once per gathering
// by the family that listed: a debug line naming the directory, and a
// warning with the cause for a container that could not be placed.
void logPlacements(lxc::Lxc& reader, const std::source_location& caller) {
  using logger::Level;
  using logger::Log;
  for (const lxc::Lxc::Repeat& r : reader.RepeatedNames()) {
    Log(Level::Warning, caller,
        "Container {} is listed by lxcpath {} and again by lxcpath {}: collected once, from {}",
        utils::Quote(r.name), r.first, r.again, r.first);
  }
  const bool debug = logger::Enabled(Level::Debug);
  std::size_t warned = 0;
  for (lxc::ContainerName name : reader.GetCheckedNames().safe) {
    const lxc::Lxc::Placement p = reader.Place(name);
    if (!p.found) {
      if (p.cause == nullptr) continue;
      // A container LXC no longer runs is the families' "container not
      // found"; an ask that failed is a fault of its own.
      if (p.cause->Is(utils::ErrorCode::kNotFound)) {
        Log(Level::Debug, caller, "Container {} cgroup not found: {}", name.view(), *p.cause);
      } else if (warned++ < ContainerWarnings::kMaxContainerWarnings) {
        Log(Level::Warning, caller, "Container {} cgroup not found: {}", name.view(), *p.cause);
      }
      continue;
    }
    if (!debug) continue;
    if (p.placed.empty()) {
      Log(Level::Debug, caller, "Container {} cgroup: {}{}{} (fixed place)", name.view(),
          reader.CgroupRoot(), p.prefix, name.view());
    } else if (p.ambiguous) {
      Log(Level::Debug, caller,
          "Container {} cgroup: {}{} (init {}'s cgroup; lxc.payload.{} has a retry sibling -N)",
          name.view(), reader.CgroupRoot(), p.placed, p.initPid, name.view());
    } else {
      Log(Level::Debug, caller, "Container {} cgroup: {}{} (init {}'s cgroup)", name.view(),
          reader.CgroupRoot(), p.placed, p.initPid);
    }
  }
  // The condition above increments warned past the limit too, so it counts every failure other
  // than kNotFound: 103 of them give 100 lines and a remainder of 3 here.
  if (warned > ContainerWarnings::kMaxContainerWarnings) {
    Log(Level::Warning, caller, "{} more containers not found left unlogged",
        warned - ContainerWarnings::kMaxContainerWarnings);
  }
}

}  // namespace

const lxc::CheckedNames* listContainers(prom::Sink& sink, lxc::Lxc& reader,
                                        std::string_view statName, ContainerWarnings& warnings,
                                        const std::source_location& caller, bool& ok) {
  using logger::Level;
  using logger::Log;
  // Asked before ListOnce: afterwards the family that ran the listing looks like the later ones,
  // and the placements are to be logged by it alone.
  const bool first = !reader.Listed();
  if (const utils::Error& err = reader.ListOnce(sink.Deadline())) {
    Log(Level::Warning, caller, "Listing the containers for the {} stat failed: {}", statName, err);
    // No return here: the lines below still run, and the names decide whether there is anything to
    // collect.
    ok = false;
  }
  if (first) logPlacements(reader, caller);
  // The listing and the asks for inits go to lxc-ls instead: told once.
  if (const auto failure = lxc::LxcLibrary::Shared().TakeFailure()) {
    Log(Level::Warning, caller, "liblxc cannot be loaded, so lxc-ls is asked instead: {}",
        *failure);
  }
  const std::vector<std::string>& names = reader.GetContainerNameAll();
  // ok is left alone, so a host without containers is no failure while a failed listing stays one.
  if (names.empty()) {
    Log(Level::Warning, caller, "No container found");
    return nullptr;
  }
  Log(Level::Debug, caller, "Get container name all: {}", NameList{names});
  const lxc::CheckedNames& checked = reader.GetCheckedNames();
  for (std::string_view name : checked.unsafe) {
    if (!warnings.Allow()) continue;
    Log(Level::Warning, caller, "Skipping container {}: the name cannot be a cgroup directory",
        lxc::ShownName(name));
  }
  return &checked;
}

void ContainerWarnings::Finish() {
  if (unlogged_ == 0) return;
  logger::Log(logger::Level::Warning, caller_,
              "{} more warnings about single containers of the {} stat left unlogged", unlogged_,
              statName_);
  unlogged_ = 0;
}

void FilesReadAhead::Start(std::span<const lxc::ContainerName> names, std::size_t from) {
  names_ = names;
  from_ = from;
  bytes_.clear();
  // One slot per file and container: 500 names from 250 on with 3 files make 750, and container
  // 252 starts at slot 6. A fresh slot says no error and length 0.
  outcomes_.assign((names.size() - from) * files_.size(), Outcome{});
  errors_.clear();
}

void FilesReadAhead::Read(lxc::Lxc& reader, utils::TwoEnds& ends, lxc::Lxc::Scratch& scratch) {
  bool sized = false;
  for (std::size_t c = 0; ends.Back(c);) {
    Outcome* row = outcomes_.data() + (c - from_) * files_.size();
    std::uint32_t gone = kNoError;
    for (std::size_t f = 0; f < files_.size(); ++f) {
      if (gone != kNoError) {
        row[f].error = gone;
        continue;
      }
      std::string_view content;
      if (utils::Error err = reader.ReadFile(names_[c], files_[f], content, scratch)) {
        row[f].error = static_cast<std::uint32_t>(errors_.size());
        if (err.Is(utils::ErrorCode::kContainerGone)) gone = row[f].error;
        errors_.push_back(std::move(err));
        continue;
      }
      // An offset and not a view, because appending may move the bytes; Find makes the view once
      // the appending is over.
      row[f].offset = static_cast<std::uint32_t>(bytes_.size());
      row[f].length = static_cast<std::uint32_t>(content.size());
      bytes_.append(content);
    }
    // The first container's files tell about how much the others hold.
    if (!sized) {
      // The quotient is the number of containers in the store, and needs at least one file: 400
      // bytes from the first of 250 reserve 100000 plus an eighth, 112500.
      const std::size_t all = bytes_.size() * (outcomes_.size() / files_.size());
      bytes_.reserve(all + all / 8);
      sized = true;
    }
  }
}

// position counts from the start of the names given to Start, not from from_, and has to be one
// Read has handled: an untouched slot would pass for an empty file.
bool FilesReadAhead::Find(std::size_t position, std::string_view file, std::string_view& content,
                          utils::Error& err) const {
  for (std::size_t f = 0; f < files_.size(); ++f) {
    if (files_[f] != file) continue;
    const Outcome& o = outcomes_[(position - from_) * files_.size() + f];
    if (o.error != kNoError) {
      err = errors_[o.error];
    } else {
      content = std::string_view(bytes_).substr(o.offset, o.length);
    }
    return true;
  }
  return false;
}

bool ContainerFiles::Read(std::string_view file, std::string_view& content) {
  using logger::Level;
  using logger::Log;
  content = {};
  if (gone_ || !name_) return false;
  utils::Error err;
  // Find also returns true for a read that failed ahead, with err set, so the file is not read
  // again and its error is logged below like a fresh one.
  if (ahead_ == nullptr || !ahead_->Find(position_, file, content, err)) {
    err = reader_.ReadFile(*name_, file, content);
  }
  if (!err) return true;
  content = {};
  if (err.Is(utils::ErrorCode::kContainerGone)) {
    // The directory, not the file, is missing: one warning for the container.
    gone_ = true;
    // Start clears gone_ but not failed_, so one lost container marks the whole collection.
    failed_ = true;
    if (warnings_.Allow()) {
      Log(Level::Warning, caller_, "Get container {} {} stat failed: {}", Name(), group_, err);
    }
    return false;
  }
  if (err.Is(utils::ErrorCode::kNotFound)) {
    Log(Level::Debug, caller_, "Get container {} {} skipped: {}", Name(), file, err);
    return false;
  }
  Broken(file, err);
  return false;
}

void ContainerFiles::Broken(std::string_view file, const utils::Error& err) {
  // Set before the limit is asked, so a failure whose warning is left out still counts.
  failed_ = true;
  if (!warnings_.Allow()) return;
  logger::Log(logger::Level::Warning, caller_, "Get container {} {} failed: {}", Name(), file, err);
}

std::size_t readHere(lxc::Lxc& reader, std::size_t containers) {
  // A result equal to containers tells both collection rules to read everything on the calling
  // thread.
  return reader.SplitReads(containers);
}

void warnStatFailed(ContainerWarnings& warnings, const std::source_location& caller,
                    lxc::ContainerName name, std::string_view statName, const utils::Error& err) {
  if (!warnings.Allow()) return;
  logger::Log(logger::Level::Warning, caller, "Get container {} {} stat failed: {}", name.view(),
              statName, err);
}

void ContainerFiles::Done(std::size_t samples) const {
  logger::Log(logger::Level::Debug, caller_, "Get container {} {}: {} samples", Name(), group_,
              samples);
}

}  // namespace corvid::metrics

fmt::format_context::iterator fmt::formatter<corvid::metrics::NameList>::format(
    const corvid::metrics::NameList& list, fmt::format_context& ctx) const {
  auto out = ctx.out();
  *out++ = '[';
  for (std::size_t i = 0; i < list.names.size(); ++i) {
    if (i > 0) *out++ = ' ';
    const std::string& name = list.names[i];
    if (name.size() > corvid::lxc::kMaxContainerNameLength) {
      // No container's name, and it would make the line as long.
      const std::string shown = corvid::lxc::ShownName(name);
      out = std::copy(shown.begin(), shown.end(), out);
      continue;
    }
    // Reached only by names within the length limit, so an overlong one is not quoted in full.
    if (corvid::utils::HasControlCharacter(name)) {
      const std::string quoted = corvid::utils::Quote(name);
      out = std::copy(quoted.begin(), quoted.end(), out);
      continue;
    }
    out = std::copy(name.begin(), name.end(), out);
  }
  *out++ = ']';
  return out;
}
