// Tests of the count of CPUs a process may use: its affinity mask, and the
// quotas of its control groups read from a made-up file tree.

#include "Cpus.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <map>
#include <string>
#include <thread>

#include "test_support.h"

namespace {

// A file tree of control groups, for cgroup_cpu_limit to read.
FileReader reader_of(const std::map<std::string, std::string> &files) {
  // Captures files by copy, so the reader holds its own tree and does not depend on the caller's
  // map.
  return [files](const std::string &path, std::string *text) {
    const auto it = files.find(path);
    // A path absent from the map acts as a file that cannot be read, which cgroup_cpu_limit passes
    // over on its way to the parent group.
    if (it == files.end()) return false;
    *text = it->second;
    return true;
  };
}

// With "/" as the mounted root, a group's whole path is appended to the mount point: /job is
// looked up in /sys/fs/cgroup/job.
constexpr const char kV2Mount[] =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// The v1 search passes the tmpfs line, whose type is not cgroup, and stops at the second, whose
// options include cpu.
constexpr const char kV1Mounts[] =
    "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";

// Quotas round up: 250000 over 100000 gives (250000 + 99999) / 100000 = 3. With a parent, the
// smaller of 8 and 2 counts. In the container case the group's path equals the mounted root, so
// nothing is left to append and cpu.max is read at the mount point itself. The garbage line has no
// colon, so no group is found and no file is read.
TEST(Cpus, CgroupQuotasAreReadUpToTheRootOfTheHierarchy) {
  const struct {
    const char *label;
    std::string proc_cgroup;
    std::string mountinfo;
    std::map<std::string, std::string> files;
    // 0 means that no quota applies, not that no CPU is allowed.
    int cpus;
  } cases[] = {
      {"v2, no quota",
       "0::/user.slice/run\n",
       kV2Mount,
       {{"/sys/fs/cgroup/user.slice/run/cpu.max", "max 100000\n"}},
       0},
      {"v2, two and a half CPUs: three",
       "0::/job\n",
       kV2Mount,
       {{"/sys/fs/cgroup/job/cpu.max", "250000 100000\n"}},
       3},
      {"v2, a parent's tighter quota",
       "0::/a/b\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "800000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
       2},
      {"v2, less than one CPU: one",
       "0::/tiny\n",
       kV2Mount,
       {{"/sys/fs/cgroup/tiny/cpu.max", "10000 100000\n"}},
       1},
      {"v2, a container's own root mounted",
       "0::/docker/abc\n",
       "30 23 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu.max", "400000 100000\n"}},
       4},
      {"v1 cpu controller",
       "4:memory:/x\n3:cpu,cpuacct:/x\n0::/\n",
       kV1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 without a quota",
       "3:cpu,cpuacct:/x\n",
       kV1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       0},
      {"nothing mounted", "0::/job\n", "", {}, 0},
      {"unreadable files", "0::/job\n", kV2Mount, {}, 0},
      {"garbage", "junk\n", "junk - junk\n", {{"/sys/fs/cgroup/cpu.max", "x y\n"}}, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(cgroup_cpu_limit(c.proc_cgroup, c.mountinfo, reader_of(c.files)), c.cpus) << c.label;
  }
}

// Narrows the mask to one CPU and expects the count to follow, then to return with the old mask.
TEST(Cpus, TheAffinityMaskBoundsTheCount) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  const int all = usable_cpus();
  EXPECT_GE(all, 1);
  // Not an equality: a control group's quota on the machine running the test may lower the count
  // below the mask's.
  EXPECT_LE(all, CPU_COUNT(&saved));
  // CPU 0 may be outside the mask, and a CPU not allowed here could make sched_setaffinity fail,
  // so the lowest allowed one is taken.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_cpus(), 1);
  // Later tests on this thread would otherwise keep the one-CPU mask.
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(usable_cpus(), all);
}

// 1000000 KiB is about 976 MiB; less the base 128 MiB, that holds 13 further shares of 64 MiB, so
// 14 threads with the first. 300000 KiB holds two shares, so 3.
TEST(Cpus, AnAddressSpaceLimitLeavesRoomForFewerThreads) {
  constexpr unsigned long long kMiB = 1ULL << 20;
  const struct {
    int wanted;
    unsigned long long limit;
    int threads;
  } cases[] = {
      {16, 0, 16},                  // no limit
      {16, 1000000 * 1024ULL, 14},  // ulimit -v 1000000
      {16, 300000 * 1024ULL, 3},
      {16, 100 * kMiB, 1},  // below a one-thread run's own need
      {2, 4096 * kMiB, 2},  // never more than wanted
      {0, 0, 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(threads_within_address_space(c.wanted, c.limit), c.threads)
        << c.wanted << " threads, limit " << c.limit;
  }
}

// The stack size of a thread started now.
std::size_t new_thread_stack() {
  // Stays 0 when the attributes cannot be read, which matches no real stack size.
  std::size_t size = 0;
  std::thread t([&size] {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
  });
  // The thread writes size by reference, so it must have ended before size is read.
  t.join();
  return size;
}

// Under an address-space limit the threads started afterwards get the
// small stack; without one nothing changes.
TEST(Cpus, ThreadsStartedUnderAnAddressSpaceLimitGetSmallStacks) {
#ifdef VERBAMILL_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve terabytes of address space: a limit stops them";
#endif
  // The limit, the malloc setting and the default thread attributes hold for a whole process, so
  // each half runs in a child and reports through its exit status.
  const vmtest::RunResult none = vmtest::run_in_child([] {
    const std::size_t before = new_thread_stack();
    fit_to_address_space();
    if (new_thread_stack() != before) _exit(1);
  });
  EXPECT_EQ(none.status, 0) << none.err;
  const vmtest::RunResult limited = vmtest::run_in_child([] {
    // Only the soft limit is finite; it is the one address_space_limit reads.
    const rlimit lim = {std::uint64_t{4} << 30, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
    fit_to_address_space();
    if (new_thread_stack() != kLimitedThreadStack) _exit(1);
  });
  EXPECT_EQ(limited.status, 0) << limited.err;
}

}  // namespace
