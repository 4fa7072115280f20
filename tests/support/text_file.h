#pragma once

// Texts of the source tree that tests read whole: documents, packaged files.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvid::testing_support {

// The whole file at `path`; empty when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `text` split at its newlines, without them.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace corvid::testing_support
