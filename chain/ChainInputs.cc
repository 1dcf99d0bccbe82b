// The inputs of a VerbamillChain run: expansion and checks.

#include "ChainInputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "InputSize.h"
#include "WorkFiles.h"

namespace {

constexpr std::size_t kNamesChunk = 65536;

std::string cannot_read(const std::string &name, int code) {
  return "cannot read '" + name + "': " + std::strerror(code);
}

// Appends to files the paths of the regular files under the directory path
// and its subdirectories, and of symbolic links to regular files (links to
// directories are not followed, so a walk never loops).
int walk_dir(const std::string &path, std::vector<std::string> *files, std::string *err) {
  const int fd = workfiles::open_path(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *err = cannot_read(path, errno);
    return -1;
  }
  DIR *const dir = ::fdopendir(fd);
  if (dir == nullptr) {
    *err = cannot_read(path, errno);
    workfiles::close_fd(fd);
    return -1;
  }
  std::vector<std::string> subdirs;
  errno = 0;
  while (const dirent *e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string child = path.back() == '/' ? path + e->d_name : path + "/" + e->d_name;
    struct stat lst;
    if (::fstatat(fd, e->d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0) {
      *err = cannot_read(child, errno);
      ::closedir(dir);
      return -1;
    }
    if (S_ISDIR(lst.st_mode)) {
      subdirs.push_back(child);
    } else if (S_ISREG(lst.st_mode)) {
      files->push_back(child);
    } else if (S_ISLNK(lst.st_mode)) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, 0) != 0) {
        *err = cannot_read(child, errno);
        ::closedir(dir);
        return -1;
      }
      if (S_ISREG(st.st_mode)) files->push_back(child);
    }
    errno = 0;
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) {
    *err = cannot_read(path, read_error);
    return -1;
  }
  for (const std::string &sub : subdirs) {
    if (walk_dir(sub, files, err) != 0) return -1;
  }
  return 0;
}

// Checks one input named name and appends it. A regular file is opened and
// closed again (it is opened afresh when its turn comes); anything else is
// kept open so that it is read exactly once. A directory is an error unless
// walk is set, when its files are added instead, in byte order of their
// paths.
int add_input(const std::string &name, bool walk, std::vector<ChainInput> *inputs,
              std::string *err) {
  ChainInput in;
  in.name = name;
  struct stat st;
  if (name == kStdinName) {
    if (::fstat(STDIN_FILENO, &st) != 0) {
      *err = cannot_read(name, errno);
      return -1;
    }
    in.fd = STDIN_FILENO;
    in.dev = st.st_dev;
    in.ino = st.st_ino;
    inputs->push_back(in);
    return 0;
  }
  // A FIFO opens when a writer comes, as with any reader of one.
  const int fd = workfiles::open_path(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = cannot_read(name, errno);
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    *err = cannot_read(name, errno);
    workfiles::close_fd(fd);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    workfiles::close_fd(fd);
    if (!walk) {
      *err = cannot_read(name, EISDIR);
      return -1;
    }
    std::vector<std::string> files;
    if (walk_dir(name, &files, err) != 0) return -1;
    std::sort(files.begin(), files.end(), [](const std::string &x, const std::string &y) {
      return std::strcmp(x.c_str(), y.c_str()) < 0;
    });
    for (const std::string &f : files) {
      if (add_input(f, false, inputs, err) != 0) return -1;
    }
    return 0;
  }
  in.dev = st.st_dev;
  in.ino = st.st_ino;
  if (S_ISREG(st.st_mode)) {
    in.regular = true;
    in.size = st.st_size;
    in.size_known = input_size_trusted(fd, st);
    workfiles::close_fd(fd);
  } else {
    in.fd = fd;  // read once: kept open from the check on
  }
  inputs->push_back(in);
  return 0;
}

// The names of a --files0-from list: NUL-separated, the last NUL optional.
// The list is read as a stream: an empty name, or one longer than a path
// can be, ends the reading there (a list such as /dev/zero would otherwise
// be read for ever, into memory).
int read_names(const char *from, std::vector<std::string> *names, std::string *err) {
  const bool from_stdin = std::strcmp(from, kStdinName) == 0;
  int fd = STDIN_FILENO;
  if (!from_stdin) {
    fd = workfiles::open_path(from, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *err = cannot_read(from, errno);
      return -1;
    }
  }
  const auto done = [&](int rc) {
    if (!from_stdin) workfiles::close_fd(fd);
    return rc;
  };
  std::string name;  // the name being read
  std::size_t index = 0;
  const auto take = [&]() {
    ++index;
    if (name.empty()) {
      *err = std::string(from) + ": invalid zero-length file name (name " + std::to_string(index) +
             ")";
      return false;
    }
    if (from_stdin && name == kStdinName) {
      *err = "when reading file names from standard input, no file name of '-' allowed";
      return false;
    }
    names->push_back(std::move(name));
    name.clear();
    return true;
  };
  char buf[kNamesChunk];
  for (;;) {
    const ssize_t n = workfiles::read_some(fd, buf, sizeof buf);
    if (n < 0) {
      *err = cannot_read(from, errno);
      return done(-1);
    }
    if (n == 0) break;
    for (const char *p = buf, *end = buf + n; p < end;) {
      const char *const nul = static_cast<const char *>(std::memchr(p, '\0', end - p));
      const char *const stop = nul != nullptr ? nul : end;
      name.append(p, static_cast<std::size_t>(stop - p));
      if (name.size() >= PATH_MAX) {
        *err = std::string(from) + ": " + std::strerror(ENAMETOOLONG) + " (name " +
               std::to_string(index + 1) + ")";
        return done(-1);
      }
      if (nul == nullptr) break;
      if (!take()) return done(-1);
      p = nul + 1;
    }
  }
  if (!name.empty() && !take()) return done(-1);
  return done(0);
}

}  // namespace

int collect_inputs(const ChainOptions &opts, char *const *names, int n,
                   std::vector<ChainInput> *inputs, std::string *err) {
  std::vector<std::string> list;
  if (opts.files0_from != nullptr) {
    if (read_names(opts.files0_from, &list, err) != 0) return -1;
    if (list.empty()) {
      *err = std::string("no input file in '") + opts.files0_from + "'";
      return -1;
    }
  } else if (n == 0) {
    if (::isatty(STDIN_FILENO) != 0) {
      *err = "no input file";
      return -1;
    }
    list.emplace_back(kStdinName);
  } else {
    for (int i = 0; i < n; ++i) list.emplace_back(names[i]);
  }
  for (const std::string &name : list) {
    if (add_input(name, opts.recursive, inputs, err) != 0) {
      close_inputs(inputs);
      return -1;
    }
  }
  return 0;
}

void close_inputs(std::vector<ChainInput> *inputs) {
  for (ChainInput &in : *inputs) {
    if (in.fd > STDIN_FILENO) workfiles::close_fd(in.fd);
    in.fd = -1;
  }
}

unsigned long long input_bytes(const std::vector<ChainInput> &inputs) {
  unsigned long long total = 0;
  for (const ChainInput &in : inputs) {
    if (in.regular) total += static_cast<unsigned long long>(in.size);
  }
  return total;
}
