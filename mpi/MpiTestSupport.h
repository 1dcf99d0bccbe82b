// Test support of VerbamillMPI: running the program under mpirun with the
// launcher flags the test machines need (chosen here only), running the
// real VerbamillChain for the result to compare with, the chain's
// one-reducer result regrouped as more than sixteen ranks write it, and the
// kernel's files whose size cannot be trusted.

#ifndef VERBAMILL_MPI_MPITESTSUPPORT_H_
#define VERBAMILL_MPI_MPITESTSUPPORT_H_

#include <string>
#include <vector>

#include "test_support.h"

namespace mpitest {

// Full path of the built VerbamillMPI and of the real chain.
std::string mpi_program();
std::string chain_program();

// How a run is launched.
struct Launch {
  bool quiet = true;     // mpirun -q: none of its own help texts
  bool network = false;  // ranks on several hosts: TCP between them
  bool grace = false;    // mpirun's own grace between its SIGTERM and SIGKILL to the ranks
                         // of a failed job (one second), instead of none
  std::vector<std::string> mpirun_extra;  // more mpirun options (before the program)
  vmtest::Stdio stdio{};                  // the run's standard descriptors
};

// The mpirun command line without the program: mpirun itself first, then
// the flags every test run takes (root allowed, oversubscription, the
// transports: shared memory without the single-copy mechanism, and TCP
// when launch.network, yielding when idle, no grace time before killing
// the ranks of a failed job unless launch.grace), then launch's extras.
std::vector<std::string> mpirun_command(const Launch &launch = {});

// Runs `mpirun -n ranks VerbamillMPI args...` in cwd, env on top of this
// process's environment.
vmtest::RunResult run_mpi(int ranks, const std::vector<std::string> &args, const std::string &cwd,
                          const std::vector<std::string> &env = {}, const Launch &launch = {});

// Starts `mpirun -n ranks VerbamillMPI args...` in cwd without waiting
// for its end, as run_mpi runs it.
vmtest::Started start_mpi(int ranks, const std::vector<std::string> &args, const std::string &cwd,
                          const std::vector<std::string> &env = {}, const Launch &launch = {});

// The process id of rank of the mpirun whose process id is mpirun_pid (a
// rank on mpirun's host, started by mpirun itself), or -1.
int rank_pid(int mpirun_pid, int rank);

// Runs mpirun over the app contexts apps (each "-n k program args...",
// joined with ":"), for runs whose ranks differ.
vmtest::RunResult run_mpi_apps(const std::vector<std::vector<std::string>> &apps,
                               const std::string &cwd, const std::vector<std::string> &env = {},
                               const Launch &launch = {});

// The result file the real chain writes for `VerbamillChain -q -r reducers
// extra... inputs...` run in cwd (inputs relative to cwd), under env; the
// test fails when the chain does.
std::string chain_result(int reducers, const std::vector<std::string> &inputs,
                         const std::string &cwd, const std::vector<std::string> &env,
                         const std::vector<std::string> &extra = {});

// The lines of a one-reducer result (sorted by line_order) grouped by
// djb2(word) % ranks, each group keeping their order, the groups in rank
// order: what `ranks` reducers write for the same words.
std::string regroup_by_hash(const std::string &one_reducer_result, int ranks);

// Writes the inputs every comparison with the chain uses into dir and
// returns their names: the shipped sample, an empty file, one without
// letters, one word of 300 letters, and text with invalid UTF-8.
std::vector<std::string> write_standard_inputs(const vmtest::ScratchDir &dir);

// Files of this machine whose size says nothing of their bytes, beyond
// /proc/version: a text file of sysfs (whose size says a page), and a
// file of a cgroup2 mount whose size says 0 but which holds text (of
// neither procfs nor sysfs); each "" where there is none.
std::string sysfs_text_file();
std::string sized_zero_cgroup_file();

// True when a process started as `env env_args... LC_ALL=locale` finds the
// locale (locale(1) sets every category from it without complaint).
bool locale_found(const std::string &locale, const std::vector<std::string> &env_args);

// Writes a tree to walk in dir/<name>: text at two depths (the sample
// among it), an empty file, a binary file, a dangling link, a link to a
// directory (not followed) and the result of an earlier run,
// Result/vm.txt holding "earlier 1\n" (the run's own, which a walk leaves
// out); and a list of names beside it, dir/<name>/names (NUL-separated).
void write_walk_tree(const vmtest::ScratchDir &dir, const std::string &name);

// Standard error of the chain as VerbamillMPI words it: each line that
// begins "VerbamillChain: " begins "VerbamillMPI: " instead.
std::string as_mpi(const std::string &chain_err);

// Writes the inputs of the console comparisons with the chain into the
// new directory dir: in.txt (the sample), bin (a binary file) and c.gz (a
// gzip file, made by gzip(1); the test fails without it).
void write_console_inputs(const std::string &dir);

// A RunResult as text for failure messages.
std::string describe(const vmtest::RunResult &r);

// Sets an environment variable (value nullptr: unsets it) for the life of
// the object.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  const char *name_;
  bool had_ = false;
  std::string was_;
};

}  // namespace mpitest

#endif  // VERBAMILL_MPI_MPITESTSUPPORT_H_
