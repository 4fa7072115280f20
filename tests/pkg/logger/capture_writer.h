#pragma once

// A log writer for tests: keeps every line of the file phase in a vector that
// the test owns and reads.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"

namespace corvid::logger {

class CaptureWriter : public Writer {
 public:
  // `lines` must outlive the writer's use by the logger.
  explicit CaptureWriter(std::vector<std::string>* lines) : lines_(lines) {}
  utils::Error Write(std::string_view line) override {
    lines_->emplace_back(line);
    return {};
  }

 private:
  std::vector<std::string>* lines_;
};

}  // namespace corvid::logger
