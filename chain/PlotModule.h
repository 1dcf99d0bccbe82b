// The chart's drawing module: the layout and the drawing of Plot.h, with
// cairo, fontconfig and all they load, in a shared module of its own that
// VerbamillChain loads (dlopen) only when a run draws a chart, so that no
// other run loads them. The module is found relative to the program, at
// <the program's directory>/../VERBAMILL_PLOT_MODULE (the build's setting:
// lib/verbamill/verbamill_plot.so), in the build tree as in an
// installation. It holds none of the program's code: what it needs of it
// comes with each request (PlotHost).

#ifndef VERBAMILL_CHAIN_PLOTMODULE_H_
#define VERBAMILL_CHAIN_PLOTMODULE_H_

#include <string>
#include <string_view>

#include "Plot.h"
#include "Quoting.h"

// Changes whenever what the program and the module hand each other does.
inline constexpr int kPlotModuleAbi = 1;

// The name the module exports its PlotModule under.
inline constexpr char kPlotModuleSymbol[] = "verbamill_plot_module";

// What the module takes from the program that loads it.
struct PlotHost {
  std::string (*word_to_utf8)(const std::string &word);              // TopWords.h
  std::string (*shell_quoted)(std::string_view name, Quoting when);  // Quoting.h
};

// One chart to draw: the arguments of write_plot_to, and where the reason
// of a failure goes.
struct PlotRequest {
  const PlotHost *host;
  int fd;
  const std::string *name;
  PlotFormat format;
  const PlotData *data;
  const std::string *inputs_label;
  std::string *err;
};

// What the module exports.
struct PlotModule {
  int abi;              // kPlotModuleAbi of the module's build
  const char *version;  // the project's version it was built with
  // write_plot_to of the request: 0, or -1 with *request->err set. Never
  // throws.
  int (*draw)(const PlotRequest *request);
};

// The module's path for the program running now ("" when the program's own
// path cannot be told).
std::string plot_module_path();

// write_plot_to through the module, loaded the first time it is needed and
// kept. Returns 0, or -1 with a one-line reason in *err: also when the
// module cannot be loaded, or is another version's.
// REQUIRES: err is not nullptr.
int write_plot_with_module(int fd, const std::string &name, PlotFormat format, const PlotData &data,
                           const std::string &inputs_label, std::string *err);

#endif  // VERBAMILL_CHAIN_PLOTMODULE_H_
