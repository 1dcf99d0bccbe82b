// A file a program writes as a whole (the result of a count, a chart) and
// that replaces an earlier one only once it is complete and on disk: the
// new bytes go to a temporary in the target's directory (an unnamed
// O_TMPFILE where the file system has them, else a named one), which is
// fsynced and renamed over the target. A run that fails, runs out of space
// or is killed leaves the earlier file as it was, and no temporary behind.
//
// A target that is a symbolic link is followed, as other tools' outputs
// follow it: the file it names is replaced and keeps its permission bits,
// the link stays. Standard output ("-"), a FIFO or a device is a stream: the
// bytes go to an unnamed file in a directory the caller names and are
// copied to the stream at the commit.

#ifndef VERBAMILL_REDUCER_RESULTFILE_H_
#define VERBAMILL_REDUCER_RESULTFILE_H_

#include <sys/types.h>

#include <string>

// How result_open treats its target.
struct ResultOptions {
  bool make_dirs = true;                 // create the target's missing directories
  bool allow_stream = true;              // "-", FIFOs and devices; false refuses them
  int stream_dir_fd = -1;                // where a stream's bytes wait (an open directory)
  const char *stream_dir_label = "tmp";  // that directory in messages
  const char *noun = "result";           // what the file is, in messages
};

struct ResultFile {
  int fd = -1;          // the new file, open for reading and writing
  bool stream = false;  // copied to dest_fd at the commit
  int dest_fd = -1;
  int dir_fd = -1;         // directory of the target
  std::string base;        // the target's name in that directory
  std::string temp_name;   // the temporary's name while it has one
  int cleanup_slot = -1;   // its entry in the removal table (Cleanup.h)
  std::string name;        // the target as given ("standard output" for "-"), for messages
  std::string label;       // the target as shown to the user: its name, quoted where needed
                           // (Quoting.h), or "standard output"
  std::string noun;        // what it is, in messages ("result", "plot")
  bool have_mode = false;  // an earlier file's permission bits to keep
  mode_t mode = 0;
  bool synced = false;  // result_sync has run
};

// Prepares the new file of output ("-" for standard output, unless
// opts.allow_stream is false). Refuses a target that exists and cannot be
// opened for writing by this process (a read-only file, or one of another
// user's that it could not write: replacing it by a rename would bypass its
// mode), a directory, and, without opts.allow_stream, anything but a
// regular file. Removes temporaries that earlier runs left beside the
// target (a named temporary is locked for as long as its writer lives).
// Returns 0, or -1 with errno set and one line in *why naming the output.
int result_open(ResultFile *r, const char *output, const ResultOptions &opts, std::string *why);

// Puts the new bytes on disk (with the earlier file's mode), without
// replacing anything yet; a stream has nothing to do here. Returns 0, or -1
// with errno set and one line in *why (the temporary is removed then).
int result_sync(ResultFile *r, std::string *why);

// Makes the file final (result_sync first, unless done): fsync and rename over the target, or copy
// to the stream. The descriptor stays open, positioned at 0, for reading the file back. Returns 0,
// or -1 with errno set and one line in *why (the temporary is removed then; the earlier file
// stays).
int result_commit(ResultFile *r, std::string *why);

// True when name (a file name without directories) is one that a writer of
// the target named base gives its temporaries beside it.
bool is_result_temp(const char *name, const std::string &base);

// Removes a named temporary (the commit has not happened); safe to call more
// than once.
void result_discard(ResultFile *r);

// Closes the descriptors of r (after the commit or the discard).
void result_close(ResultFile *r);

#endif  // VERBAMILL_REDUCER_RESULTFILE_H_
