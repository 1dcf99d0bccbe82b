// Path names as the programs compare them: the parts of a name, the file a
// chain of symbolic links ends at, the absolute name a path has, or will
// have once created, for telling whether two spellings name one file, and
// whether two files examined are one.

#ifndef VERBAMILL_REDUCER_PATHS_H_
#define VERBAMILL_REDUCER_PATHS_H_

#include <sys/stat.h>

#include <string>

// The directory part of path ("." for a bare file name, "/" at the root).
std::string dir_of(const std::string &path);

// The last part of path.
std::string base_of(const std::string &path);

// The path a path names once every symbolic link at its end is followed:
// the last link's target when that does not exist.
std::string follow_links(std::string path);

// Writes into out (PATH_MAX bytes) the absolute name of the file path names
// or will name once created: the longest leading stretch that exists is
// resolved (links, "." and ".."), a link that points nowhere yet is
// followed, and the components that do not exist yet are appended, "." and
// ".." taken by name. Allocates nothing. Returns 0, or -1 with errno when
// the name is too long or a component that exists cannot lead to a file
// (ENOTDIR, EACCES, ELOOP, ...).
// REQUIRES: out has room for PATH_MAX bytes.
int resolve_path(const char *path, char *out);

// True when a and b, as stat(2), lstat(2) or fstat(2) filled them in, are
// one file: the same device and inode. Every check of whether two paths or
// descriptors lead to one file compares through this.
bool same_identity(const struct stat &a, const struct stat &b);

// True when a and b are, or once created would be, the same file: the same
// device and inode when both exist, the same resolved name (resolve_path)
// when neither does yet. Allocates nothing.
bool same_file(const char *a, const char *b);

#endif  // VERBAMILL_REDUCER_PATHS_H_
