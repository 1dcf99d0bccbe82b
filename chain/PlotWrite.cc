// The chart of a list of words, laid out or drawn into a named file: the
// whole way from the words to the chart, in one process (the tests').

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FileIo.h"
#include "Plot.h"
#include "Quoting.h"
#include "WorkFiles.h"

namespace {

constexpr mode_t kFileMode = 0644;

}  // namespace

PlotChart plot_chart(const std::vector<WordCount> &words, long long total,
                     const std::string &inputs_label) {
  return plot_chart(plot_data(words, total), inputs_label);
}

int write_plot(const char *path, PlotFormat format, const std::vector<WordCount> &words,
               long long total, const std::string &inputs_label, std::string *err) {
  int fd;
  do {
    fd = workfiles::open_path(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *err = "cannot create " + shell_quoted(path) + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  int rc = write_plot_to(fd, path, format, plot_data(words, total), inputs_label, err);
  if (workfiles::close_fd(fd) != 0 && rc == 0) {
    *err = "cannot write " + shell_quoted(path) + ": " + std::strerror(errno);
    rc = -1;
  }
  if (rc != 0 && regular) ::unlink(path);
  return rc;
}
