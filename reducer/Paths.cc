// Path names: their parts, links followed, and names resolved for comparing.

#include "Paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "WorkFiles.h"

// Splits path names, follows links, and decides whether two paths lead to one file, even before it
// exists. same_file compares device and inode when both files exist; when neither does, it
// compares the names resolve_path builds. resolve_path lets realpath settle the part that exists,
// then append_components adds the rest by text alone. These work in fixed PATH_MAX buffers and
// report failure through errno, while follow_links works on strings and reports none.
std::string dir_of(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// When lstat or readlink fails, or the link limit is reached, the path got so far is returned,
// which may still name a link.
std::string follow_links(std::string path) {
  for (int i = 0; i < workfiles::kMaxLinksFollowed; ++i) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return path;
    target[n] = '\0';
    // A relative target counts from the link's own directory: /a/l pointing to b/c becomes /a/b/c.
    path = target[0] == '/' ? std::string(target) : dir_of(path) + "/" + target;
  }
  return path;
}

namespace {

// Copies text (len bytes) to out + *used, keeping out NUL-terminated.
// Returns 0, or -1 with ENAMETOOLONG when it does not fit PATH_MAX.
int append_name(char *out, std::size_t *used, const char *text, std::size_t len) {
  // Equality is refused too, since the closing NUL needs the last byte.
  if (*used + len >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(out + *used, text, len);
  *used += len;
  out[*used] = '\0';
  return 0;
}

// Appends to the absolute name out (PATH_MAX bytes) the components of tail,
// taking "." and ".." by name. Returns 0, or -1 with ENAMETOOLONG.
int append_components(char *out, const char *tail) {
  std::size_t used = std::strlen(out);
  const char *p = tail;
  while (*p != '\0') {
    while (*p == '/') ++p;
    const char *end = p;
    while (*end != '\0' && *end != '/') ++end;
    const std::size_t len = static_cast<std::size_t>(end - p);
    if (len == 2 && p[0] == '.' && p[1] == '.') {
      // out is absolute, so a slash is found: /a/b goes back to /a, while /a and / both give /.
      char *const slash = std::strrchr(out, '/');
      used = slash == out ? 1 : static_cast<std::size_t>(slash - out);
      out[used] = '\0';
    } else if (len > 0 && !(len == 1 && p[0] == '.')) {
      // The root already ends in a slash; a second one would make equal names differ in strcmp.
      if (!(used == 1 && out[0] == '/') && append_name(out, &used, "/", 1) != 0) return -1;
      if (append_name(out, &used, p, len) != 0) return -1;
    }
    p = end;
  }
  return 0;
}

}  // namespace

int resolve_path(const char *path, char *out) {
  char name[PATH_MAX];  // the name resolved; replaced when a link is followed
  std::size_t name_len = 0;
  name[0] = '\0';
  if (*path == '\0') {
    errno = ENOENT;
    return -1;
  }
  if (append_name(name, &name_len, path, std::strlen(path)) != 0) return -1;
  // Each pass starts over with a rewritten name, but links keeps counting across passes, so a long
  // chain ends with ELOOP.
  for (int links = 0;;) {
    std::size_t cut = name_len;  // name[0, cut) is tried; name[cut, ...) is missing
    char head[PATH_MAX];
    bool followed = false;
    for (;;) {
      if (cut == 0) {
        if (::realpath(name[0] == '/' ? "/" : ".", out) == nullptr) return -1;
        break;
      }
      std::memcpy(head, name, cut);
      head[cut] = '\0';
      if (::realpath(head, out) != nullptr) break;
      // Only a missing component lets a shorter head be tried; other errors, such as EACCES, end
      // the search.
      if (errno != ENOENT) return -1;
      struct stat st;
      if (::lstat(head, &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link to a file that does not exist yet: go on from its target.
        if (++links > workfiles::kMaxLinksFollowed) {
          errno = ELOOP;
          return -1;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(head, target, sizeof target - 1);
        if (n < 0) return -1;
        target[n] = '\0';
        char next[PATH_MAX];
        std::size_t next_len = 0;
        next[0] = '\0';
        if (target[0] != '/') {
          const char *const slash = std::strrchr(head, '/');
          const std::size_t dir_len =
              slash != nullptr ? static_cast<std::size_t>(slash - head) + 1 : 0;
          if (append_name(next, &next_len, head, dir_len) != 0) return -1;
        }
        // The tail already cut off goes after the target: for d/l/x, with d/l pointing to a
        // missing t, the next name is d/t/x.
        if (append_name(next, &next_len, target, static_cast<std::size_t>(n)) != 0 ||
            append_name(next, &next_len, name + cut, name_len - cut) != 0) {
          return -1;
        }
        std::memcpy(name, next, next_len + 1);
        name_len = next_len;
        followed = true;
        break;
      }
      // Drop the last component, then the slashes before it.
      while (cut > 0 && name[cut - 1] != '/') --cut;
      while (cut > 1 && name[cut - 1] == '/') --cut;
      // An absolute name cut down to its root takes the cut == 0 case, which starts from / and not
      // from the working directory.
      if (cut == 1 && name[0] == '/') cut = 0;
    }
    if (!followed) return append_components(out, name + cut);
  }
}

bool same_identity(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_file(const char *input, const char *work) {
  struct stat a, b;
  const bool input_exists = ::stat(input, &a) == 0;
  // Saved at once, because the second stat may overwrite errno.
  const int input_errno = errno;
  const bool work_exists = ::stat(work, &b) == 0;
  const int work_errno = errno;
  if (input_exists && work_exists) return same_identity(a, b);
  // Names are compared only when both files are plainly missing; one that exists and one that
  // doesn't are different, and any other stat error also gives false.
  if (input_exists || work_exists || input_errno != ENOENT || work_errno != ENOENT) {
    return false;
  }
  char input_name[PATH_MAX];
  char work_name[PATH_MAX];
  return resolve_path(input, input_name) == 0 && resolve_path(work, work_name) == 0 &&
         std::strcmp(input_name, work_name) == 0;
}
