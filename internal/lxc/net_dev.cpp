/*
 * Turns the kernel's interface table into NetDevice records. ReadNetDev fills the caller's buffer
 * and hands the bytes read to parseNetDev, which checks the headers and passes each later
 * non-blank line to parseLine. The names view that buffer, so it must stay unchanged while the
 * records are in use. Parsing keeps hidden interfaces too; HiddenInterface is a separate test.
 */
#include "internal/lxc/net_dev.h"

#include <array>

#include "internal/lxc/process_dir.h"
#include "internal/lxc/statline.h"
#include "pkg/utils/ascii.h"

namespace corvid::lxc {
namespace {

const utils::Error kErrHeader("invalid net/dev header");

utils::Error lineError(std::string_view line) {
  return utils::Error("invalid net/dev line: " + std::string(utils::TrimSpace(line)));
}

// A plain unsigned decimal up to 2^64-1, exactly.
bool readU64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (!utils::IsDigit(c)) return false;
    // Either step can overflow: for 18446744073709551616 the product 18446744073709551610 still
    // fits and adding 6 does not.
    if (__builtin_mul_overflow(n, 10u, &n) ||
        __builtin_add_overflow(n, static_cast<unsigned>(c - '0'), &n)) {
      return false;
    }
  }
  out = n;
  return true;
}

bool parseLine(std::string_view line, NetDevice& dev) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  dev.Name = utils::TrimSpace(line.substr(0, colon));
  if (dev.Name.empty()) return false;
  for (char c : dev.Name) {
    // Padding around the name is already trimmed, so "  eth0" passes while "eth 0" is refused.
    if (utils::IsSpace(c)) return false;
  }
  std::array<std::uint64_t, kNetDevColumns> columns{};
  const std::string_view rest = line.substr(colon + 1);
  std::size_t pos = 0;
  // All sixteen columns are converted though only eight are kept, so a malformed unused one also
  // rejects the line.
  for (auto& column : columns) {
    if (!readU64(statline::nextField(rest, pos), column)) return false;
  }
#define CORVID_SET(column, name, field) dev.field = columns[column];
  CORVID_NET_DEV_FIELDS(CORVID_SET)
#undef CORVID_SET
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr stops at the end of s, so a shorter s simply compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

utils::Error parseNetDev(std::string_view text, std::vector<NetDevice>& out) {
  out.clear();
  std::size_t pos = 0;
  for (int header = 0; header < 2; ++header) {
    if (pos > text.size() || statline::nextLine(text, pos).find('|') == std::string_view::npos) {
      return kErrHeader;
    }
  }
  while (pos < text.size()) {
    const std::string_view line = statline::nextLine(text, pos);
    if (utils::TrimSpace(line).empty()) continue;
    NetDevice dev;
    if (!parseLine(line, dev)) {
      // One bad line drops the interfaces already parsed, so no partial list is returned.
      out.clear();
      return lineError(line);
    }
    out.push_back(dev);
  }
  return {};
}

bool HiddenInterface(std::string_view name) {
  return name == "lo" || startsWith(name, "veth") || startsWith(name, "docker") ||
         startsWith(name, "nerdctl");
}

utils::Error ReadNetDev(const ProcessDir& process, std::string& buffer, std::vector<NetDevice>& out,
                        std::string& full) {
  out.clear();
  std::size_t size = 0;
  const ProcessFile file = FileOf(process, "net/dev");
  if (auto err = ReadMadeFile(file.dir, process.kernel, file.dirPath, file.name.c_str(),
                              MadeAtOpen::kListing, buffer, size, full)) {
    return err;
  }
  if (auto err = parseNetDev(std::string_view(buffer.data(), size), out)) {
    return err.Wrap(full + ": ");
  }
  return {};
}

}  // namespace corvid::lxc
