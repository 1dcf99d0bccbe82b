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
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <utility>

#include "FileIo.h"
#include "InputKind.h"
#include "InputSize.h"
#include "Paths.h"
#include "Quoting.h"
#include "ResultFile.h"
#include "StdDescriptors.h"
#include "WorkFiles.h"

namespace {

constexpr std::size_t kNamesChunk = 65536;

std::string cannot_read(const std::string &name, int code) {
  return "cannot read " + shell_quoted(name) + ": " + std::strerror(code);
}

// The identity of a file, when it exists.
struct FileId {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;

  bool is(const struct stat &st) const { return known && st.st_dev == dev && st.st_ino == ino; }
};

FileId id_of(const struct stat &st) { return {true, st.st_dev, st.st_ino}; }

// The identity of the file open on fd, when it is open.
FileId id_of_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};
  return id_of(st);
}

// The identity of the file path names (links followed), when there is one.
FileId id_of_path(const char *path) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0) return {};
  return id_of(st);
}

// What a kind of file that is not regular is called in a message.
std::string not_regular(mode_t mode) {
  return std::string("not a regular file (") + file_kind(mode) + ")";
}

constexpr const char kDirectoryWithoutR[] = "is a directory (use -R to count its files)";
constexpr const char kLinkSkipped[] = "symbolic link skipped (-L follows it)";

// A file's identity, as a key.
using Identity = std::pair<dev_t, ino_t>;

Identity identity_of(const struct stat &st) { return {st.st_dev, st.st_ino}; }

// An entry a walk found: a file to check, or why it cannot be counted.
struct Found {
  std::string path;
  SkipKind skip = SkipKind::kUnreadable;
  std::string reason;  // empty: a file to check
};

// Where the inputs of a run come from, and what they must not be.
class Collector {
 public:
  Collector(const ChainOptions &opts, const OwnPlaces &own, std::vector<ChainInput> *inputs,
            std::vector<SkippedInput> *skipped);

  // An operand named on the command line: strict.
  CollectResult add_named(const std::string &name, std::string *err);
  // A name of the --files0-from list: skipped when it cannot be counted.
  void add_listed(const std::string &name);

 private:
  // Directories of a walk still to be read, smallest path first.
  using Pending = std::priority_queue<std::string, std::vector<std::string>, std::greater<>>;

  void walk(const std::string &root);
  void walk_dir(const std::string &path, bool root, std::vector<Found> *found, Pending *pending);
  // Whether the directory st that a walk met is one of the program's own,
  // left out as a whole: false, or true with *reason.
  bool own_dir(const struct stat &st, std::string *reason) const;
  void add_found(const std::string &path, bool listed);
  // Whether the file st was taken already: false, or true (and said so).
  bool counted_before(const std::string &path, const struct stat &st);
  // Checks a regular file a walk or the list met (open on fd, st its
  // status): appends it, or says why not.
  void add_regular(const std::string &path, int fd, const struct stat &st, bool listed);
  bool own_file(const std::string &path, const struct stat &st, bool listed);
  // Whether the regular file open on fd is skipped as binary: false, or
  // true with the reason; a failed read is a reason too (*unreadable).
  bool binary(int fd, std::string *reason, bool *unreadable) const;
  // The note of a named regular file (open on fd) that is counted as text
  // though it looks binary, or compressed without -z. Returns 0, or -1 with
  // errno when its first bytes cannot be read.
  int note_named_kind(const std::string &name, int fd);
  void skip(SkipKind kind, const std::string &path, const std::string &reason) {
    skipped_->push_back({kind, path, reason});
  }
  void push_regular(const std::string &path, const struct stat &st, int fd);

  const ChainOptions &opts_;
  // The files taken and the directories walked, by identity, each with the
  // name it was first met by: met again, neither is taken twice.
  std::map<Identity, std::string> files_seen_;
  std::map<Identity, std::string> dirs_seen_;
  std::vector<ChainInput> *inputs_;
  std::vector<SkippedInput> *skipped_;
  FileId result_;
  FileId plot_;
  FileId work_dir_;
  FileId stdout_;  // standard output, when it is a regular file
  // The result and the work directory of runs that name none: the
  // program's own files whatever this run names.
  FileId default_result_;
  FileId default_work_dir_;
  // The directories of the results and of the chart, with their names
  // there: temporaries of earlier runs beside them are the program's own.
  std::vector<std::pair<FileId, std::string>> temps_of_;
};

Collector::Collector(const ChainOptions &opts, const OwnPlaces &own,
                     std::vector<ChainInput> *inputs, std::vector<SkippedInput> *skipped)
    : opts_(opts), inputs_(inputs), skipped_(skipped) {
  result_ = id_of_path(own.result);
  plot_ = id_of_path(own.plot);
  work_dir_ = id_of_path(own.work_dir);
  default_result_ = id_of_path(workfiles::kDefaultResultFile);
  struct stat st;
  // The program never works in a ./tmp that is a link: a link there leads
  // to no work directory of its.
  if (::lstat(workfiles::kTmpDirName, &st) == 0 && S_ISDIR(st.st_mode)) {
    default_work_dir_ = id_of(st);
  }
  for (const char *written : {own.result, own.plot, workfiles::kDefaultResultFile}) {
    if (written == nullptr) continue;
    const std::string target = follow_links(written);
    temps_of_.emplace_back(id_of_path(dir_of(target).c_str()), base_of(target));
  }
  if (!std_closed_at_start(STDOUT_FILENO) && ::fstat(STDOUT_FILENO, &st) == 0 &&
      S_ISREG(st.st_mode)) {
    stdout_ = id_of(st);
  }
}

void Collector::push_regular(const std::string &path, const struct stat &st, int fd) {
  files_seen_.emplace(identity_of(st), path);
  ChainInput in;
  in.name = path;
  in.regular = true;
  in.size = st.st_size;
  in.size_known = input_size_trusted(fd, st);
  in.dev = st.st_dev;
  in.ino = st.st_ino;
  inputs_->push_back(in);
}

// The kind of the regular file open on fd, by its first kSniffBytes bytes.
// Returns 0, or -1 with errno (no memory, or a failed read).
int sniff_file(int fd, InputKind *kind) {
  const std::unique_ptr<unsigned char[]> head(new (std::nothrow) unsigned char[kSniffBytes]);
  if (!head) {
    errno = ENOMEM;
    return -1;
  }
  std::size_t got = 0;
  while (got < kSniffBytes) {
    const std::size_t want = kSniffBytes - got;
    const ssize_t n = ::pread(fd, head.get() + got, want, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    got += static_cast<std::size_t>(n);
    // A regular file reads short at its end: no read more to learn that.
    if (static_cast<std::size_t>(n) < want) break;
  }
  *kind = sniff_input(head.get(), got);
  return 0;
}

bool Collector::binary(int fd, std::string *reason, bool *unreadable) const {
  *unreadable = false;
  InputKind kind = InputKind::kText;
  if (sniff_file(fd, &kind) != 0) {
    *unreadable = true;
    *reason = std::strerror(errno);
    return true;
  }
  if (kind == InputKind::kBinary) {
    *reason = "binary file skipped";
    return true;
  }
  if (is_compressed(kind) && !opts_.decompress) {
    *reason = std::string(input_kind_name(kind)) + " file skipped (-z counts its text)";
    return true;
  }
  return false;
}

int Collector::note_named_kind(const std::string &name, int fd) {
  InputKind kind = InputKind::kText;
  if (sniff_file(fd, &kind) != 0) return -1;
  if (kind == InputKind::kBinary) {
    skip(SkipKind::kAsText, name, "looks binary");
  } else if (is_compressed(kind) && !opts_.decompress) {
    skip(SkipKind::kAsText, name,
         std::string("looks ") + input_kind_name(kind) + "-compressed: -z reads it decompressed");
  }
  return 0;
}

bool Collector::own_file(const std::string &path, const struct stat &st, bool listed) {
  const char *what = nullptr;
  if (default_result_.is(st)) what = "the default result file, skipped";
  if (result_.is(st)) what = "the run's result file, skipped";
  if (plot_.is(st)) what = "the run's chart, skipped";
  if (stdout_.is(st)) what = "the run's standard output, skipped";
  if (what != nullptr) {
    skip(SkipKind::kOwn, path, what);
    return true;
  }
  struct stat dir;
  const std::string parent = dir_of(path);
  if (::stat(parent.c_str(), &dir) != 0) return false;
  const std::string base = base_of(path);
  // Temporaries of a result or the chart, left by a run that was killed:
  // the run that writes that file next removes them.
  for (const auto &[written_dir, written_base] : temps_of_) {
    if (written_dir.is(dir) && is_result_temp(base.c_str(), written_base)) return true;
  }
  // A walk leaves the work directories out as a whole; a list names their
  // files.
  if (listed && work_dir_.is(dir)) {
    skip(SkipKind::kOwn, path, "a file of the run's work directory, skipped");
    return true;
  }
  if (listed && default_work_dir_.is(dir)) {
    skip(SkipKind::kOwn, path, "a file of the default work directory, skipped");
    return true;
  }
  return false;
}

bool Collector::counted_before(const std::string &path, const struct stat &st) {
  const auto first = files_seen_.find(identity_of(st));
  if (first == files_seen_.end()) return false;
  skip(SkipKind::kDuplicate, path,
       "same file as " + shell_quoted(first->second) + ", counted once");
  return true;
}

void Collector::add_regular(const std::string &path, int fd, const struct stat &st, bool listed) {
  if (own_file(path, st, listed) || counted_before(path, st)) return;
  if (opts_.binary != BinaryFiles::kText) {
    std::string reason;
    bool unreadable = false;
    if (binary(fd, &reason, &unreadable)) {
      skip(unreadable ? SkipKind::kUnreadable : SkipKind::kBinary, path, reason);
      return;
    }
  }
  push_regular(path, st, fd);
}

// Checks one entry a walk found or the list names. Opened without blocking:
// a FIFO is refused below, not waited on; a terminal does not become this
// process's controlling one. What a walk found is a regular file there,
// opened as such, unless the walk follows links.
void Collector::add_found(const std::string &path, bool listed) {
  const int nofollow = listed || opts_.follow_links ? 0 : O_NOFOLLOW;
  const int fd =
      workfiles::open_path(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | nofollow | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    struct stat lst;
    if (code == ENOENT && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      skip(SkipKind::kUnreadable, path, "dangling symbolic link");
    } else {
      skip(SkipKind::kUnreadable, path, std::strerror(code));
    }
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    skip(SkipKind::kUnreadable, path, std::strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    if (listed && opts_.recursive) {
      workfiles::close_fd(fd);
      walk(path);
      return;
    }
    skip(SkipKind::kUnreadable, path, kDirectoryWithoutR);
  } else if (!S_ISREG(st.st_mode)) {
    skip(SkipKind::kUnreadable, path, not_regular(st.st_mode));
  } else {
    add_regular(path, fd, st, listed);
  }
  workfiles::close_fd(fd);
}

bool Collector::own_dir(const struct stat &st, std::string *reason) const {
  if (work_dir_.is(st)) {
    *reason = "the run's work directory, skipped";
  } else if (default_work_dir_.is(st)) {
    *reason = "the default work directory, skipped";
  } else {
    return false;
  }
  return true;
}

// Reads the directory path of a walk: appends to found the files to check
// (regular files, and with -L what links lead to) and what cannot be
// counted, and to pending the directories in it. A directory met before
// (through a link, a bind mount, or named twice) is not read again, so
// that a walk never loops. Symbolic links are not followed unless -L
// says so, except for the walk's root, which was named.
void Collector::walk_dir(const std::string &path, bool root, std::vector<Found> *found,
                         Pending *pending) {
  const int nofollow = root || opts_.follow_links ? 0 : O_NOFOLLOW;
  const int fd = workfiles::open_path(path.c_str(), O_RDONLY | O_DIRECTORY | nofollow | O_CLOEXEC);
  if (fd < 0) {
    found->push_back({path, SkipKind::kUnreadable, std::strerror(errno)});
    return;
  }
  struct stat self;
  if (::fstat(fd, &self) != 0) {
    found->push_back({path, SkipKind::kUnreadable, std::strerror(errno)});
    workfiles::close_fd(fd);
    return;
  }
  if (const auto [first, fresh] = dirs_seen_.emplace(identity_of(self), path); !fresh) {
    found->push_back({path, SkipKind::kDuplicate,
                      "same directory as " + shell_quoted(first->second) + ", not walked twice"});
    workfiles::close_fd(fd);
    return;
  }
  DIR *const dir = ::fdopendir(fd);
  if (dir == nullptr) {
    found->push_back({path, SkipKind::kUnreadable, std::strerror(errno)});
    workfiles::close_fd(fd);
    return;
  }
  errno = 0;
  while (const dirent *e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string child = path.back() == '/' ? path + e->d_name : path + "/" + e->d_name;
    struct stat st;
    std::string reason;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      found->push_back({std::move(child), SkipKind::kUnreadable, std::strerror(errno)});
    } else if (S_ISLNK(st.st_mode) && !opts_.follow_links) {
      found->push_back({std::move(child), SkipKind::kLink, kLinkSkipped});
    } else if (S_ISLNK(st.st_mode) && ::fstatat(fd, e->d_name, &st, 0) != 0) {
      const int code = errno;
      found->push_back({std::move(child), SkipKind::kUnreadable,
                        code == ENOENT ? "dangling symbolic link" : std::strerror(code)});
    } else if (S_ISDIR(st.st_mode)) {
      if (own_dir(st, &reason)) {
        found->push_back({std::move(child), SkipKind::kOwn, reason});
      } else {
        pending->push(std::move(child));
      }
    } else if (S_ISREG(st.st_mode)) {
      found->push_back({std::move(child), SkipKind::kUnreadable, ""});  // checked as a file
    } else {
      found->push_back({std::move(child), SkipKind::kUnreadable, not_regular(st.st_mode)});
    }
    errno = 0;
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) found->push_back({path, SkipKind::kUnreadable, std::strerror(read_error)});
}

// Adds the files under the directory root, in byte order of their paths.
// The directories are read in that order too, so that a directory (or a
// file) that two paths reach is taken by the first of them.
void Collector::walk(const std::string &root) {
  std::vector<Found> found;
  Pending pending;
  walk_dir(root, true, &found, &pending);
  while (!pending.empty()) {
    const std::string dir = pending.top();
    pending.pop();
    walk_dir(dir, false, &found, &pending);
  }
  std::stable_sort(found.begin(), found.end(), [](const Found &x, const Found &y) {
    return std::strcmp(x.path.c_str(), y.path.c_str()) < 0;
  });
  for (const Found &f : found) {
    if (f.reason.empty()) {
      add_found(f.path, false);
    } else {
      skip(f.skip, f.path, f.reason);
    }
  }
}

CollectResult Collector::add_named(const std::string &name, std::string *err) {
  struct stat st;
  if (name == kStdinName) {
    if (::fstat(STDIN_FILENO, &st) != 0) {
      *err = cannot_read(name, errno);
      return CollectResult::kUnreadable;
    }
    ChainInput in;
    in.name = name;
    in.fd = STDIN_FILENO;
    in.dev = st.st_dev;
    in.ino = st.st_ino;
    inputs_->push_back(in);
    return CollectResult::kOk;
  }
  // A file named again is not opened again: a FIFO would wait for a writer.
  if (::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && counted_before(name, st)) {
    return CollectResult::kOk;
  }
  // A FIFO opens when a writer comes, as with any reader of one.
  const int fd = workfiles::open_path(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = cannot_read(name, errno);
    return CollectResult::kUnreadable;
  }
  if (::fstat(fd, &st) != 0) {
    *err = cannot_read(name, errno);
    workfiles::close_fd(fd);
    return CollectResult::kUnreadable;
  }
  if (S_ISDIR(st.st_mode)) {
    workfiles::close_fd(fd);
    if (!opts_.recursive) {
      *err = "cannot read " + shell_quoted(name) + ": " + kDirectoryWithoutR;
      return CollectResult::kUnreadable;
    }
    walk(name);
    return CollectResult::kOk;
  }
  if (!S_ISREG(st.st_mode)) {
    files_seen_.emplace(identity_of(st), name);
    ChainInput in;
    in.name = name;
    in.fd = fd;  // read once: kept open from the check on
    in.dev = st.st_dev;
    in.ino = st.st_ino;
    inputs_->push_back(in);
    return CollectResult::kOk;
  }
  if (opts_.binary == BinaryFiles::kSkip) {
    std::string reason;
    bool unreadable = false;
    if (binary(fd, &reason, &unreadable)) {
      workfiles::close_fd(fd);
      if (unreadable) {
        *err = "cannot read " + shell_quoted(name) + ": " + reason;
        return CollectResult::kUnreadable;
      }
      skip(SkipKind::kBinary, name, reason);
      return CollectResult::kOk;
    }
  }
  // Only a file whose size tells its bytes is looked at: reading the
  // beginning of a file of /proc may fail, or change what it holds.
  if (opts_.binary == BinaryFiles::kDefault && input_size_trusted(fd, st) &&
      note_named_kind(name, fd) != 0) {
    *err = cannot_read(name, errno);
    workfiles::close_fd(fd);
    return CollectResult::kUnreadable;
  }
  push_regular(name, st, fd);
  workfiles::close_fd(fd);  // opened afresh when its turn comes
  return CollectResult::kOk;
}

void Collector::add_listed(const std::string &name) {
  if (name == kStdinName) {
    std::string err;
    if (add_named(name, &err) != CollectResult::kOk) skip(SkipKind::kUnreadable, name, err);
    return;
  }
  add_found(name, true);
}

// The names of a --files0-from list: NUL-separated, the last NUL optional.
// The list is read as a stream: an empty name, or one longer than a path
// can be, ends the reading there (a list such as /dev/zero would otherwise
// be read for ever, into memory).
CollectResult read_names(const char *from, std::vector<std::string> *names, std::string *err) {
  const bool from_stdin = std::strcmp(from, kStdinName) == 0;
  int fd = STDIN_FILENO;
  if (!from_stdin) {
    fd = workfiles::open_path(from, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *err = cannot_read(from, errno);
      return CollectResult::kUnreadable;
    }
  }
  const auto done = [&](CollectResult rc) {
    if (!from_stdin) workfiles::close_fd(fd);
    return rc;
  };
  std::string name;  // the name being read
  std::size_t index = 0;
  const auto take = [&]() {
    ++index;
    if (name.empty()) {
      *err = shell_quoted(from, Quoting::kWhenNeeded) + ": invalid zero-length file name (name " +
             std::to_string(index) + ")";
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
      return done(CollectResult::kUnreadable);
    }
    if (n == 0) break;
    for (const char *p = buf, *end = buf + n; p < end;) {
      const char *const nul = static_cast<const char *>(std::memchr(p, '\0', end - p));
      const char *const stop = nul != nullptr ? nul : end;
      name.append(p, static_cast<std::size_t>(stop - p));
      if (name.size() >= PATH_MAX) {
        *err = shell_quoted(from, Quoting::kWhenNeeded) + ": " + std::strerror(ENAMETOOLONG) +
               " (name " + std::to_string(index + 1) + ")";
        return done(CollectResult::kUsage);
      }
      if (nul == nullptr) break;
      if (!take()) return done(CollectResult::kUsage);
      p = nul + 1;
    }
  }
  if (!name.empty() && !take()) return done(CollectResult::kUsage);
  return done(CollectResult::kOk);
}

}  // namespace

CollectResult collect_inputs(const ChainOptions &opts, char *const *names, int n,
                             const OwnPlaces &own, std::vector<ChainInput> *inputs,
                             std::vector<SkippedInput> *skipped, std::string *err) {
  Collector collector(opts, own, inputs, skipped);
  if (opts.files0_from != nullptr) {
    std::vector<std::string> list;
    if (const CollectResult rc = read_names(opts.files0_from, &list, err);
        rc != CollectResult::kOk) {
      return rc;
    }
    if (list.empty()) {
      *err = "no input file in " + shell_quoted(opts.files0_from);
      return CollectResult::kUsage;
    }
    for (const std::string &name : list) collector.add_listed(name);
    return CollectResult::kOk;
  }
  if (n == 0) {
    if (::isatty(STDIN_FILENO) != 0) {
      *err = "no input file";
      return CollectResult::kUsage;
    }
    return collector.add_named(kStdinName, err);
  }
  for (int i = 0; i < n; ++i) {
    if (const CollectResult rc = collector.add_named(names[i], err); rc != CollectResult::kOk) {
      close_inputs(inputs);
      return rc;
    }
  }
  return CollectResult::kOk;
}

bool any_unreadable(const std::vector<SkippedInput> &skipped) {
  return std::any_of(skipped.begin(), skipped.end(),
                     [](const SkippedInput &s) { return s.kind == SkipKind::kUnreadable; });
}

std::string skipped_report(Program p, const std::vector<SkippedInput> &skipped, bool verbose,
                           bool quiet) {
  const auto count_of = [&skipped](SkipKind kind) {
    return static_cast<std::size_t>(std::count_if(
        skipped.begin(), skipped.end(), [kind](const auto &s) { return s.kind == kind; }));
  };
  const auto each = [verbose](std::size_t n) {
    return verbose || n <= static_cast<std::size_t>(kEachInputLines);
  };
  const std::size_t binaries = count_of(SkipKind::kBinary);
  const std::size_t as_text = count_of(SkipKind::kAsText);
  const std::size_t links = count_of(SkipKind::kLink);
  std::string text;
  for (const SkippedInput &s : skipped) {
    if (s.kind != SkipKind::kUnreadable && quiet) continue;
    if (s.kind == SkipKind::kBinary && !each(binaries)) continue;
    if (s.kind == SkipKind::kAsText && !each(as_text)) continue;
    if (s.kind == SkipKind::kLink && !verbose) continue;
    text += error_message(p, shell_quoted(s.path, Quoting::kWhenNeeded) + ": " + s.reason);
  }
  if (quiet) return text;
  if (!each(binaries)) {
    text += error_message(
        p, std::to_string(binaries) + " binary or compressed files skipped (-v names them)");
  }
  if (!each(as_text)) {
    text += error_message(p, std::to_string(as_text) +
                                 " files named look binary or compressed, counted as text (-v "
                                 "names them)");
  }
  if (links == 1 && !verbose) {
    text += error_message(p, "1 symbolic link skipped (-L follows it, -v names it)");
  } else if (links > 1 && !verbose) {
    text += error_message(
        p, std::to_string(links) + " symbolic links skipped (-L follows them, -v names them)");
  }
  return text;
}

const char *file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

std::string input_named_by(const char *path, const std::vector<ChainInput> &inputs,
                           const char *files0_from) {
  // Only a file is replaced; a device or a FIFO gets the bytes as a stream.
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return "";
  for (const ChainInput &in : inputs) {
    if (in.dev == st.st_dev && in.ino == st.st_ino) return "the input " + shell_quoted(in.name);
  }
  if (files0_from == nullptr) return "";
  const FileId list = std::strcmp(files0_from, kStdinName) == 0
                          ? (std_closed_at_start(STDIN_FILENO) ? FileId{} : id_of_fd(STDIN_FILENO))
                          : id_of_path(files0_from);
  return list.is(st) ? "the --files0-from list " + shell_quoted(files0_from) : "";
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
