/*
 * Turns the kernel's stat texts into a start time in seconds. The two Read functions each fetch a
 * file into the caller's buffer, hand the filled part to the matching parser, and put the file's
 * path in front of a parse error. Their results, boot time and ticks, are then combined by
 * StartTimeSeconds. Both outputs are 0 whenever a read or parse fails.
 */
#include "internal/lxc/start_time.h"

#include <charconv>

#include "internal/lxc/process_dir.h"
#include "internal/lxc/statline.h"

namespace corvid::lxc {
namespace {

// Takes decimal digits only, with no sign, blank or trailing text. For "12x" it returns false but
// has already stored 12 in `out`, so callers reset their output on failure.
bool parseU64(std::string_view text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The position of starttime among the fields after ")": field 3 (state) is
// the first of them, field 22 the twentieth.
constexpr int kStartTimeAfterComm = 22 - 2;

}  // namespace

utils::Error parseBootTime(std::string_view procStat, std::uint64_t& btime) {
  btime = 0;
  std::size_t pos = 0;
  while (pos < procStat.size()) {
    const std::string_view line = statline::nextLine(procStat, pos);
    std::string_view key, value;
    if (line.substr(0, 6) != "btime ") continue;
    if (!statline::splitKeyValue(line, key, value) || !parseU64(value, btime)) {
      btime = 0;
      return utils::Error("invalid btime line");
    }
    return {};
  }
  return utils::Error("no btime line");
}

utils::Error parseStartTicks(std::string_view pidStat, std::uint64_t& ticks) {
  ticks = 0;
  const std::size_t close = pidStat.rfind(')');
  // A missing "(" is caught too: find then gives npos, which is greater than any `close`.
  if (close == std::string_view::npos || pidStat.find('(') > close) {
    return utils::Error("invalid stat format");
  }
  const std::string_view rest = pidStat.substr(close + 1);
  std::size_t pos = 0;
  std::string_view field;
  // With "7 (a) b) S 1 ...", the first pass gives "S" and the twentieth gives starttime. When the
  // fields run out, nextField gives an empty view, which parseU64 refuses.
  for (int i = 0; i < kStartTimeAfterComm; ++i) field = statline::nextField(rest, pos);
  if (!parseU64(field, ticks)) {
    ticks = 0;
    return utils::Error("invalid stat format");
  }
  return {};
}

double StartTimeSeconds(std::uint64_t btime, std::uint64_t ticks, long ticksPerSecond) {
  // Dividing as doubles keeps the fraction: btime 1000 and 250 ticks at 100 per second give
  // 1002.5.
  return static_cast<double>(btime) +
         static_cast<double>(ticks) / static_cast<double>(ticksPerSecond);
}

utils::Error ReadBootTime(int procRoot, bool procIsKernel, const std::string& procRootPath,
                          std::string& buffer, std::uint64_t& btime) {
  btime = 0;
  std::size_t size = 0;
  std::string full;
  if (auto err = ReadMadeFile(procRoot, procIsKernel, procRootPath, "stat", MadeAtOpen::kRecord,
                              buffer, size, full)) {
    return err;
  }
  // The buffer may be longer than what was read, so the view stops at `size`.
  if (auto err = parseBootTime(std::string_view(buffer.data(), size), btime)) {
    return err.Wrap(full + ": ");
  }
  return {};
}

utils::Error ReadStartTicks(const ProcessDir& process, std::string& buffer, std::uint64_t& ticks) {
  ticks = 0;
  std::size_t size = 0;
  std::string full;
  const ProcessFile file = FileOf(process, "stat");
  if (auto err = ReadMadeFile(file.dir, process.kernel, file.dirPath, file.name.c_str(),
                              MadeAtOpen::kRecord, buffer, size, full)) {
    return err;
  }
  if (auto err = parseStartTicks(std::string_view(buffer.data(), size), ticks)) {
    return err.Wrap(full + ": ");
  }
  return {};
}

}  // namespace corvid::lxc
