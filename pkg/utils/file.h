#pragma once

// Small file-system queries and the error texts of failed file operations.

#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace corvid::utils {

// True when the status of `path` can be queried (it need not be readable).
bool FileExists(const std::string& path);

// The error of a failed system call on a path, such as
// "open /etc/x.yaml: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int errnum);

// Reads the whole file at `path` into `contents`. Failures are PathErrors
// of the "open" or "read" step; `opened` tells which step failed.
Error ReadFile(const std::string& path, std::string& contents, bool& opened);
Error ReadFile(const std::string& path, std::string& contents);

}  // namespace corvid::utils
