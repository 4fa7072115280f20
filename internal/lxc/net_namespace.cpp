#include "internal/lxc/net_namespace.h"

#include <sys/stat.h>

#include <cerrno>

#include "pkg/utils/file.h"

namespace corvid::lxc {

utils::Error ReadNetNamespace(int dir, const std::string& dirPath, NamespaceId& out) {
  out = NamespaceId{};
  struct stat st;
  if (::fstatat(dir, "ns/net", &st, 0) != 0) {
    const int err = errno;
    utils::Error e = utils::PathError("stat", dirPath + "/ns/net", err);
    if (err == ENOENT || err == ESRCH)
      return utils::Error(utils::ErrorCode::kNotFound, e.Message());
    return e;
  }
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  return {};
}

}  // namespace corvid::lxc
