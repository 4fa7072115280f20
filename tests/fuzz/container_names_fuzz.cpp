// The listing splitter and the name check on arbitrary output.

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_util.h"

using namespace corvid::lxc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> names = splitContainerNames(text);

  // Names are non-empty, free of white space, and stand in the output in order.
  std::size_t pos = 0;
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  std::string joined;
  for (const std::string& name : names) {
    fuzz::check(!name.empty(), "empty name");
    for (char c : name) fuzz::check(!fuzz::asciiSpace(c), "white space inside a name");
    const std::size_t at = text.find(name, pos);
    fuzz::check(at != std::string_view::npos, "name not in the output in order");
    pos = at + name.size();
    joined += name;

    if (IsSafeContainerName(name)) {
      fuzz::check(name != "." && name != "..", "dot name called safe");
      fuzz::check(name.find('/') == std::string::npos, "slash in a safe name");
      fuzz::check(name.find('\0') == std::string::npos, "NUL in a safe name");
      for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        fuzz::check(b >= 0x20 && b != 0x7f, "control byte in a safe name");
      }
      fuzz::check(name.find("\xc2\x9b") == std::string::npos, "the C1 CSI in a safe name");
      fuzz::check(name.size() <= kMaxContainerNameLength, "a safe name longer than a file name");
    }
    // What a log line shows of any name is bounded: four bytes per byte
    // shown at most (\xNN), and the length.
    fuzz::check(ShownName(name).size() <= 4 * kShownNameLength + 40, "a shown name too long");
  }
  if (ascii) {
    std::string squeezed;
    for (char c : text) {
      if (!fuzz::asciiSpace(c)) squeezed += c;
    }
    fuzz::check(joined == squeezed, "ASCII output not split exactly at white space");
  }
  return 0;
}
