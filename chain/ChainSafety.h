// What keeps a VerbamillChain run safe: the lock on its work directory, the
// refusal of inputs and outputs that are the run's own files, and the
// retiring of old work files.

#ifndef VERBAMILL_CHAIN_CHAINSAFETY_H_
#define VERBAMILL_CHAIN_CHAINSAFETY_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "ChainInputs.h"
#include "OwnFiles.h"
#include "WorkDir.h"
#include "WorkFiles.h"

using workfiles::WorkDir;

// Outcome of the checks below: the exit status a refusal ends with, and
// one line saying why.
struct Refusal {
  int status = 0;
  std::string message;
};

// Creates the work directory (mode 0755) when missing: chosen, the
// directory -T names, or ./tmp when chosen is nullptr. ./tmp is refused when
// it is a symbolic link; a chosen directory may be one (the user named it),
// the files in it never are. Refuses one that is not a directory, or (when
// chosen) one this process cannot write. Opens it (dir->fd) and takes the
// directory's exclusive lock (DirLock.h), held until the process ends. A
// second run in the same directory is refused at once, naming the holder's
// pid. Holding the lock, it refuses the run when an entry of the directory
// stands under a name the run may write (a work file's of any number, or
// its partial name) and is not a regular file of this user's: a link, a
// directory, a FIFO, another user's file. Then it removes what runs that
// ended early left in the directory: regular files of this user's under
// the names of files retired but not yet deleted, and of work files never
// finished under their final names; every other entry stays as it is.
// *created tells whether this call made the directory. Returns 0, or -1
// with *refusal set (status 1).
int lock_work_dir(const char *chosen, WorkDir *dir, bool *created, Refusal *refusal);

// The name the work directory of a run is shown by: chosen, or "tmp".
const char *work_dir_name(const char *chosen);

// The files a run writes besides its work files.
struct RunOutputs {
  const char *result = nullptr;     // the result path; nullptr: standard output
  const char *plot = nullptr;       // the chart, or nullptr
  const char *name_list = nullptr;  // the --files0-from list they must not replace, or nullptr
};

// Refuses (status 2) an input, or an output, that is one of the run's own
// work files: compared by device and inode with the work files present in
// the work directory (files.dir), and by resolved path for an output that
// does not exist yet. An output is refused too when it is an input or the
// name list (input_named_by), and the chart when it is the result itself.
// Call before anything is written. Returns 0, or -1 with *refusal set.
int check_own_files(const std::vector<ChainInput> &inputs, const RunOutputs &outputs,
                    const RunFiles &files, Refusal *refusal);

// Moves aside the files of the work directory named in names (bare names in
// dir) that a run is about to write again and deletes them on a thread of
// its own. Deleting a large file (or replacing it) makes the file system
// free its blocks there and then; this way the run does not wait for it.
// Files of a megabyte or less in all are deleted at once instead.
// Only regular files of this user's that hold bytes are moved, each under
// a new retired name (never over an entry there), registered for removal
// on a signal while it waits; the run's new files take the names then.
void retire_old_files(const WorkDir &dir, const std::vector<std::string> &names);

// Waits until the files moved aside are deleted.
void retired_files_wait();

// Removes the work files named in names (bare names in dir, whose name is
// dir_name) that are regular files: the files a run wrote, once its result
// is committed (--clean). Links, directories and names not there are left
// alone. Then, when made (this run made dir), the directory itself if it
// is left empty and dir_name still leads to it. Returns 0, or -1 with one
// line in *problem naming the first file that could not be removed (the
// others are removed all the same).
int remove_run_files(const WorkDir &dir, const char *dir_name,
                     const std::vector<std::string> &names, bool made, std::string *problem);

#endif  // VERBAMILL_CHAIN_CHAINSAFETY_H_
