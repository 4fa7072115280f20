#pragma once

// The reading that both configuration files share, corvid.yaml and the web
// configuration file: the file itself is read only when it is a regular
// file of a bounded size, and a document whose mapping names a key twice is
// refused, since the YAML reader would quietly keep one of the values.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/file.h"

namespace corvid::yaml {

// The largest configuration file read: far above any real one, and small
// enough that the YAML reader's tree of it stays a few tens of MiB.
inline constexpr std::size_t kMaxFileSize = std::size_t{1} << 20;

// Reads the configuration file at `path`: a regular file of at most
// kMaxFileSize bytes (see utils::ReadRegularFile for `step`).
utils::Error ReadFile(const std::string& path, std::string& text, utils::ReadStep& step);

// A key that a mapping names twice.
struct DuplicateKey {
  std::string key;
  // The top-level key under which the mapping lies; empty for the top-level
  // mapping itself.
  std::string section;
  int firstLine = 0;  // 1-based
  int line = 0;       // the repetition

  // "line 9: key \"web\" appears twice (first on line 3)"
  std::string Describe() const;
};

// Lists the keys that some mapping of the first document of `text` repeats,
// in the order of their repetitions. Keys are compared by their text; keys
// that are not scalars are not compared. A syntax error gives the reader's
// error ("yaml: line 2: ...").
utils::Error FindDuplicateKeys(std::string_view text, std::vector<DuplicateKey>& duplicates);

// The first repetition as an error, or none.
utils::Error RefuseDuplicateKeys(std::string_view text);

// "yaml: line 3: ..." for an exception of the YAML reader.
utils::Error ReaderError(const std::exception& e);

}  // namespace corvid::yaml
