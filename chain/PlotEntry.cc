// The chart module's entry: what it exports to the program (PlotModule.h),
// and the program's functions the drawing calls, reached through the host
// of the request being drawn.

#include <new>

#include "PlotModule.h"
#include "TopWords.h"

namespace {

// The host of the request being drawn (one at a time: the program draws
// one chart per run).
const PlotHost *g_host = nullptr;

int draw(const PlotRequest *r) {
  g_host = r->host;
  try {
    return write_plot_to(r->fd, *r->name, r->format, *r->data, *r->inputs_label, r->err);
  } catch (const std::bad_alloc &) {
    *r->err = "out of memory";
    return -1;
  }
}

}  // namespace

std::string word_to_utf8(const std::string &word) { return g_host->word_to_utf8(word); }

std::string shell_quoted(std::string_view name, Quoting when) {
  return g_host->shell_quoted(name, when);
}

extern "C" {
// The one symbol the module exports.
__attribute__((visibility("default"))) extern const PlotModule verbamill_plot_module;
const PlotModule verbamill_plot_module = {kPlotModuleAbi, VERBAMILL_VERSION, draw};
}
