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
