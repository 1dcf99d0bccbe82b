// VerbamillMPI: counts the words of its inputs on the ranks of an MPI job,
// one reducer per rank, and writes the same result file as
// `VerbamillChain -r <ranks>` under the same locale. This is the program's
// process: it starts MPI, runs the count on its rank (MpiProgram.h) and
// ends with the rank's status.

#include <signal.h>

#include <cstdlib>

#include "MpiProgram.h"
#include "MpiWorld.h"
#include "StageTimer.h"
#include "StdDescriptors.h"

// The sanitizer builds check this program's own memory only. Open MPI's
// libraries and the components they load keep allocations until the
// process ends; the components stay loaded (so that their leaks can be
// told by module) and allocations are traced through frames without frame
// pointers (so that a leak made in a library's C helper is still named by
// the library that called it).
#if defined(VERBAMILL_SANITIZED) && !defined(VERBAMILL_TSAN)
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libmpi.so\nleak:libopen-pal.so\nleak:libopen-rte.so\nleak:libpmix.so\n"
         "leak:libhwloc.so\nleak:libevent\nleak:mca_\n";
}
constexpr bool kKeepMpiComponents = true;
#else
constexpr bool kKeepMpiComponents = false;
#endif

int main(int argc, char **argv) {
  ensure_std_descriptors();
  RankProcess process;
  // A write to a reader that has gone fails with EPIPE: rank 0 removes its
  // partial files, then ends by SIGPIPE, unless SIGPIPE was ignored from
  // the start.
  if (::signal(SIGPIPE, SIG_IGN) == SIG_IGN) process.sigpipe_ends = false;
  if (kKeepMpiComponents) ::setenv("OMPI_MCA_mca_base_component_disable_dlclose", "1", 0);
  process.start = stage_clock();
  MpiWorld world(&argc, &argv);
  const int status = verbamill_mpi(world, argc, argv, process);
  world.finalize();
  std::exit(status);
}
