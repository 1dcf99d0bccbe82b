// The CPUs a process may use: its affinity mask and its control groups'
// CPU quota.

#include "Cpus.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "FileIo.h"
#include "WorkFiles.h"

namespace {

// Bytes read of a file of /proc or of a control group.
constexpr std::size_t kSmallFileBytes = 1 << 16;

// Address space a run takes on one thread (the program, its libraries and
// locale, the stages' buffers), and what each further worker adds (its
// stack, the chunks it holds in flight, its batch table and sort keys, the
// result lines of the reduce stretches it holds), with the allocator
// fitted to the limit (fit_to_address_space: without that, each thread's
// own malloc arena took 64 MiB more, and twice that while it was made).
// Measured as the least limit at which runs succeed over inputs of 18 and
// 200 MB, with and without -c, under en_US.UTF-8; the costliest, words
// mostly distinct with -c (every batch table full), needs ulimit -v 112000
// on one thread, 176000 on two, 384000 on eight and about 870000 on
// fifteen. Taken with room to spare.
constexpr unsigned long long kBaseAddressSpace = 128ULL << 20;
constexpr unsigned long long kThreadAddressSpace = 64ULL << 20;

bool read_small_file(const std::string &path, std::string *text) {
  const int fd = workfiles::open_path(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = workfiles::read_some(fd, buf, sizeof buf);
    if (n <= 0 || text->size() >= kSmallFileBytes) {
      workfiles::close_fd(fd);
      return n == 0 || text->size() >= kSmallFileBytes;
    }
    text->append(buf, static_cast<std::size_t>(n));
  }
}

// CPUs a quota of quota microseconds per period allows: rounded up, for a
// quota of 1.5 CPUs keeps two threads busy part of the time.
int quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<int>(std::max(1LL, (quota + period - 1) / period));
}

// A mounted control-group hierarchy: where its root (within the hierarchy)
// is mounted.
struct Hierarchy {
  std::string root;  // the hierarchy's path the mount shows
  std::string mount_point;
};

// The cgroup v2 mount, or the v1 mount holding the cpu controller.
bool find_mount(const std::string &mountinfo, bool v2, Hierarchy *out) {
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    // "id parent major:minor root mount-point options [tags] - fstype source super-options"
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, dev, root, mount_point;
    if (!(head >> id >> parent >> dev >> root >> mount_point)) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype, source, options;
    if (!(tail >> fstype >> source >> options)) continue;
    if (v2 ? fstype != "cgroup2" : fstype != "cgroup") continue;
    if (!v2) {
      bool cpu = false;
      std::istringstream opts(options);
      for (std::string o; std::getline(opts, o, ',');) cpu = cpu || o == "cpu";
      if (!cpu) continue;
    }
    *out = {root, mount_point};
    return true;
  }
  return false;
}

// The group's path within a hierarchy from /proc/self/cgroup: the v2 line
// "0::PATH", or the v1 line whose controllers include cpu.
bool group_path(const std::string &proc_cgroup, bool v2, std::string *out) {
  std::istringstream lines(proc_cgroup);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    bool match = v2 ? line.compare(0, a, "0") == 0 && controllers.empty() : false;
    if (!v2) {
      std::istringstream names(controllers);
      for (std::string n; std::getline(names, n, ',');) match = match || n == "cpu";
    }
    if (match) {
      *out = line.substr(b + 1);
      return true;
    }
  }
  return false;
}

// The directories of the group and of its ancestors up to the mount's root.
std::vector<std::string> group_dirs(const Hierarchy &h, const std::string &path) {
  std::vector<std::string> dirs;
  if (path.compare(0, h.root.size(), h.root) != 0) return dirs;  // outside the mount
  std::string rel = h.root == "/" ? path : path.substr(h.root.size());
  for (;;) {
    dirs.push_back(h.mount_point + (rel == "/" ? "" : rel));
    if (rel.empty() || rel == "/") break;
    const std::size_t slash = rel.find_last_of('/');
    rel = slash == 0 || slash == std::string::npos ? "/" : rel.substr(0, slash);
  }
  return dirs;
}

int tightest(int a, int b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

}  // namespace

int cgroup_cpu_limit(const std::string &proc_cgroup, const std::string &mountinfo,
                     const FileReader &read) {
  int limit = 0;
  for (const bool v2 : {true, false}) {
    Hierarchy h;
    std::string path;
    if (!group_path(proc_cgroup, v2, &path) || !find_mount(mountinfo, v2, &h)) continue;
    for (const std::string &dir : group_dirs(h, path)) {
      std::string text;
      if (v2) {
        // "max 100000", or "QUOTA PERIOD".
        if (!read(dir + "/cpu.max", &text)) continue;
        std::istringstream in(text);
        std::string quota;
        long long period = 0;
        if (!(in >> quota >> period) || quota == "max") continue;
        limit = tightest(limit, quota_cpus(std::atoll(quota.c_str()), period));
      } else {
        std::string period;
        if (!read(dir + "/cpu.cfs_quota_us", &text) || !read(dir + "/cpu.cfs_period_us", &period)) {
          continue;
        }
        limit = tightest(limit, quota_cpus(std::atoll(text.c_str()), std::atoll(period.c_str())));
      }
    }
  }
  return limit;
}

int usable_cpus() {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<int>(online) : 1;
  }
  std::string proc_cgroup;
  std::string mountinfo;
  if (read_small_file("/proc/self/cgroup", &proc_cgroup) &&
      read_small_file("/proc/self/mountinfo", &mountinfo)) {
    const int limit = cgroup_cpu_limit(proc_cgroup, mountinfo, read_small_file);
    if (limit > 0) cpus = std::min(cpus, limit);
  }
  return std::max(cpus, 1);
}

int threads_within_address_space(int wanted, unsigned long long limit_bytes) {
  wanted = std::max(wanted, 1);
  if (limit_bytes == 0 || limit_bytes <= kBaseAddressSpace) return limit_bytes == 0 ? wanted : 1;
  const unsigned long long room = (limit_bytes - kBaseAddressSpace) / kThreadAddressSpace + 1;
  return static_cast<int>(
      std::min<unsigned long long>(static_cast<unsigned long long>(wanted), room));
}

unsigned long long address_space_limit() {
  rlimit lim;
  return ::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 0;
}

void fit_to_address_space() {
  if (address_space_limit() == 0) return;
  ::mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  if (::pthread_attr_setstacksize(&attr, kLimitedThreadStack) == 0) {
    ::pthread_setattr_default_np(&attr);
  }
  ::pthread_attr_destroy(&attr);
}

int default_threads() { return threads_within_address_space(usable_cpus(), address_space_limit()); }
