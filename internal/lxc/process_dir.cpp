#include "internal/lxc/process_dir.h"

#include <fcntl.h>

#include <cerrno>

#include "internal/lxc/statfile.h"

namespace corvid::lxc {

utils::Error OpenProcessDir(int procRoot, const std::string& procRootPath, int pid,
                            ProcessDir& out) {
  out.pid = pid;
  out.path = procRootPath + "/" + std::to_string(pid);
  out.fd = utils::UniqueFd(
      ::openat(procRoot, std::to_string(pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (out.fd.valid()) return {};
  const int err = errno;
  utils::Error e = utils::PathError("open", out.path, err);
  if (err == ENOENT || err == ESRCH) return utils::Error(utils::ErrorCode::kNotFound, e.Message());
  return e;
}

utils::Error ReadListingFile(int dir, const std::string& dirPath, const char* name,
                             std::string& buffer, std::size_t& size, std::string& full) {
  full.assign(dirPath).append("/").append(name);
  const StatFilePath path{dir, name, full, 0, true};
  return ReadStatFile(path, buffer, size);
}

}  // namespace corvid::lxc
