// The work files a run writes, as a set a program can check paths against
// before it writes anything: an input that is one of them would be emptied
// before it is read, and a result written over one would be read back as
// the run's own input.

#ifndef VERBAMILL_REDUCER_OWNFILES_H_
#define VERBAMILL_REDUCER_OWNFILES_H_

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "Paths.h"
#include "WorkFiles.h"

// Which work files of its work directory a run writes or reads.
struct RunFiles {
  const char *dir = nullptr;  // the work directory; nullptr: ./tmp
  bool maps = false;          // the map files: ./tmp/_map.tmp, or with
  bool per_input = false;     //   per_input tmp/_map_<i>.tmp for i < ninputs
  std::size_t ninputs = 0;
  bool batches = false;                         // tmp/_batch_r<r>_<b>.tmp for r < reducers and
  int batch_files = workfiles::kMaxBatchFiles;  //   b < batch_files
  bool shuffles = false;                        // tmp/_suffle_<r>.tmp for r < reducers
  bool runs = false;  // tmp/_run_r<r>_<p>_<k>.tmp for r < reducers (merges in passes)
  int reducers = 0;
  bool aside = false;  // also their partial names and the names of files retired (the chain's)
};

// True when base (a bare file name) is one of files in their directory.
bool is_own_name(const char *base, const RunFiles &files);

// The run's work files present in their directory: their identities and
// names. The directory is ./tmp, never through a symbolic link, or the one
// files.dir names, which may be a link the user gave.
class OwnFiles {
 public:
  explicit OwnFiles(const RunFiles &files);
  // "<directory>/<name>" of the work file with this identity ("tmp/<name>"
  // for ./tmp), quoted as messages show a name (Quoting.h), or "" when none.
  std::string by_id(dev_t dev, ino_t ino) const;
  // "<directory>/<name>" of the work file path names or would create (followed
  // through symbolic links; a path that does not exist is compared by the
  // directory it would be created in), or "" when none.
  std::string at_path(const char *path) const;

 private:
  // The name of the work file base as messages show it.
  std::string shown(const std::string &base) const;

  RunFiles files_;
  std::vector<std::pair<std::pair<dev_t, ino_t>, std::string>> found_;
};

#endif  // VERBAMILL_REDUCER_OWNFILES_H_
