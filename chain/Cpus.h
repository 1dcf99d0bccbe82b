// How many CPUs this process may use: those of its affinity mask
// (sched_getaffinity, as taskset and cpusets set it), no more than its
// control group's CPU quota allows (cgroup v2 cpu.max, or v1
// cpu.cfs_quota_us over cpu.cfs_period_us, the smallest along the group's
// ancestors). The chain's default number of threads.

#ifndef VERBAMILL_CHAIN_CPUS_H_
#define VERBAMILL_CHAIN_CPUS_H_

#include <functional>
#include <string>

// The CPUs this process may use: at least 1.
int usable_cpus();

// The threads, at most wanted, that an address-space limit of limit_bytes
// (RLIMIT_AS; 0 for none) leaves room for: the run's own need, then the
// buffers, stack and allocator arena of each further thread. At least 1.
int threads_within_address_space(int wanted, unsigned long long limit_bytes);

// The default number of threads: usable_cpus(), no more than this
// process's RLIMIT_AS leaves room for.
int default_threads();

// Reads a whole small file into *text; false when it cannot.
using FileReader = std::function<bool(const std::string &path, std::string *text)>;

// The CPUs the control groups of a process allow, from the text of its
// /proc/self/cgroup and /proc/self/mountinfo, reading the groups' files
// with read: ceil(quota / period) of the tightest quota on the way from the
// process's group up to the root of its hierarchy, or 0 when no quota is
// set (or none can be read).
int cgroup_cpu_limit(const std::string &proc_cgroup, const std::string &mountinfo,
                     const FileReader &read);

#endif  // VERBAMILL_CHAIN_CPUS_H_
