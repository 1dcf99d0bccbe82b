// Rank-frequency chart of a result: every distinct word by rank (x) and count
// (y) on log-log axes, drawn with cairo as PNG or SVG.

#ifndef VERBAMILL_CHAIN_PLOT_H_
#define VERBAMILL_CHAIN_PLOT_H_

#include <string>
#include <vector>

#include "TopWords.h"

enum class PlotFormat { kPng, kSvg };

// The format named by the extension of path (".png" or ".svg", any case).
// Returns false for any other name.
bool plot_format_of(const char *path, PlotFormat *format);

// Draws the chart of words (every distinct word of a result, in result-file
// order; ranked here by count, equal counts in that order) for a text of
// total words, titled with inputs_label, into path. Returns 0, or -1 with a
// one-line reason in *err.
int write_plot(const char *path, PlotFormat format,
               const std::vector<WordCount> &words, long long total,
               const std::string &inputs_label, std::string *err);

#endif  // VERBAMILL_CHAIN_PLOT_H_
