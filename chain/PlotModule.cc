// The program's side of the chart module: finding it beside the program,
// loading it once, checking that it is this build's, and handing it a
// chart to draw.

#include "PlotModule.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "TopWords.h"

namespace {

// Where the program's own executable is.
constexpr const char *kSelfExe = "/proc/self/exe";

// The module loaded, or why it could not be.
struct Loaded {
  const PlotModule *module = nullptr;
  std::string why;
};

Loaded load_module() {
  Loaded l;
  const std::string path = plot_module_path();
  if (path.empty()) {
    l.why = std::string("cannot find the chart's drawing module: ") + kSelfExe + ": " +
            std::strerror(errno);
    return l;
  }
  // Kept loaded until the process ends: the module's caches are released
  // at exit by the module itself.
  void *const handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *const reason = ::dlerror();
    l.why = std::string("cannot load the chart's drawing module: ") +
            (reason != nullptr ? reason : path.c_str());
    return l;
  }
  const auto *const module = static_cast<const PlotModule *>(::dlsym(handle, kPlotModuleSymbol));
  if (module == nullptr || module->abi != kPlotModuleAbi ||
      std::strcmp(module->version, VERBAMILL_VERSION) != 0) {
    l.why = "the chart's drawing module " + shell_quoted(path) + " is not this program's";
    return l;
  }
  l.module = module;
  return l;
}

}  // namespace

std::string plot_module_path() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink(kSelfExe, exe, sizeof exe);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof exe) {
    if (n > 0) errno = ENAMETOOLONG;
    return "";
  }
  std::string path(exe, static_cast<std::size_t>(n));
  path.resize(path.rfind('/') + 1);  // the program's directory
  return path + "../" + VERBAMILL_PLOT_MODULE;
}

int write_plot_with_module(int fd, const std::string &name, PlotFormat format, const PlotData &data,
                           const std::string &inputs_label, std::string *err) {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = load_module(); });
  if (loaded.module == nullptr) {
    *err = loaded.why;
    return -1;
  }
  static const PlotHost host = {word_to_utf8, shell_quoted};
  const PlotRequest request = {&host, fd, &name, format, &data, &inputs_label, err};
  return loaded.module->draw(&request);
}
