// What the program knows of a chart without drawing it: the format its
// name asks for, the names its title lists, and the data it is drawn from.
// Nothing here draws: the drawing (Plot.cc) is the chart module's.

#include <strings.h>

#include <cstring>

#include "ChainInputs.h"
#include "Plot.h"

namespace {

constexpr const char *kPngExtension = ".png";
constexpr const char *kSvgExtension = ".svg";
constexpr std::size_t kExtensionLength = 4;
constexpr const char *kStdinLabel = "standard input";
constexpr const char *kNameSeparator = ", ";
constexpr const char *kMoreNames = ", ...";

}  // namespace

PlotData plot_data(const std::vector<WordCount> &words, long long total) {
  PlotData data;
  data.total = total;
  CountHistogram histogram;
  TopHeap top;
  top.limit = kPlotLabelledWords;
  for (const WordCount &w : words) {
    if (w.count < 1) continue;
    if (w.count < kSmallCounts) {
      ++histogram.small[w.count];
    } else {
      ++histogram.large[w.count];
    }
    top_heap_add(&top, w.word.data(), w.word.size(), w.count);
  }
  data.runs = histogram_runs(histogram);
  data.top = top_heap_ranked(&top);
  return data;
}

std::string plot_inputs_label(const std::vector<std::string> &names) {
  std::string label;
  for (const std::string &name : names) {
    if (!label.empty()) label += kNameSeparator;
    label += name == kStdinName ? kStdinLabel : name;
    if (label.size() > kPlotMaxInputsLabelBytes) {
      label = plot_cut_utf8(label, kPlotMaxInputsLabelBytes) + kMoreNames;
      break;
    }
  }
  return label;
}

bool plot_format_of(const char *path, PlotFormat *format) {
  if (path == nullptr) return false;
  const std::size_t len = std::strlen(path);
  // The name before the extension must not be empty ("dir/.png" is a name
  // without an extension).
  if (len <= kExtensionLength || path[len - kExtensionLength - 1] == '/') return false;
  const char *const ext = path + len - kExtensionLength;
  if (strcasecmp(ext, kPngExtension) == 0) {
    *format = PlotFormat::kPng;
    return true;
  }
  if (strcasecmp(ext, kSvgExtension) == 0) {
    *format = PlotFormat::kSvg;
    return true;
  }
  return false;
}
