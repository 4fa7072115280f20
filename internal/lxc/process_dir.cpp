/*
 * Opens process directories under /proc and reads kernel-made files, with FileOf reducing a
 * process held by descriptor and one known only by id to the same form, a directory and a name
 * relative to it.
 */
#include "internal/lxc/process_dir.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace corvid::lxc {

utils::Error OpenProcessDir(int procRoot, bool procIsKernel, const std::string& procRootPath,
                            int pid, ProcessDir& out) {
  const std::string id = std::to_string(pid);
  out.pid = pid;
  out.path = procRootPath + "/" + id;
  out.kernel = procIsKernel;
  out.fd = utils::UniqueFd(::openat(procRoot, id.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (out.fd.valid()) return {};
  // Saved at once, as building the error text may change errno.
  const int err = errno;
  utils::Error e = utils::PathError("open", out.path, err);
  // Both codes mean the process is gone; the message stays and only the code becomes kNotFound.
  if (err == ENOENT || err == ESRCH) return utils::Error(utils::ErrorCode::kNotFound, e.Message());
  return e;
}

ProcessFile FileOf(const ProcessDir& process, const char* name) {
  // The result refers to the path inside `process` and borrows its descriptor, so `process` must
  // outlive it.
  if (process.fd.valid()) return {process.fd.get(), process.path, name};
  std::string relative = std::to_string(process.pid);
  relative.append("/").append(name);
  return {process.base, process.basePath, std::move(relative)};
}

utils::Error ReadMadeFile(int dir, bool kernelDir, const std::string& dirPath, const char* name,
                          MadeAtOpen made, std::string& buffer, std::size_t& size,
                          std::string& full) {
  full.assign(dirPath).append("/").append(name);
  const StatFilePath path{dir, name, full, 0, made, kernelDir};
  return ReadStatFile(path, buffer, size);
}

}  // namespace corvid::lxc
