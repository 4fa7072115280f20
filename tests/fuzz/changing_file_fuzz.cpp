// The read of a statistics file while the file changes under it: the input
// is a file's first contents and then a list of changes (rewritten in place,
// overwritten, replaced by rename, truncated, appended to, removed), one made
// before each read() of the reader, whose reads may also come back short.
// Whatever the changes, the reader gives one state the file was in, or the
// file's warning; a read with nothing changing gives the file as it is.
//
// Linked with --wrap=read: the reader's read() calls come here first.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/lxc/cgroup.h"
#include "internal/lxc/cpu.h"
#include "internal/lxc/io.h"
#include "internal/lxc/lxc.h"
#include "internal/lxc/memory.h"
#include "internal/lxc/statfile.h"
#include "tests/fuzz/fuzz_util.h"

using namespace corvid::lxc;

extern "C" ssize_t __real_read(int fd, void* buf, size_t count);

namespace {

constexpr std::size_t kMaxFile = 2 * kMaxStatFileSize;

// The input, read from the front; past its end every take gives zeros.
struct Input {
  const uint8_t* data;
  std::size_t size;
  uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  // A text of up to 255 bytes.
  std::string_view text() {
    const std::size_t n = std::min<std::size_t>(byte(), size);
    const std::string_view out(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return out;
  }
  bool empty() const { return size == 0; }
};

struct Files {
  std::string root;  // holds the container c1
  std::string path;  // c1/<the file read>
  std::string spare;
  bool fineTimes = false;
};

Files& files() {
  static Files f;
  return f;
}

// The changes still to make, one before each read, and what the file's
// contents have been.
struct Script {
  bool armed = false;
  Input ops{nullptr, 0};
  std::size_t chunk = 0;  // the most one read gives; 0: as much as asked
  std::string current;    // what the file at the path holds
  bool exists = true;
  std::unordered_set<std::size_t> states;  // hashes of every contents it had
  void record() { states.insert(std::hash<std::string_view>()(current)); }
};
Script script;

void writeWhole(const std::string& path, std::string_view text, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  fuzz::check(fd >= 0, "cannot open the fuzzed file");
  fuzz::check(::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()),
              "cannot write the fuzzed file");
  ::close(fd);
}

// Makes the next change of the script.
void change() {
  Files& f = files();
  Input& in = script.ops;
  if (in.empty()) return;
  const uint8_t op = in.byte();
  switch (op % 8) {
    case 0: {  // rewritten in place: truncated, then written
      script.current = in.text();
      writeWhole(f.path, script.current, O_TRUNC);
      script.exists = true;
      break;
    }
    case 1: {  // overwritten from the start, not truncated
      const std::string_view text = in.text();
      if (!script.exists) script.current.clear();
      writeWhole(f.path, text, 0);
      script.current.replace(0, std::min(text.size(), script.current.size()), text);
      script.exists = true;
      break;
    }
    case 2: {  // replaced by a new file renamed over it
      script.current = in.text();
      writeWhole(f.spare, script.current, O_TRUNC);
      fuzz::check(::rename(f.spare.c_str(), f.path.c_str()) == 0, "cannot rename");
      script.exists = true;
      break;
    }
    case 3: {  // truncated
      if (!script.exists) return;
      const std::size_t high = in.byte();
      const std::size_t at = (high << 8 | in.byte()) % (script.current.size() + 1);
      fuzz::check(::truncate(f.path.c_str(), static_cast<off_t>(at)) == 0, "cannot truncate");
      script.current.resize(at);
      break;
    }
    case 4: {  // appended to, the text repeated up to past the size limit
      if (!script.exists) return;
      const std::string_view text = in.text();
      std::size_t times = std::size_t{1} << (in.byte() % 16);
      if (text.empty()) return;
      times = std::min(times, (kMaxFile - std::min(kMaxFile, script.current.size())) / text.size());
      std::string more;
      for (std::size_t i = 0; i < times; ++i) more += text;
      const int fd = ::open(f.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      fuzz::check(fd >= 0, "cannot open to append");
      fuzz::check(::write(fd, more.data(), more.size()) == static_cast<ssize_t>(more.size()),
                  "cannot append");
      ::close(fd);
      script.current += more;
      break;
    }
    case 5:  // removed
      ::unlink(f.path.c_str());
      script.current.clear();
      script.exists = false;
      break;
    case 6:  // reads from now on give at most this many bytes
      script.chunk = in.byte();
      return;
    default:  // a read with nothing changed before it
      return;
  }
  script.record();
}

// Parses what was read as the file's own parser does; the parsers' results
// are checked by their own targets.
void parse(int which, std::string_view text) {
  CPUStat cpu;
  MemoryStat memory;
  IoStat io;
  CgroupStat cgroup;
  switch (which) {
    case 0:
      (void)parseCPUStat(text, cpu);
      break;
    case 1:
      (void)parseMemoryStat(text, memory);
      break;
    case 2:
      (void)parseIoStat(text, io);
      break;
    default:
      (void)parseCgroupStat(text, cgroup);
      break;
  }
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Whether a change made right after a status query always shows in the
// modification time; where changes are stamped with a coarse tick, two
// states of one tick cannot be told apart by any reader, and only crashes
// are checked.
bool changesAfterAQueryAreSeen(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool seen = true;
  for (int i = 0; i < 200 && seen; ++i) {
    struct stat before, after;
    seen = ::fstat(fd, &before) == 0 && ::pwrite(fd, "x", 1, 0) == 1 && ::fstat(fd, &after) == 0 &&
           (before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
            before.st_mtim.tv_nsec != after.st_mtim.tv_nsec);
  }
  ::close(fd);
  ::unlink(path.c_str());
  return seen;
}

}  // namespace

extern "C" ssize_t __wrap_read(int fd, void* buf, size_t count) {
  if (!script.armed) return __real_read(fd, buf, count);
  change();
  if (script.chunk != 0) count = std::min(count, script.chunk);
  return __real_read(fd, buf, count);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Files& f = files();
  namespace fs = std::filesystem;
  const fs::path base =
      fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / "corvid-changing-XXXXXX").string();
  fuzz::check(::mkdtemp(tmpl.data()) != nullptr, "cannot make a directory");
  f.root = tmpl;
  fs::create_directories(f.root + "/c1");
  f.spare = f.root + "/c1/spare";
  f.fineTimes = changesAfterAQueryAreSeen(f.spare);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(files().root, ec);
  });
  if (!f.fineTimes) std::fprintf(stderr, "coarse modification times: checking crashes only\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr const char* kNames[] = {"cpu.stat", "memory.stat", "io.stat", "cgroup.stat"};
  Files& f = files();
  Input in{data, size};
  const int which = in.byte() % 4;
  f.path = f.root + "/c1/" + kNames[which];

  script = Script{};
  script.current = in.text();
  writeWhole(f.path, script.current, O_TRUNC);
  script.record();
  script.ops = in;

  Lxc reader(f.root, "/nonexistent/lxc-ls");
  const ContainerName c1 = *ContainerName::Check("c1");
  std::string_view content;
  script.armed = true;
  const corvid::utils::Error err = reader.ReadFile(c1, kNames[which], content);
  script.armed = false;

  if (err) {
    const std::string& m = err.Message();
    fuzz::check(err.Is(corvid::utils::ErrorCode::kNotFound) ||
                    endsWith(m, ": file changed while read") ||
                    endsWith(m, ": file too large (over 1 MiB)"),
                "a warning other than the file's");
  } else {
    fuzz::check(content.size() <= kMaxStatFileSize, "more than the limit read");
    if (f.fineTimes) {
      fuzz::check(script.states.count(std::hash<std::string_view>()(content)) == 1,
                  "what was read is no state the file was in");
    }
    parse(which, content);
  }

  // Nothing changes now: the file is read as it is.
  script.chunk = 0;
  const corvid::utils::Error again = reader.ReadFile(c1, kNames[which], content);
  if (!script.exists) {
    fuzz::check(again.Is(corvid::utils::ErrorCode::kNotFound), "a removed file was read");
  } else if (script.current.size() > kMaxStatFileSize) {
    fuzz::check(endsWith(again.Message(), ": file too large (over 1 MiB)"), "no size warning");
  } else {
    fuzz::check(!again && content == script.current, "a file left alone not read as it is");
  }
  ::unlink(f.path.c_str());
  return 0;
}
