// Rank-frequency chart of a result: every distinct word by rank (x) and count
// (y) on log-log axes, drawn with cairo as PNG or SVG.

#ifndef VERBAMILL_CHAIN_PLOT_H_
#define VERBAMILL_CHAIN_PLOT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "TopWords.h"

// The file formats of a chart.
enum class PlotFormat { kPng, kSvg };

// Size of the chart and the margins around its plotting area, in pixels (the
// SVG's px units).
struct PlotLayout {
  int width;
  int height;
  int left;  // room for the count axis: tick labels and its title
  int right;
  int top;     // room for the title
  int bottom;  // room for the rank axis: tick labels and its title
};

// The chart's one size, 960 x 640, and its margins.
inline constexpr PlotLayout kPlotLayout = {960, 640, 84, 36, 52, 64};

// The words labelled at their points: the most frequent ones.
inline constexpr int kPlotLabelledWords = 10;

// A colour of the chart, 8 bits a channel.
struct PlotRgb {
  std::uint8_t r, g, b;
};

// The chart's background and the colour of the words' points (the other
// colours are the drawing's own).
inline constexpr PlotRgb kPlotBackground = {255, 255, 255};
inline constexpr PlotRgb kPlotPointColor = {31, 119, 180};

// Radius of a word's point, in pixels.
inline constexpr double kPlotPointRadius = 3.0;

// A position on the chart, in pixels from its top left corner.
struct PlotPoint {
  double x;
  double y;
};

// The top end of an axis that shows the values 1 .. max: the smallest power
// of ten (10, 100, ...) at or above max, and 10 at least, so that one word or
// a count of 1 still gives an axis one decade long.
double plot_axis_top(long long max);

// Where the value (rank, count) lands on a chart of ranks 1 .. max_rank and
// counts 1 .. max_count: both axes logarithmic from 1 to plot_axis_top of
// their maximum, rank 1 on the left edge of the plotting area, count 1 on its
// bottom edge. The drawing uses this very mapping for points, ticks and grid.
// REQUIRES: rank >= 1 and count >= 1.
PlotPoint plot_point(double rank, double count, long long max_rank, long long max_count);

// The format named by the extension of path (".png" or ".svg", any case,
// after a non-empty file name). Returns false for any other name.
bool plot_format_of(const char *path, PlotFormat *format);

// Draws the chart of words (every distinct word of a result, in result-file
// order; ranked here by count, equal counts in that order) for a text of
// total words, titled with inputs_label, into path, kPlotLayout in size.
// Words with a count below 1 have no point. Labels are drawn from
// word_to_utf8 of the words, so any bytes are safe. Returns 0, or -1 with a
// one-line reason naming the failed step in *err (a partly written regular
// file is removed then).
// REQUIRES: err is not nullptr.
int write_plot(const char *path, PlotFormat format, const std::vector<WordCount> &words,
               long long total, const std::string &inputs_label, std::string *err);

// write_plot into the file open for writing on fd (named name in messages),
// from its current position; the caller makes the file final.
int write_plot_to(int fd, const std::string &name, PlotFormat format,
                  const std::vector<WordCount> &words, long long total,
                  const std::string &inputs_label, std::string *err);

#endif  // VERBAMILL_CHAIN_PLOT_H_
