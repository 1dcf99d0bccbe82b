// How many CPUs this process may use: those of its affinity mask
// (sched_getaffinity, as taskset and cpusets set it), no more than its
// control group's CPU quota allows (cgroup v2 cpu.max, or v1
// cpu.cfs_quota_us over cpu.cfs_period_us, the smallest along the group's
// ancestors), and no more than an address-space limit leaves room for. The
// chain's default number of threads, and how its threads are fitted to an
// address-space limit.

#ifndef VERBAMILL_CHAIN_CPUS_H_
#define VERBAMILL_CHAIN_CPUS_H_

#include <functional>
#include <string>

// The CPUs this process may use: at least 1.
int usable_cpus();

// The threads, at most wanted, that an address-space limit of limit_bytes
// (RLIMIT_AS; 0 for none) leaves room for: the run's own need on one
// thread, then what each further worker adds (its stack, and the buffers
// and tables of the work it holds at once), with the allocator fitted to
// the limit (fit_to_address_space). At least 1.
int threads_within_address_space(int wanted, unsigned long long limit_bytes);

// This process's address-space limit (RLIMIT_AS) in bytes; 0 for none.
unsigned long long address_space_limit();

// Under an address-space limit, makes threads cost no more of it than they
// use: one malloc arena for every thread (glibc reserves 64 MiB of address
// space for each arena of its own a thread gets, and twice that while it
// makes one) and stacks of kLimitedThreadStack for the threads started
// afterwards. Does nothing without a limit.
// REQUIRES: called before the process starts a thread.
void fit_to_address_space();

// The stack of a thread started after fit_to_address_space under a limit:
// a worker's deepest call takes a small part of it.
inline constexpr unsigned long long kLimitedThreadStack = 1ULL << 20;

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
