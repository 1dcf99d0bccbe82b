// What keeps a VerbamillChain run safe: the lock on its work directory, the
// refusal of inputs and results that are the run's own work files, and a
// result that is replaced only when the run has succeeded.

#ifndef VERBAMILL_CHAIN_CHAINSAFETY_H_
#define VERBAMILL_CHAIN_CHAINSAFETY_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "ChainInputs.h"
#include "OwnFiles.h"

// The work directory ./tmp of a run, open and locked.
struct WorkDir {
  int fd = -1;       // the directory, opened without following a link
  int lock_fd = -1;  // the lock file, locked for the whole run
};

// Outcome of the checks below: the exit status a refusal ends with, and
// one line saying why.
struct Refusal {
  int status = 0;
  std::string message;
};

// Creates ./tmp (mode 0755) when missing, refuses one that is a symbolic
// link or not a directory, opens it and takes an exclusive lock on the lock
// file in it (writing this process's pid there). A second run in the same
// directory is refused at once, naming the holder's pid. Returns 0, or -1
// with *refusal set (status 1).
int lock_work_dir(WorkDir *dir, Refusal *refusal);

// Refuses (status 2) an input, or the result path output (nullptr for
// standard output), that is one of the run's own work files: compared by
// device and inode with the work files present in ./tmp, and by resolved
// path for a result that does not exist yet. Call before anything is
// written. Returns 0, or -1 with *refusal set.
int check_own_files(const std::vector<ChainInput> &inputs, const char *output,
                    const RunFiles &files, Refusal *refusal);

// Where the result goes: a new file in the result's directory that replaces
// the result only once it is complete and on disk, or, for standard output,
// a FIFO or a device, an unnamed file in ./tmp copied there at the end.
struct ResultSink {
  int fd = -1;          // the new result, open for reading and writing
  bool stream = false;  // copied to dest_fd at the end
  int dest_fd = -1;
  int dir_fd = -1;         // directory of the result file
  std::string base;        // its name in that directory
  std::string temp_name;   // the temporary's name while it has one
  std::string label;       // the result as shown to the user
  bool have_mode = false;  // an earlier result's permission bits to keep
  mode_t mode = 0;
};

// Prepares the sink of output ("-" for standard output): follows a
// symbolic link at output to the file it names, creates the result's
// directory when missing, and opens the new file. work_dir is the run's
// ./tmp (for stream results). Returns 0, or -1 with *refusal set (status 1).
int result_open(ResultSink *sink, const char *output, const WorkDir &work_dir, Refusal *refusal);

// Makes the result final: fsync and rename over the result path, or copy
// to the stream. The sink's fd stays open, positioned at 0, for reading the
// result back. Returns 0, or -1 with *refusal set (status 1).
int result_commit(ResultSink *sink, Refusal *refusal);

// Moves aside the files of the work directory named in names (bare names in
// ./tmp) that a run is about to write again, and any left aside by an
// earlier run, and deletes them on a thread of its own. Emptying or
// deleting a large file makes the file system free its blocks there and
// then; this way the run does not wait for it. Only regular files are
// moved: a link or a directory in the way is left for the stage's open to
// refuse. The run's files then start out new, as emptying them would have
// made them.
void retire_old_files(const WorkDir &dir, const std::vector<std::string> &names);

// Waits until the files moved aside are deleted.
void retired_files_wait();

// Removes a temporary that has a name (when O_TMPFILE is not available);
// safe to call more than once. Registered to run when the process exits
// before result_commit.
void result_discard(ResultSink *sink);

#endif  // VERBAMILL_CHAIN_CHAINSAFETY_H_
