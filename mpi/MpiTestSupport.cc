// Test support of VerbamillMPI: mpirun command lines, chain results, the
// regrouped one-reducer result, the standard inputs, kernel files.

#include "MpiTestSupport.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Routing.h"

namespace mpitest {

namespace {

// Every launch flag of the tests, in this one place: root may run mpirun
// (CI runs as root), more ranks than cores, shared memory between the
// ranks of a host without cross-memory attach (which containers often
// refuse), ranks that yield the CPU while they wait (CI has two cores),
// and a job that ends at once when a rank ends with a failure (mpirun
// otherwise gives the other ranks a second to go before it kills them).
const std::vector<std::string> kLaunchFlags = {
    "--allow-run-as-root",
    "--oversubscribe",
    "--mca",
    "btl_vader_single_copy_mechanism",
    "none",
    "--mca",
    "mpi_yield_when_idle",
    "1",
};
// These stand apart from kLaunchFlags because mpirun_command leaves them out when launch.grace is
// set.
const std::vector<std::string> kNoGrace = {"--mca", "odls_base_sigkill_timeout", "0"};
// The btl list names the only transports Open MPI may use. "self" must stay in both lists, since
// it carries what a rank sends to itself.
const std::string kTransports = "self,vader";
const std::string kNetworkTransports = "self,vader,tcp";

const std::string kRankCountFlag = "-n";

// The extra options go in front of the inputs, so the command line ends with the file names.
std::vector<std::string> chain_args(int reducers, const std::vector<std::string> &inputs,
                                    const std::vector<std::string> &extra) {
  std::vector<std::string> args = {"-q", "-r", std::to_string(reducers)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), inputs.begin(), inputs.end());
  return args;
}

}  // namespace

std::string mpi_program() { return vmtest::bin_path("VerbamillMPI"); }
std::string chain_program() { return vmtest::bin_path("VerbamillChain"); }

// The first element is the launcher itself. Callers split it off as the program to run and pass
// the rest as its arguments, so it must stay in front.
std::vector<std::string> mpirun_command(const Launch &launch) {
  std::vector<std::string> cmd = {VERBAMILL_MPIEXEC};
  cmd.insert(cmd.end(), kLaunchFlags.begin(), kLaunchFlags.end());
  if (!launch.grace) cmd.insert(cmd.end(), kNoGrace.begin(), kNoGrace.end());
  cmd.insert(cmd.end(), {"--mca", "btl", launch.network ? kNetworkTransports : kTransports});
  if (launch.quiet) cmd.push_back("-q");
  // The extras come last but still ahead of any program name, because mpirun takes what follows
  // the program as that program's own arguments.
  cmd.insert(cmd.end(), launch.mpirun_extra.begin(), launch.mpirun_extra.end());
  return cmd;
}

// Two apps {-n 1 P a} and {-n 2 P b} become "-n 1 P a : -n 2 P b" after the common flags. The
// separator goes before every app but the first, so a single app gives a plain command line.
vmtest::RunResult run_mpi_apps(const std::vector<std::vector<std::string>> &apps,
                               const std::string &cwd, const std::vector<std::string> &env,
                               const Launch &launch) {
  std::vector<std::string> cmd = mpirun_command(launch);
  for (std::size_t i = 0; i < apps.size(); ++i) {
    if (i > 0) cmd.push_back(":");
    cmd.insert(cmd.end(), apps[i].begin(), apps[i].end());
  }
  // Taking begin() + 1 is valid even without apps, as mpirun_command returns at least the
  // launcher.
  const std::vector<std::string> args(cmd.begin() + 1, cmd.end());
  return vmtest::run_with(cmd.front(), args, cwd, env, launch.stdio);
}

namespace {

std::vector<std::string> mpi_app(int ranks, const std::vector<std::string> &args) {
  std::vector<std::string> app = {kRankCountFlag, std::to_string(ranks), mpi_program()};
  app.insert(app.end(), args.begin(), args.end());
  return app;
}

}  // namespace

// The command line is built from the same two helpers run_mpi relies on, so a started run and a
// finished one differ only in the waiting.
vmtest::Started start_mpi(int ranks, const std::vector<std::string> &args, const std::string &cwd,
                          const std::vector<std::string> &env, const Launch &launch) {
  std::vector<std::string> cmd = mpirun_command(launch);
  const std::vector<std::string> app = mpi_app(ranks, args);
  cmd.insert(cmd.end(), app.begin(), app.end());
  const std::vector<std::string> rest(cmd.begin() + 1, cmd.end());
  return vmtest::start(cmd.front(), rest, cwd, env, launch.stdio);
}

// Walks /proc for a process that is both a direct child of mpirun_pid and carries the rank
// variable Open MPI sets. The parent check keeps out ranks of another mpirun running at the same
// time.
int rank_pid(int mpirun_pid, int rank) {
  const std::string want = "OMPI_COMM_WORLD_RANK=" + std::to_string(rank);
  DIR *const proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  int found = -1;
  while (const dirent *e = ::readdir(proc)) {
    // Names that don't start with a number, such as "self" or "meminfo", give 0 here and are
    // skipped.
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    // The parent is the fourth field of stat, after the name in parentheses.
    const std::string stat = vmtest::read_file(base + "/stat");
    // The process name may itself hold spaces and parentheses, so the search is for the last one:
    // in "12 (a) b) S 7" the fields resume at " S 7".
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    // The state letter is skipped by %*c, which sscanf doesn't count, so one converted value means
    // that the parent was read.
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != mpirun_pid) {
      continue;
    }
    const std::string environ = vmtest::read_file(base + "/environ");
    // The entries are separated by NULs, and each is compared whole. A prefix test would take rank
    // 10 for rank 1.
    for (std::size_t at = 0; at < environ.size();) {
      const std::size_t end = environ.find('\0', at);
      // A last entry without its NUL runs to the end of the text; at then passes the size and the
      // loop ends.
      const std::size_t stop = end == std::string::npos ? environ.size() : end;
      if (environ.compare(at, stop - at, want) == 0) found = pid;
      at = stop + 1;
    }
    if (found >= 0) break;
  }
  ::closedir(proc);
  return found;
}

vmtest::RunResult run_mpi(int ranks, const std::vector<std::string> &args, const std::string &cwd,
                          const std::vector<std::string> &env, const Launch &launch) {
  return run_mpi_apps({mpi_app(ranks, args)}, cwd, env, launch);
}

// Only the inputs are made absolute, because the chain runs in the scratch directory and not in
// cwd. So cwd must be an absolute path when an input is relative, and a relative path within extra
// would be looked up in the scratch directory.
std::string chain_result(int reducers, const std::vector<std::string> &inputs,
                         const std::string &cwd, const std::vector<std::string> &env,
                         const std::vector<std::string> &extra) {
  // The chain's work directory and result stay apart from the tested run's.
  vmtest::ScratchDir work;
  std::vector<std::string> absolute;
  for (const std::string &in : inputs)
    absolute.push_back(in.empty() || in[0] == '/' ? in : cwd + "/" + in);
  const vmtest::RunResult r =
      vmtest::run(chain_program(), chain_args(reducers, absolute, extra), work.path(), env);
  // EXPECT_EQ records a failure and carries on, so the result file is read even after a failed
  // run.
  EXPECT_EQ(r.status, 0) << "VerbamillChain -r " << reducers << ": " << r.err;
  return vmtest::read_file(work.file("Result/vm.txt"));
}

// One pass appends each line to the group of its word, so the order within a group is that of the
// input and no sorting is needed. ranks must be positive, and the groups are then joined from 0
// upwards.
std::string regroup_by_hash(const std::string &one_reducer_result, int ranks) {
  std::vector<std::string> groups(static_cast<std::size_t>(ranks));
  for (const std::string &line : vmtest::lines_of(one_reducer_result)) {
    // The word ends at the last space: "genesis 12" gives "genesis". The count must not enter the
    // hash.
    const std::string word = line.substr(0, line.rfind(' '));
    const int r = routing::reducer_of(routing::djb2(word.data(), word.size()), ranks);
    groups[static_cast<std::size_t>(r)] += line + "\n";
  }
  std::string all;
  for (const std::string &g : groups) all += g;
  return all;
}

std::vector<std::string> write_standard_inputs(const vmtest::ScratchDir &dir) {
  vmtest::write_file(dir.file("sample.txt"),
                     vmtest::read_file(vmtest::source_path("samples/kjv-genesis-exodus.txt")));
  vmtest::write_file(dir.file("empty.txt"), "");
  vmtest::write_file(dir.file("no-letters.txt"), "1234 5678 -- !? 42\n\t\n(3.14) 2,718\n");
  vmtest::write_file(dir.file("long-word.txt"), "before " + std::string(300, 'x') + " after " +
                                                    std::string(254, 'y') + " " +
                                                    std::string(255, 'z') + "\n");
  // Stray continuation bytes, a lead byte without its continuation, an
  // overlong form, a lead byte at the very end.
  vmtest::write_file(dir.file("invalid-utf8.txt"),
                     "caf\xc3\xa9 na\xefve \x80\x80word \xc3 \xc3\xc3\xa9t\xc3\xa9 \xe2\x82 "
                     "\xc0\xaf slash \xff\xfe bom \xf0\x9f\x98\x80 smile \xc3");
  // The names are relative, so a run that takes them needs dir as its working directory.
  return {"sample.txt", "empty.txt", "no-letters.txt", "long-word.txt", "invalid-utf8.txt"};
}

std::string sysfs_text_file() {
  constexpr const char kFile[] = "/sys/kernel/mm/transparent_hugepage/enabled";
  return ::access(kFile, R_OK) == 0 && !vmtest::read_file(kFile).empty() ? kFile : "";
}

std::string sized_zero_cgroup_file() {
  constexpr const char kCgroup2[] = " - cgroup2 ";
  constexpr int kMountPointField = 4;  // of a line of /proc/self/mountinfo
  for (const std::string &line : vmtest::lines_of(vmtest::read_file("/proc/self/mountinfo"))) {
    if (line.find(kCgroup2) == std::string::npos) continue;
    std::size_t at = 0;
    // Each step moves past one space. In "30 23 0:26 / /sys/fs/cgroup rw" the four steps reach 23,
    // 0:26, / and then /sys/fs/cgroup, the mount point.
    for (int field = 0; field < kMountPointField; ++field) at = line.find(' ', at) + 1;
    std::string file = line.substr(at, line.find(' ', at) - at) + "/cgroup.max.depth";
    struct stat st;
    // All three conditions must hold: the file exists, its size says 0, and reading it still
    // yields text. Otherwise the next cgroup2 mount is tried.
    if (::stat(file.c_str(), &st) == 0 && st.st_size == 0 && !vmtest::read_file(file).empty()) {
      return file;
    }
  }
  return "";
}

// env applies assignments from left to right, so LC_ALL is added last to win over one in env_args.
// The error text is checked as well as the status, because locale can complain about a missing
// locale and still exit with 0.
bool locale_found(const std::string &locale, const std::vector<std::string> &env_args) {
  std::vector<std::string> args = env_args;
  args.push_back("LC_ALL=" + locale);
  args.push_back("locale");
  const vmtest::RunResult r = vmtest::run("/usr/bin/env", args, "/");
  return r.status == 0 && r.err.empty();
}

std::string describe(const vmtest::RunResult &r) {
  return "status " + std::to_string(r.status) + " signal " + std::to_string(r.signal) +
         "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

void write_walk_tree(const vmtest::ScratchDir &dir, const std::string &name) {
  const std::string root = dir.file(name);
  vmtest::make_dir(root);
  vmtest::make_dir(root + "/books");
  vmtest::make_dir(root + "/books/deep");
  vmtest::make_dir(root + "/Result");
  vmtest::write_file(root + "/books/sample.txt",
                     vmtest::read_file(vmtest::source_path("samples/kjv-genesis-exodus.txt")));
  vmtest::write_file(root + "/books/deep/notes.txt", "Notes on Genesis\nand EXODUS, caf\xc3\xa9\n");
  vmtest::write_file(root + "/books/empty.txt", "");
  // The literal is split after \x7f because E is a hex digit and would otherwise be read as part
  // of the escape.
  vmtest::write_file(root + "/books/a.out", std::string("\x7f"
                                                        "ELF\2\1\1\0\0words inside",
                                                        20));
  vmtest::write_file(root + "/Result/vm.txt", "earlier 1\n");
  // Link targets resolve from the directory of the link, here books, where no missing.txt is
  // written.
  EXPECT_EQ(::symlink("missing.txt", (root + "/books/dangling.txt").c_str()), 0);
  EXPECT_EQ(::symlink("deep", (root + "/books/deep-link").c_str()), 0);
  std::string list;
  // The names are relative to the tree's root. The list overlaps on purpose of the walk:
  // books/sample.txt is named itself and also lies under books.
  for (const char *listed : {"books/deep/notes.txt", "books/dangling.txt", "books/a.out",
                             "Result/vm.txt", "books/sample.txt", "books"}) {
    list += listed;
    // Appended as a char, since a "\0" string literal would add nothing. The last name gets its
    // NUL too.
    list += '\0';
  }
  vmtest::write_file(root + "/names", list);
}

// rfind with position 0 matches at the start of a line only, so the chain's name further along a
// line stays. Every line comes out with a newline, even if the last had none.
std::string as_mpi(const std::string &chain_err) {
  const std::string chain = "VerbamillChain: ";
  std::string out;
  for (const std::string &line : vmtest::lines_of(chain_err)) {
    out += (line.rfind(chain, 0) == 0 ? "VerbamillMPI: " + line.substr(chain.size()) : line) + "\n";
  }
  return out;
}

void write_console_inputs(const std::string &dir) {
  vmtest::make_dir(dir);
  vmtest::write_file(dir + "/in.txt",
                     vmtest::read_file(vmtest::source_path("samples/kjv-genesis-exodus.txt")));
  // The length is given because the bytes hold a NUL, at which a plain C string would end: 4 bytes
  // of "\x7fELF", 2 of \0\1 and 5 of "words" make 11.
  vmtest::write_file(dir + "/bin", std::string("\x7f"
                                               "ELF\0\1words",
                                               11));
  vmtest::write_file(dir + "/small.txt", "Zipped words, zipped\n");
  const vmtest::RunResult r =
      vmtest::run("/bin/sh", {"-c", "gzip -c small.txt > c.gz && rm small.txt"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
}

// Only the pointer to the name is kept, so the name must outlive the object. The old value is
// copied before the change, as setenv or unsetenv may invalidate what getenv returned.
ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
  const char *const was = std::getenv(name);
  had_ = was != nullptr;
  if (had_) was_ = was;
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

// had_ tells a variable that was unset from one that was set but empty, and each is restored as it
// was. Objects for the same variable must end in reverse order, as nested scopes do.
ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_, was_.c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

}  // namespace mpitest
