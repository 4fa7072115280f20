#include "internal/lxc/names.h"

#include <algorithm>

#include "pkg/utils/text.h"

namespace corvid::lxc {
namespace {

// Unicode white space, as the listing's output may use any of it.
bool isUnicodeSpace(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::vector<std::string> splitContainerNames(std::string_view output) {
  std::vector<std::string> names;
  std::size_t start = 0;
  bool inName = false;
  for (std::size_t i = 0; i < output.size();) {
    char32_t cp;
    std::size_t n = utils::DecodeUtf8(output, i, cp);
    const bool space = n > 0 && isUnicodeSpace(cp);
    if (n == 0) n = 1;  // a stray byte belongs to a name
    if (space && inName) {
      names.emplace_back(output.substr(start, i - start));
      inName = false;
    } else if (!space && !inName) {
      start = i;
      inName = true;
    }
    i += n;
  }
  if (inName) names.emplace_back(output.substr(start));
  return names;
}

bool IsSafeContainerName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxContainerNameLength) {
    return false;
  }
  constexpr std::string_view kSlashOrNul("/\0", 2);
  return name.find_first_of(kSlashOrNul) == std::string_view::npos && utils::ValidUtf8(name) &&
         !utils::HasControlCharacter(name);
}

std::optional<ContainerName> ContainerName::Check(std::string_view name) {
  if (!IsSafeContainerName(name)) return std::nullopt;
  return ContainerName(name);
}

std::string ShownName(std::string_view name) {
  if (name.size() <= kShownNameLength) return utils::Quote(name);
  // Cut at the start of a character, so the part shown stays readable.
  std::size_t cut = kShownNameLength;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return utils::Quote(name.substr(0, cut)) + "... (" + std::to_string(name.size()) + " bytes)";
}

utils::Error CheckContainerNames(const std::vector<std::string>& listed, CheckedNames& out,
                                 utils::Deadline deadline) {
  // How many names are checked between two looks at the clock.
  constexpr std::size_t kNamesPerLook = 4096;
  out.safe.clear();
  out.unsafe.clear();
  const auto late = [&] {
    if (utils::Clock::now() < deadline) return false;
    out.safe.clear();
    out.unsafe.clear();
    return true;
  };
  const auto lateError = [&](std::size_t checked) {
    return utils::Error("the scrape deadline passed while checking the listed names (" +
                        std::to_string(checked) + " of " + std::to_string(listed.size()) +
                        " checked)");
  };
  out.safe.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i % kNamesPerLook == 0 && late()) return lateError(i);
    const std::string& name = listed[i];
    if (const auto checked = ContainerName::Check(name)) {
      out.safe.push_back(*checked);
    } else {
      out.unsafe.push_back(name);
    }
  }
  // Listings rarely repeat a name; sorting brings any repeats together. The
  // listing prints its names sorted already, which a check finds in one pass.
  if (!std::is_sorted(out.safe.begin(), out.safe.end())) {
    if (out.safe.size() > kNamesPerLook && late()) return lateError(listed.size());
    std::sort(out.safe.begin(), out.safe.end());
  }
  out.safe.erase(std::unique(out.safe.begin(), out.safe.end()), out.safe.end());
  return {};
}

}  // namespace corvid::lxc
