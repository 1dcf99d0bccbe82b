// Whether the size of an input tells how many bytes a read of it finds. A
// regular file's size does, unless the kernel makes the file's text as it
// is read: a file of /proc says 0 bytes, one of /sys the size of a page,
// whatever it holds. An empty regular file says nothing either (it may be
// such a file). A map that cuts an input into stretches by its size, or
// that checks that an input did not change while it was read, trusts the
// size only when this says so.

#ifndef VERBAMILL_REDUCER_INPUTSIZE_H_
#define VERBAMILL_REDUCER_INPUTSIZE_H_

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace inputsize {

// File systems whose files' sizes say nothing of their bytes.
inline constexpr long kUntrustedFileSystems[] = {PROC_SUPER_MAGIC, SYSFS_MAGIC};

}  // namespace inputsize

// True when st (the fstat of the input open on fd) gives the bytes a read
// of the input finds: a regular file, not empty, on a file system whose
// sizes are true. False, also when fstatfs fails (nothing is trusted then).
inline bool input_size_trusted(int fd, const struct stat &st) {
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return false;
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  for (const long type : inputsize::kUntrustedFileSystems) {
    if (static_cast<long>(fs.f_type) == type) return false;
  }
  return true;
}

#endif  // VERBAMILL_REDUCER_INPUTSIZE_H_
