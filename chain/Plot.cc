// Rank-frequency chart of a result (cairo).

#include "Plot.h"

bool plot_format_of(const char *, PlotFormat *) { return false; }

int write_plot(const char *, PlotFormat, const std::vector<WordCount> &, long long,
               const std::string &, std::string *err) {
  *err = "plots are not available yet";
  return -1;
}
