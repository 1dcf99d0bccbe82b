// Rank-frequency chart of a result, drawn with cairo: log-log axes with
// decade ticks and grid, one point per distinct word, the most frequent
// words labelled, and a title naming the inputs and the word counts.

#include "Plot.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>

#include "WorkFiles.h"

namespace {

constexpr PlotRgb kAxisColor = {51, 51, 51};
constexpr PlotRgb kGridColor = {224, 224, 224};
constexpr PlotRgb kTextColor = {17, 17, 17};
constexpr PlotRgb kLabelColor = {153, 51, 17};
constexpr double kChannelMax = 255.0;

constexpr const char *kFontFamily = "sans-serif";
constexpr double kTitleFontSize = 15.0;
constexpr double kAxisTitleFontSize = 13.0;
constexpr double kTickFontSize = 11.0;
constexpr double kLabelFontSize = 12.0;
constexpr double kEmptyFontSize = 14.0;

constexpr double kLineWidth = 1.0;
constexpr double kLeaderWidth = 0.6;
constexpr double kTickLength = 6.0;
constexpr double kMinorTickLength = 3.0;
constexpr double kTickLabelGap = 4.0;  // between a tick and its label
constexpr double kAxisTitleGap = 8.0;  // between the tick labels and the axis title
constexpr double kLabelGap = 3.0;      // between a point and its label
constexpr double kTitleBaseline = 32.0;
constexpr double kFullCircle = 2.0 * std::numbers::pi;

constexpr int kDecimal = 10;
constexpr int kMinorSteps = 9;        // minor ticks at 2..9 times a decade
constexpr int kPlainTickDecades = 6;  // 1 .. 1000000 written out, then 1e7, 1e8, ...
constexpr double kSamePixel = 1.0;    // points closer than this draw as one
constexpr mode_t kFileMode = 0644;

constexpr const char *kEllipsis = "\u2026";
constexpr const char *kPngExtension = ".png";
constexpr const char *kSvgExtension = ".svg";
constexpr std::size_t kExtensionLength = 4;

// Decades of an axis that shows 1 .. max: plot_axis_top(max) is 10 to this.
int axis_decades(long long max) {
  int decades = 1;
  long double top = kDecimal;
  while (top < static_cast<long double>(max)) {
    top *= kDecimal;
    ++decades;
  }
  return decades;
}

void set_color(cairo_t *cr, PlotRgb c) {
  cairo_set_source_rgb(cr, c.r / kChannelMax, c.g / kChannelMax, c.b / kChannelMax);
}

void set_font(cairo_t *cr, double size, cairo_font_weight_t weight) {
  cairo_select_font_face(cr, kFontFamily, CAIRO_FONT_SLANT_NORMAL, weight);
  cairo_set_font_size(cr, size);
}

double text_width(cairo_t *cr, const std::string &utf8) {
  cairo_text_extents_t ext;
  cairo_text_extents(cr, utf8.c_str(), &ext);
  return ext.x_advance;
}

// utf8 cut at a character boundary to at most bytes bytes.
std::string cut_utf8(const std::string &utf8, std::size_t bytes) {
  constexpr unsigned char kContinuationMask = 0xC0;
  constexpr unsigned char kContinuationBits = 0x80;
  std::size_t end = std::min(bytes, utf8.size());
  while (end > 0 && end < utf8.size() &&
         (static_cast<unsigned char>(utf8[end]) & kContinuationMask) == kContinuationBits) {
    --end;
  }
  return utf8.substr(0, end);
}

// The text of the tick at 10^decade.
std::string tick_text(int decade) {
  char buf[32];
  if (decade <= kPlainTickDecades) {
    long long v = 1;
    for (int i = 0; i < decade; ++i) v *= kDecimal;
    std::snprintf(buf, sizeof buf, "%lld", v);
  } else {
    std::snprintf(buf, sizeof buf, "1e%d", decade);
  }
  return buf;
}

// The plotting area's edges.
struct Area {
  double left, right, top, bottom;
};

Area plot_area() {
  return {static_cast<double>(kPlotLayout.left),
          static_cast<double>(kPlotLayout.width - kPlotLayout.right),
          static_cast<double>(kPlotLayout.top),
          static_cast<double>(kPlotLayout.height - kPlotLayout.bottom)};
}

void line(cairo_t *cr, double x0, double y0, double x1, double y1) {
  // Half-pixel positions keep one-pixel lines sharp.
  cairo_move_to(cr, std::floor(x0) + 0.5, std::floor(y0) + 0.5);
  cairo_line_to(cr, std::floor(x1) + 0.5, std::floor(y1) + 0.5);
}

void draw_title(cairo_t *cr, const std::string &inputs_label, long long total,
                std::size_t distinct) {
  set_font(cr, kTitleFontSize, CAIRO_FONT_WEIGHT_BOLD);
  set_color(cr, kTextColor);
  char counts[96];
  std::snprintf(counts, sizeof counts, " \u2014 %lld words, %zu distinct", total, distinct);
  const std::string head = "Rank-frequency of ";
  const double room = kPlotLayout.width - 2.0 * kPlotLayout.right;
  std::string label = word_to_utf8(inputs_label);
  std::string title = head + label + counts;
  // A long list of inputs is cut, keeping the counts.
  while (text_width(cr, title) > room && !label.empty()) {
    label = cut_utf8(label, label.size() - 1);
    title = head + label + kEllipsis + counts;
  }
  const double x = std::max(0.0, (kPlotLayout.width - text_width(cr, title)) / 2.0);
  cairo_move_to(cr, x, kTitleBaseline);
  cairo_show_text(cr, title.c_str());
}

void draw_axes(cairo_t *cr, long long max_rank, long long max_count) {
  const Area a = plot_area();
  const int x_decades = axis_decades(max_rank);
  const int y_decades = axis_decades(max_count);
  cairo_set_line_width(cr, kLineWidth);

  // Grid lines at the inner decades.
  set_color(cr, kGridColor);
  for (int d = 1; d < x_decades; ++d) {
    const double x = plot_point(std::pow(kDecimal, d), 1, max_rank, max_count).x;
    line(cr, x, a.top, x, a.bottom);
  }
  for (int d = 1; d < y_decades; ++d) {
    const double y = plot_point(1, std::pow(kDecimal, d), max_rank, max_count).y;
    line(cr, a.left, y, a.right, y);
  }
  cairo_stroke(cr);

  // The axes, their decade ticks and the minor ticks between.
  set_color(cr, kAxisColor);
  line(cr, a.left, a.top, a.left, a.bottom);
  line(cr, a.left, a.bottom, a.right, a.bottom);
  for (int d = 0; d <= x_decades; ++d) {
    const double base = std::pow(kDecimal, d);
    const double x = plot_point(base, 1, max_rank, max_count).x;
    line(cr, x, a.bottom, x, a.bottom + kTickLength);
    for (int m = 2; d < x_decades && m <= kMinorSteps; ++m) {
      const double xm = plot_point(base * m, 1, max_rank, max_count).x;
      line(cr, xm, a.bottom, xm, a.bottom + kMinorTickLength);
    }
  }
  for (int d = 0; d <= y_decades; ++d) {
    const double base = std::pow(kDecimal, d);
    const double y = plot_point(1, base, max_rank, max_count).y;
    line(cr, a.left - kTickLength, y, a.left, y);
    for (int m = 2; d < y_decades && m <= kMinorSteps; ++m) {
      const double ym = plot_point(1, base * m, max_rank, max_count).y;
      line(cr, a.left - kMinorTickLength, ym, a.left, ym);
    }
  }
  cairo_stroke(cr);

  // Tick labels.
  set_font(cr, kTickFontSize, CAIRO_FONT_WEIGHT_NORMAL);
  set_color(cr, kTextColor);
  cairo_font_extents_t font;
  cairo_font_extents(cr, &font);
  for (int d = 0; d <= x_decades; ++d) {
    const std::string text = tick_text(d);
    const double x = plot_point(std::pow(kDecimal, d), 1, max_rank, max_count).x;
    cairo_move_to(cr, x - text_width(cr, text) / 2.0,
                  a.bottom + kTickLength + kTickLabelGap + font.ascent);
    cairo_show_text(cr, text.c_str());
  }
  double widest = 0.0;
  for (int d = 0; d <= y_decades; ++d) {
    const std::string text = tick_text(d);
    const double y = plot_point(1, std::pow(kDecimal, d), max_rank, max_count).y;
    const double w = text_width(cr, text);
    widest = std::max(widest, w);
    cairo_move_to(cr, a.left - kTickLength - kTickLabelGap - w, y + font.ascent / 2.0 - 1.0);
    cairo_show_text(cr, text.c_str());
  }

  // Axis titles: "rank" under the rank axis, "count" upright beside the
  // count axis.
  set_font(cr, kAxisTitleFontSize, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_font_extents_t title_font;
  cairo_font_extents(cr, &title_font);
  const std::string rank_title = "rank";
  cairo_move_to(
      cr, (a.left + a.right - text_width(cr, rank_title)) / 2.0,
      a.bottom + kTickLength + kTickLabelGap + font.height + kAxisTitleGap + title_font.ascent);
  cairo_show_text(cr, rank_title.c_str());
  const std::string count_title = "count";
  cairo_save(cr);
  cairo_move_to(
      cr,
      std::max(title_font.ascent, a.left - kTickLength - kTickLabelGap - widest - kAxisTitleGap),
      (a.top + a.bottom + text_width(cr, count_title)) / 2.0);
  cairo_rotate(cr, -std::numbers::pi / 2.0);
  cairo_show_text(cr, count_title.c_str());
  cairo_restore(cr);
}

// Points of the ranked words, as one path; a point within a pixel of the
// last one drawn adds nothing visible and is left out.
void draw_points(cairo_t *cr, const std::vector<WordCount> &ranked, long long max_rank,
                 long long max_count) {
  set_color(cr, kPlotPointColor);
  bool any = false;
  PlotPoint last = {0, 0};
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    const PlotPoint p = plot_point(static_cast<double>(i + 1), static_cast<double>(ranked[i].count),
                                   max_rank, max_count);
    if (any && std::fabs(p.x - last.x) < kSamePixel && std::fabs(p.y - last.y) < kSamePixel) {
      continue;
    }
    cairo_new_sub_path(cr);
    cairo_arc(cr, p.x, p.y, kPlotPointRadius, 0.0, kFullCircle);
    cairo_close_path(cr);
    last = p;
    any = true;
  }
  cairo_fill(cr);
}

struct Box {
  double x0, y0, x1, y1;
  bool overlaps(const Box &o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

// Labels of the most frequent words beside their points, each placed where
// it covers no label placed before (the first place when none is free).
void draw_labels(cairo_t *cr, const std::vector<WordCount> &ranked, long long max_rank,
                 long long max_count) {
  set_font(cr, kLabelFontSize, CAIRO_FONT_WEIGHT_NORMAL);
  set_color(cr, kLabelColor);
  cairo_font_extents_t font;
  cairo_font_extents(cr, &font);
  const double off = kPlotPointRadius + kLabelGap;
  const std::size_t n = std::min(ranked.size(), static_cast<std::size_t>(kPlotLabelledWords));
  std::vector<Box> placed;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string text = word_to_utf8(ranked[i].word);
    const double w = text_width(cr, text);
    const PlotPoint p = plot_point(static_cast<double>(i + 1), static_cast<double>(ranked[i].count),
                                   max_rank, max_count);
    // Baseline origins to try: right above, right below, further up and
    // down on the right, then the same on the left.
    const double h = font.ascent;
    const PlotPoint tries[] = {
        {p.x + off, p.y - off},         {p.x + off, p.y + off + h},     {p.x + off, p.y - off - h},
        {p.x + off, p.y + off + 2 * h}, {p.x + off, p.y - off - 2 * h}, {p.x - off - w, p.y - off},
        {p.x - off - w, p.y + off + h}, {p.x - off - w, p.y - off - h},
    };
    Box chosen = {tries[0].x, tries[0].y - h, tries[0].x + w, tries[0].y + font.descent};
    for (const PlotPoint &t : tries) {
      const Box b = {t.x, t.y - h, t.x + w, t.y + font.descent};
      const bool inside = b.x0 >= 0 && b.y0 >= kPlotLayout.top && b.x1 <= kPlotLayout.width &&
                          b.y1 <= kPlotLayout.height;
      const bool free =
          std::none_of(placed.begin(), placed.end(), [&](const Box &o) { return o.overlaps(b); });
      if (inside && free) {
        chosen = b;
        break;
      }
    }
    placed.push_back(chosen);
    cairo_move_to(cr, chosen.x0, chosen.y0 + h);
    cairo_show_text(cr, text.c_str());
    if (chosen.x0 != tries[0].x || chosen.y0 != tries[0].y - h) {
      // A label moved away from its point is tied to it by a thin line to
      // the nearest point of its box.
      const double bx = std::clamp(p.x, chosen.x0, chosen.x1);
      const double by = std::clamp(p.y, chosen.y0, chosen.y1);
      const double dist = std::hypot(bx - p.x, by - p.y);
      if (dist > kPlotPointRadius) {
        cairo_set_line_width(cr, kLeaderWidth);
        cairo_move_to(cr, p.x + (bx - p.x) * kPlotPointRadius / dist,
                      p.y + (by - p.y) * kPlotPointRadius / dist);
        cairo_line_to(cr, bx, by);
        cairo_stroke(cr);
      }
    }
  }
}

void draw_chart(cairo_t *cr, const std::vector<WordCount> &ranked, long long total,
                const std::string &inputs_label) {
  set_color(cr, kPlotBackground);
  cairo_paint(cr);
  const long long max_rank = static_cast<long long>(ranked.size());
  const long long max_count = ranked.empty() ? 1 : ranked.front().count;
  draw_title(cr, inputs_label, total, ranked.size());
  draw_axes(cr, max_rank, max_count);
  if (ranked.empty()) {
    const Area a = plot_area();
    set_font(cr, kEmptyFontSize, CAIRO_FONT_WEIGHT_NORMAL);
    set_color(cr, kTextColor);
    const std::string text = "no words";
    cairo_move_to(cr, (a.left + a.right - text_width(cr, text)) / 2.0, (a.top + a.bottom) / 2.0);
    cairo_show_text(cr, text.c_str());
    return;
  }
  draw_points(cr, ranked, max_rank, max_count);
  draw_labels(cr, ranked, max_rank, max_count);
}

// Where cairo's output goes: an open file, and the error of a failed write.
struct Sink {
  int fd;
  int error;
};

cairo_status_t write_to_sink(void *closure, const unsigned char *data, unsigned int length) {
  Sink *const sink = static_cast<Sink *>(closure);
  while (length > 0) {
    const ssize_t n = ::write(sink->fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink->error = n < 0 ? errno : EIO;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    data += n;
    length -= static_cast<unsigned int>(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

// Font caches that cairo and fontconfig keep for the whole process. The
// sanitizer builds free them at exit, when no drawing can be going on, so
// that the leak check reports only leaks of this program.
void release_font_caches_at_exit() {
#ifdef VERBAMILL_SANITIZED
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit([] {
      cairo_debug_reset_static_data();
      FcFini();
    });
  });
#endif
}

// Draws and writes the chart to sink. Returns 0, or -1 with *err set.
int render(PlotFormat format, const std::vector<WordCount> &ranked, long long total,
           const std::string &inputs_label, Sink *sink, const std::string &path, std::string *err) {
  cairo_surface_t *surface = nullptr;
  if (format == PlotFormat::kPng) {
    surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPlotLayout.width, kPlotLayout.height);
  } else {
    surface = cairo_svg_surface_create_for_stream(write_to_sink, sink, kPlotLayout.width,
                                                  kPlotLayout.height);
    cairo_svg_surface_set_document_unit(surface, CAIRO_SVG_UNIT_PX);
  }
  release_font_caches_at_exit();
  cairo_t *const cr = cairo_create(surface);
  draw_chart(cr, ranked, total, inputs_label);
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  const char *step = "cannot draw the chart";
  if (status == CAIRO_STATUS_SUCCESS) {
    step = "cannot write";
    if (format == PlotFormat::kPng) {
      status = cairo_surface_write_to_png_stream(surface, write_to_sink, sink);
    } else {
      cairo_surface_finish(surface);
      status = cairo_surface_status(surface);
    }
  }
  cairo_surface_destroy(surface);
  if (status == CAIRO_STATUS_SUCCESS) return 0;
  if (status == CAIRO_STATUS_WRITE_ERROR && sink->error != 0) {
    *err = std::string(step) + " '" + path + "': " + std::strerror(sink->error);
  } else {
    *err = std::string(step) + " '" + path + "': " + cairo_status_to_string(status);
  }
  return -1;
}

}  // namespace

double plot_axis_top(long long max) { return std::pow(kDecimal, axis_decades(max)); }

PlotPoint plot_point(double rank, double count, long long max_rank, long long max_count) {
  const Area a = plot_area();
  const double x_decades = axis_decades(max_rank);
  const double y_decades = axis_decades(max_count);
  return {a.left + std::log10(rank) / x_decades * (a.right - a.left),
          a.bottom - std::log10(count) / y_decades * (a.bottom - a.top)};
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

int write_plot_to(int fd, const std::string &name, PlotFormat format,
                  const std::vector<WordCount> &words, long long total,
                  const std::string &inputs_label, std::string *err) {
  // Ranked by count, equal counts in result-file order; a count below 1 has
  // no place on a logarithmic axis.
  std::vector<WordCount> ranked;
  ranked.reserve(words.size());
  for (const WordCount &w : words) {
    if (w.count >= 1) ranked.push_back(w);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const WordCount &a, const WordCount &b) { return a.count > b.count; });
  Sink sink = {fd, 0};
  return render(format, ranked, total, inputs_label, &sink, name, err);
}

int write_plot(const char *path, PlotFormat format, const std::vector<WordCount> &words,
               long long total, const std::string &inputs_label, std::string *err) {
  int fd;
  do {
    fd = workfiles::open_path(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *err = std::string("cannot create '") + path + "': " + std::strerror(errno);
    return -1;
  }
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  int rc = write_plot_to(fd, path, format, words, total, inputs_label, err);
  if (workfiles::close_fd(fd) != 0 && rc == 0) {
    *err = std::string("cannot write '") + path + "': " + std::strerror(errno);
    rc = -1;
  }
  if (rc != 0 && regular) ::unlink(path);
  return rc;
}
