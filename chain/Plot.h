// Rank-frequency chart of a result: every distinct word by rank (x) and count
// (y) on log-log axes, drawn with cairo as PNG or SVG, with the least-squares
// Zipf line and the most frequent words labelled. The chart is laid out first
// (plot_chart: points, fit, legend, labels, title), then drawn from that
// layout, so that the placement can be checked without reading pixels.

#ifndef VERBAMILL_CHAIN_PLOT_H_
#define VERBAMILL_CHAIN_PLOT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ResultWords.h"
#include "TopWords.h"

// The layout and the drawing (plot_area to plot_chart of PlotData, and
// write_plot_to) need cairo: they are built into the chart module
// (PlotModule.h), which a run loads only to draw. plot_data,
// plot_inputs_label and plot_format_of draw nothing and are the program's
// own; plot_chart of words and write_plot go the whole way in one process.

// utf8 cut at a character boundary to at most bytes bytes. Bytes that are
// not UTF-8 (a run of continuation bytes longer than a character has) are
// cut where they are, so that a cut never loses more than one character.
inline std::string plot_cut_utf8(const std::string &utf8, std::size_t bytes) {
  constexpr unsigned char kContinuationMask = 0xC0;
  constexpr unsigned char kContinuationBits = 0x80;
  constexpr std::size_t kMaxContinuations = 3;  // a character's bytes after its first
  const std::size_t at = bytes < utf8.size() ? bytes : utf8.size();
  std::size_t end = at;
  while (end > 0 && end < utf8.size() && at - end < kMaxContinuations &&
         (static_cast<unsigned char>(utf8[end]) & kContinuationMask) == kContinuationBits) {
    --end;
  }
  if (end < utf8.size() &&
      (static_cast<unsigned char>(utf8[end]) & kContinuationMask) == kContinuationBits) {
    end = at;  // no character starts within reach: not UTF-8 here
  }
  return utf8.substr(0, end);
}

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

// Room inside the plotting area between its edges and the ends of both axes'
// ranges, in pixels: rank 1 and the top of the count axis lie this far inside
// the axes, so that no point is cut by an axis or an edge.
inline constexpr double kPlotPadding = 12.0;

// The words labelled at their points: the most frequent ones.
inline constexpr int kPlotLabelledWords = 10;

// The longest name list of a title, in bytes, before it is cut (see
// plot_inputs_label).
inline constexpr std::size_t kPlotMaxInputsLabelBytes = 120;

// A colour of the chart, 8 bits a channel.
struct PlotRgb {
  std::uint8_t r, g, b;
};

// The chart's background, the colour of the words' points and that of the
// Zipf line (the other colours are the drawing's own).
inline constexpr PlotRgb kPlotBackground = {255, 255, 255};
inline constexpr PlotRgb kPlotPointColor = {31, 119, 180};
inline constexpr PlotRgb kPlotFitColor = {214, 39, 40};

// Radius of a word's point, in pixels.
inline constexpr double kPlotPointRadius = 3.0;

// Width of the Zipf line, in pixels.
inline constexpr double kPlotFitWidth = 2.0;

// A position on the chart, in pixels from its top left corner.
struct PlotPoint {
  double x;
  double y;
};

// A rectangle on the chart, in pixels from its top left corner: x0 <= x1 and
// y0 <= y1.
struct PlotBox {
  double x0, y0, x1, y1;
};

// The plotting area: the rectangle between the margins of kPlotLayout, whose
// left and bottom edges are the axes.
PlotBox plot_area();

// The top end of an axis that shows the values 1 .. max: the smallest power
// of ten (10, 100, ...) at or above max, and 10 at least, so that one word or
// a count of 1 still gives an axis one decade long.
double plot_axis_top(long long max);

// Where the value (rank, count) lands on a chart of ranks 1 .. max_rank and
// counts 1 .. max_count: both axes logarithmic from 1 to plot_axis_top of
// their maximum, mapped onto the plotting area less kPlotPadding on every
// side (rank 1 kPlotPadding right of the count axis, count 1 kPlotPadding
// above the rank axis). The drawing uses this very mapping for points, ticks,
// grid and the Zipf line.
// REQUIRES: rank >= 1 and count >= 1.
PlotPoint plot_point(double rank, double count, long long max_rank, long long max_count);

// A point of the chart: a word's rank (1 for the most frequent), its count
// and where plot_point puts it.
struct PlotMark {
  long long rank;
  long long count;
  PlotPoint at;
};

// A least-squares line through log10(count) against log10(rank):
// log10(count) = intercept - exponent * log10(rank), the exponent being
// Zipf's s.
struct PlotFit {
  bool valid = false;      // false with fewer than two distinct ranks
  double exponent = 0.0;   // s: how steeply the count falls with the rank
  double intercept = 0.0;  // log10 of the count the line gives rank 1
  std::size_t points = 0;  // how many marks were fitted
};

// The least-squares fit of log10(count) against log10(rank) over marks (their
// rank and count; at is not used). Not valid for fewer than two marks or when
// every mark has the same rank.
// REQUIRES: every mark has rank >= 1 and count >= 1.
PlotFit plot_fit(const std::vector<PlotMark> &marks);

// The legend's text for fit: "Zipf fit: s = 1.07" (two decimals); "" when
// fit is not valid.
std::string plot_fit_text(const PlotFit &fit);

// A word's label: its text and where it stands.
struct PlotLabel {
  long long rank;                    // the labelled word's rank
  std::string text;                  // the word as UTF-8, cut with an ellipsis when too wide
  PlotPoint origin;                  // where the text's baseline begins
  PlotBox box;                       // the room the text takes, a little margin included
  bool leader;                       // whether a line ties the label to its point
  PlotPoint leader_from, leader_to;  // that line: from the edge of the
                                     // point's disc to the label's box
};

// Everything the chart shows, placed.
struct PlotChart {
  long long max_rank = 0;   // the number of ranked words (the distinct words)
  long long max_count = 1;  // the largest count (1 when there are no words)
  std::string title;        // the title as drawn, cut to the chart's width
  PlotPoint title_origin{};
  // The points drawn, by rank: every ranked word but those whose point lies
  // within a pixel of the last one drawn (it would add nothing visible).
  std::vector<PlotMark> points;
  PlotFit fit;  // the Zipf line, fitted over points
  // The Zipf line as drawn across the plotting area (clipped to it), and the
  // legend that names its exponent; both only when fit.valid.
  PlotPoint fit_from{}, fit_to{};
  std::string legend_text;
  PlotBox legend{};
  PlotPoint legend_text_origin{};
  // Labels of the most frequent words, in rank order, each clear of every
  // other label, leader line, point and the legend, inside the plotting area;
  // a word for which no such place is found near its point is left unlabelled.
  std::vector<PlotLabel> labels;
};

// What a chart is drawn from: the ranks of a result's words without the
// words themselves (a point is a rank and its count), the words of the
// labels, and the counts of the title.
struct PlotData {
  std::vector<CountRun> runs;  // every rank's count: by count descending, counts of 1 and more
  std::vector<WordCount> top;  // the first words in rank order (ranks_before): at least
                               //   kPlotLabelledWords of them, or every one
  long long total = 0;         // the words counted
  long long counted = -1;      // with filters: the distinct words before them; -1: none
};

// The data of the chart of words (every distinct word of a result, in any
// order) of a text of total words. Words with a count below 1 have no rank.
PlotData plot_data(const std::vector<WordCount> &words, long long total);

// Lays out the chart of data, titled with inputs_label (see
// plot_inputs_label): "... — <total> words, <distinct> distinct", the
// distinct words being the ranked ones, or with filters "<counted>
// distinct, <ranked> after filters". Labels and title are built from
// word_to_utf8 of their bytes.
PlotChart plot_chart(const PlotData &data, const std::string &inputs_label);

// plot_chart of plot_data(words, total).
PlotChart plot_chart(const std::vector<WordCount> &words, long long total,
                     const std::string &inputs_label);

// The inputs as a chart's title names them: names joined by ", ", "-" (the
// standard input) named "standard input"; a list longer than
// kPlotMaxInputsLabelBytes is cut there (never inside a UTF-8 character) and
// ends in ", ...".
std::string plot_inputs_label(const std::vector<std::string> &names);

// The format named by the extension of path (".png" or ".svg", any case,
// after a non-empty file name). Returns false for any other name.
bool plot_format_of(const char *path, PlotFormat *format);

// Draws the chart of words, as plot_chart lays it out, into path, kPlotLayout
// in size. Returns 0, or -1 with a one-line reason naming the failed step in
// *err (a partly written regular file is removed then).
// REQUIRES: err is not nullptr.
int write_plot(const char *path, PlotFormat format, const std::vector<WordCount> &words,
               long long total, const std::string &inputs_label, std::string *err);

// The chart of data, as plot_chart lays it out, into the file open for
// writing on fd (named name in messages), from its current position; the
// caller makes the file final. Returns 0, or -1 with a one-line reason in
// *err. REQUIRES: err is not nullptr.
int write_plot_to(int fd, const std::string &name, PlotFormat format, const PlotData &data,
                  const std::string &inputs_label, std::string *err);

#endif  // VERBAMILL_CHAIN_PLOT_H_
