// Rank-frequency chart of a result, drawn with cairo: log-log axes with
// decade ticks and grid, one point per distinct word, the least-squares Zipf
// line with its exponent in a legend, the most frequent words labelled clear
// of each other and of the points, and a title naming the inputs and the word
// counts. plot_chart places everything; the drawing only follows it. Built
// into the chart module (PlotModule.h) and into the tests that draw.

#include "Plot.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>

#include "FileIo.h"
#include "Quoting.h"

namespace {

constexpr PlotRgb kAxisColor = {51, 51, 51};
constexpr PlotRgb kGridColor = {224, 224, 224};
constexpr PlotRgb kTextColor = {17, 17, 17};
constexpr PlotRgb kLabelColor = {153, 51, 17};
constexpr PlotRgb kLegendFrameColor = {170, 170, 170};
constexpr double kChannelMax = 255.0;

// A face and size of the chart's text.
struct Font {
  double size;
  cairo_font_weight_t weight;
};

constexpr const char *kFontFamily = "sans-serif";
constexpr Font kTitleFont = {15.0, CAIRO_FONT_WEIGHT_BOLD};
constexpr Font kAxisTitleFont = {13.0, CAIRO_FONT_WEIGHT_NORMAL};
constexpr Font kTickFont = {11.0, CAIRO_FONT_WEIGHT_NORMAL};
constexpr Font kLabelFont = {12.0, CAIRO_FONT_WEIGHT_NORMAL};
constexpr Font kLegendFont = {12.0, CAIRO_FONT_WEIGHT_NORMAL};
constexpr Font kEmptyFont = {14.0, CAIRO_FONT_WEIGHT_NORMAL};

constexpr double kLineWidth = 1.0;
constexpr double kLeaderWidth = 0.6;
constexpr double kTickLength = 6.0;
constexpr double kMinorTickLength = 3.0;
constexpr double kTickLabelGap = 4.0;  // between a tick and its label
constexpr double kAxisTitleGap = 8.0;  // between the tick labels and the axis title
constexpr double kTitleBaseline = 32.0;
constexpr double kFullCircle = 2.0 * std::numbers::pi;

// Labels: a label starts kLabelGap beyond its point's disc; when that place
// is taken, rings kLabelRingStep further out are tried, up to kLabelRings of
// them, in kLabelDirections directions each.
constexpr double kLabelGap = 3.0;
constexpr double kLabelRingStep = 4.0;
constexpr int kLabelRings = 160;      // 640 pixels out: across the plotting area
constexpr int kLabelDirections = 24;  // every 15 degrees
constexpr double kLabelPad = 1.0;     // margin of a label's box around its text
constexpr double kLabelMaxWidth = 140.0;
constexpr std::size_t kLabelPlaces = 600;   // places considered for one label at most
constexpr std::size_t kLabelDisplaced = 2;  // labels moved to make way for one at most
constexpr int kFitDetourRings = 2;          // rings a label moves out to keep off the Zipf line
constexpr int kLabelRepairs = 100;          // tries to make way for one label at most
// Room kept between a label and any point's disc. A point within a pixel of
// the one drawn before it is not drawn (kSamePixel): this covers it too.
constexpr double kPointClearance = 1.5;

// The legend: a sample of the Zipf line and its text in a framed box, in a
// corner of the plotting area.
constexpr double kLegendInset = 8.0;    // from the plotting area's edges
constexpr double kLegendPad = 6.0;      // inside its frame
constexpr double kLegendSample = 24.0;  // length of the line's sample
constexpr double kLegendGap = 6.0;      // between the sample and the text

constexpr int kDecimal = 10;
constexpr int kMinorSteps = 9;            // minor ticks at 2..9 times a decade
constexpr int kPlainTickDecades = 6;      // 1 .. 1000000 written out, then 1e7, 1e8, ...
constexpr double kSamePixel = 1.0;        // points closer than this draw as one
constexpr double kLeastExponent = 0.005;  // below this the legend shows 0.00

constexpr const char *kEllipsis = "\u2026";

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

// The part of the plotting area that the axes' ranges span.
PlotBox inner_area() {
  const PlotBox a = plot_area();
  return {a.x0 + kPlotPadding, a.y0 + kPlotPadding, a.x1 - kPlotPadding, a.y1 - kPlotPadding};
}

// Where log10(rank) lr and log10(count) lc land on axes of the given decades;
// values beyond the axes' ranges land beyond the inner area.
PlotPoint map_log(double lr, double lc, int x_decades, int y_decades) {
  const PlotBox in = inner_area();
  return {in.x0 + lr / x_decades * (in.x1 - in.x0), in.y1 - lc / y_decades * (in.y1 - in.y0)};
}

// log10 of the rank at x on an axis of x_decades: map_log's inverse.
double log_rank_at(double x, int x_decades) {
  const PlotBox in = inner_area();
  return (x - in.x0) / (in.x1 - in.x0) * x_decades;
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

// ---------------------------------------------------------------------------
// Geometry.

bool boxes_overlap(const PlotBox &a, const PlotBox &b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

bool box_within(const PlotBox &inner, const PlotBox &outer) {
  return inner.x0 >= outer.x0 && inner.x1 <= outer.x1 && inner.y0 >= outer.y0 &&
         inner.y1 <= outer.y1;
}

// The point of box nearest to p.
PlotPoint nearest_in_box(const PlotBox &box, PlotPoint p) {
  return {std::clamp(p.x, box.x0, box.x1), std::clamp(p.y, box.y0, box.y1)};
}

// Whether box and the disc of radius around center share any area.
bool box_hits_disc(const PlotBox &box, PlotPoint center, double radius) {
  const PlotPoint n = nearest_in_box(box, center);
  return std::hypot(n.x - center.x, n.y - center.y) < radius;
}

// Clips the segment *a .. *b to box (Liang-Barsky). Returns false, leaving
// them alone, when no part of it lies in the box.
bool clip_segment(PlotPoint *a, PlotPoint *b, const PlotBox &box) {
  const double dx = b->x - a->x;
  const double dy = b->y - a->y;
  const std::array<double, 4> p = {-dx, dx, -dy, dy};
  const std::array<double, 4> q = {a->x - box.x0, box.x1 - a->x, a->y - box.y0, box.y1 - a->y};
  double t0 = 0.0;
  double t1 = 1.0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == 0.0) {
      if (q[i] < 0.0) return false;  // parallel to this edge and outside it
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0.0) {
      t0 = std::max(t0, t);
    } else {
      t1 = std::min(t1, t);
    }
    if (t0 > t1) return false;
  }
  const PlotPoint from = *a;
  *a = {from.x + t0 * dx, from.y + t0 * dy};
  *b = {from.x + t1 * dx, from.y + t1 * dy};
  return true;
}

bool segment_hits_box(PlotPoint a, PlotPoint b, const PlotBox &box) {
  return clip_segment(&a, &b, box);
}

// Which side of the line through a and b the point c lies on: > 0 on one
// side, < 0 on the other, 0 on the line.
double side_of(PlotPoint a, PlotPoint b, PlotPoint c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// Whether the segments a .. b and c .. d cross or touch.
bool segments_cross(PlotPoint a, PlotPoint b, PlotPoint c, PlotPoint d) {
  const double d1 = side_of(c, d, a);
  const double d2 = side_of(c, d, b);
  const double d3 = side_of(a, b, c);
  const double d4 = side_of(a, b, d);
  if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) {
    return true;
  }
  // Collinear or touching: whether an end lies on the other segment.
  const auto on = [](PlotPoint p, PlotPoint q, PlotPoint r, double side) {
    return side == 0 && std::min(p.x, q.x) <= r.x && r.x <= std::max(p.x, q.x) &&
           std::min(p.y, q.y) <= r.y && r.y <= std::max(p.y, q.y);
  };
  return on(c, d, a, d1) || on(c, d, b, d2) || on(a, b, c, d3) || on(a, b, d, d4);
}

// Whether box comes within reach of the centre of any of points. Points in
// rank order run to the right and down (x and y never decrease), so those
// near the box are one stretch: from the first one at or past both its left
// and its top edge, while within its right and its bottom edge.
bool box_hits_points(const std::vector<PlotMark> &points, const PlotBox &box, double reach) {
  const auto from_x = std::lower_bound(points.begin(), points.end(), box.x0 - reach,
                                       [](const PlotMark &m, double x) { return m.at.x < x; });
  const auto from_y = std::lower_bound(points.begin(), points.end(), box.y0 - reach,
                                       [](const PlotMark &m, double y) { return m.at.y < y; });
  for (auto it = std::max(from_x, from_y);
       it != points.end() && it->at.x <= box.x1 + reach && it->at.y <= box.y1 + reach; ++it) {
    if (box_hits_disc(box, it->at, reach)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Text.

void set_color(cairo_t *cr, PlotRgb c) {
  cairo_set_source_rgb(cr, c.r / kChannelMax, c.g / kChannelMax, c.b / kChannelMax);
}

// Selects font on cr. Metrics are unhinted on every surface, so that text
// measured for the layout takes exactly that room in the PNG and in the SVG.
void set_font(cairo_t *cr, Font font) {
  cairo_select_font_face(cr, kFontFamily, CAIRO_FONT_SLANT_NORMAL, font.weight);
  cairo_set_font_size(cr, font.size);
  cairo_font_options_t *const options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
}

double text_width(cairo_t *cr, const std::string &utf8) {
  cairo_text_extents_t ext;
  cairo_text_extents(cr, utf8.c_str(), &ext);
  return ext.x_advance;
}

// The room a text takes around the origin of its baseline: the advance and
// the font's line height, widened to its ink where that reaches further.
struct TextRoom {
  double left, right;   // from the origin, left <= 0 <= right
  double above, below;  // above and below the baseline
};

TextRoom text_room(cairo_t *cr, const std::string &utf8) {
  cairo_text_extents_t ext;
  cairo_text_extents(cr, utf8.c_str(), &ext);
  cairo_font_extents_t font;
  cairo_font_extents(cr, &font);
  return {std::min(0.0, ext.x_bearing), std::max(ext.x_advance, ext.x_bearing + ext.width),
          std::max(font.ascent, -ext.y_bearing),
          std::max(font.descent, ext.y_bearing + ext.height)};
}

// prefix + text + suffix, text cut at a character boundary and ended by an
// ellipsis as far as needed to make the whole at most max_width wide (the
// ellipsis alone when even one character is too wide).
std::string fit_width(cairo_t *cr, const std::string &prefix, const std::string &text,
                      const std::string &suffix, double max_width) {
  std::string whole = prefix + text + suffix;
  if (text_width(cr, whole) <= max_width) return whole;
  // The longest cut that fits: widths grow with the length of the cut.
  std::size_t lo = 0;
  std::size_t hi = text.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    const std::string cut = prefix + plot_cut_utf8(text, mid) + kEllipsis + suffix;
    if (text_width(cr, cut) <= max_width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return prefix + plot_cut_utf8(text, lo) + kEllipsis + suffix;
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

// A cairo context on a one-pixel surface, for measuring text while the chart
// is laid out.
class Measurer {
 public:
  Measurer() {
    release_font_caches_at_exit();
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cr_ = cairo_create(surface_);
  }
  ~Measurer() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  Measurer(const Measurer &) = delete;
  Measurer &operator=(const Measurer &) = delete;
  cairo_t *cr() const { return cr_; }

 private:
  cairo_surface_t *surface_ = nullptr;
  cairo_t *cr_ = nullptr;
};

// ---------------------------------------------------------------------------
// Layout.

// The points of the ranks of runs that are drawn: a point within a pixel of
// the last one drawn adds nothing visible and is left out. Within a run
// the points lie on one line and move right with the rank, so those left
// out after a point drawn are the ranks before the first one a pixel away:
// found by halving, not rank by rank.
std::vector<PlotMark> drawn_points(const std::vector<CountRun> &runs, long long max_rank,
                                   long long max_count) {
  std::vector<PlotMark> points;
  long long first = 1;  // the run's first rank
  for (const CountRun &run : runs) {
    const long long last = first + run.words - 1;
    const auto at = [&](long long rank) {
      return plot_point(static_cast<double>(rank), static_cast<double>(run.count), max_rank,
                        max_count);
    };
    const auto hidden = [&](long long rank) {
      if (points.empty()) return false;
      const PlotPoint p = at(rank);
      return std::fabs(p.x - points.back().at.x) < kSamePixel &&
             std::fabs(p.y - points.back().at.y) < kSamePixel;
    };
    for (long long rank = first; rank <= last; ++rank) {
      if (hidden(rank)) {
        long long lo = rank;      // hidden
        long long hi = last + 1;  // the first rank that is not, or past the run
        while (hi - lo > 1) {
          const long long mid = lo + (hi - lo) / 2;
          if (hidden(mid)) {
            lo = mid;
          } else {
            hi = mid;
          }
        }
        rank = hi;
        if (rank > last) break;
      }
      points.push_back({rank, run.count, at(rank)});
    }
    first = last + 1;
  }
  return points;
}

void place_title(cairo_t *cr, const std::string &inputs_label, const PlotData &data,
                 PlotChart *chart) {
  set_font(cr, kTitleFont);
  char counts[128];
  if (data.counted >= 0) {
    std::snprintf(counts, sizeof counts, " \u2014 %lld words, %lld distinct, %lld after filters",
                  data.total, data.counted, chart->max_rank);
  } else {
    std::snprintf(counts, sizeof counts, " \u2014 %lld words, %lld distinct", data.total,
                  chart->max_rank);
  }
  // A long list of inputs is cut, keeping the counts.
  const double room = kPlotLayout.width - 2.0 * kPlotLayout.right;
  chart->title = fit_width(cr, "Rank-frequency of ", word_to_utf8(inputs_label), counts, room);
  chart->title_origin = {std::max(0.0, (kPlotLayout.width - text_width(cr, chart->title)) / 2.0),
                         kTitleBaseline};
}

// The fitted line from the left edge of the plotting area to its right edge,
// clipped to the area.
void place_fit_line(PlotChart *chart) {
  const PlotBox area = plot_area();
  const int x_decades = axis_decades(chart->max_rank);
  const int y_decades = axis_decades(chart->max_count);
  const PlotFit &fit = chart->fit;
  const auto at = [&](double x) {
    const double lr = log_rank_at(x, x_decades);
    return map_log(lr, fit.intercept - fit.exponent * lr, x_decades, y_decades);
  };
  PlotPoint from = at(area.x0);
  PlotPoint to = at(area.x1);
  // The line passes through the mean of the fitted points, inside the area;
  // should rounding put it all outside, nothing is drawn.
  if (!clip_segment(&from, &to, area)) to = from;
  chart->fit_from = from;
  chart->fit_to = to;
}

// The legend in the first corner of the plotting area (top right, bottom left,
// top left, bottom right) where it covers neither a point nor the Zipf line;
// else in the first where it covers no point; else in the top right one.
void place_legend(cairo_t *cr, PlotChart *chart) {
  set_font(cr, kLegendFont);
  chart->legend_text = plot_fit_text(chart->fit);
  const TextRoom t = text_room(cr, chart->legend_text);
  const double w = 2 * kLegendPad + kLegendSample + kLegendGap + (t.right - t.left);
  const double h = 2 * kLegendPad + t.above + t.below;
  const PlotBox area = plot_area();
  const PlotBox room = {area.x0 + kLegendInset, area.y0 + kLegendInset, area.x1 - kLegendInset,
                        area.y1 - kLegendInset};
  const std::array<PlotPoint, 4> corners = {{{room.x1 - w, room.y0},
                                             {room.x0, room.y1 - h},
                                             {room.x0, room.y0},
                                             {room.x1 - w, room.y1 - h}}};
  chart->legend = {corners[0].x, corners[0].y, corners[0].x + w, corners[0].y + h};
  bool found = false;
  for (int pass = 0; pass < 2 && !found; ++pass) {
    for (const PlotPoint &c : corners) {
      const PlotBox box = {c.x, c.y, c.x + w, c.y + h};
      if ((pass == 0 && segment_hits_box(chart->fit_from, chart->fit_to, box)) ||
          box_hits_points(chart->points, box, kPlotPointRadius + kPointClearance)) {
        continue;
      }
      chart->legend = box;
      found = true;
      break;
    }
  }
  chart->legend_text_origin = {chart->legend.x0 + kLegendPad + kLegendSample + kLegendGap - t.left,
                               chart->legend.y0 + kLegendPad + t.above};
}

// A direction to look for a label's place in, on the unit square: the label
// is put that way from its point, touching the square of the ring's size
// around the point with the matching corner or edge.
struct Direction {
  double u, v;  // -1 .. 1, one of them -1 or 1
};

// The directions of the search, the preferred one first: up and to the
// right, where a falling curve leaves room, then alternately a step clockwise
// and anticlockwise from it, down and to the left last.
std::array<Direction, kLabelDirections> label_directions() {
  constexpr double kPreferred = -std::numbers::pi / 4.0;  // up and to the right (y points down)
  constexpr double kStep = 2.0 * std::numbers::pi / kLabelDirections;
  std::array<Direction, kLabelDirections> dirs{};
  for (int i = 0; i < kLabelDirections; ++i) {
    // 0, +1, -1, +2, -2, ... steps from the preferred direction.
    const int steps = (i + 1) / 2 * (i % 2 == 1 ? 1 : -1);
    const double angle = kPreferred + steps * kStep;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double m = std::max(std::fabs(c), std::fabs(s));
    dirs[i] = {c / m, s / m};
  }
  return dirs;
}

// A place for a label: its box, and the leader line to its point when it
// stands away from it.
struct LabelPlace {
  PlotBox box;
  int ring;  // how far out: 0 right beside the point
  bool leader;
  PlotPoint leader_from, leader_to;
};

// Whether labels at a and b would get in each other's way: their boxes
// overlap, one's leader line runs through the other's box, or their leader
// lines cross.
bool places_clash(const LabelPlace &a, const LabelPlace &b) {
  return boxes_overlap(a.box, b.box) ||
         (a.leader && segment_hits_box(a.leader_from, a.leader_to, b.box)) ||
         (b.leader && segment_hits_box(b.leader_from, b.leader_to, a.box)) ||
         (a.leader && b.leader &&
          segments_cross(a.leader_from, a.leader_to, b.leader_from, b.leader_to));
}

// The places a label of w x h at its point p may take whatever the other
// labels do, nearest first: ring by ring outward, in each ring the
// directions of label_directions in turn; at most kLabelPlaces of them. A
// place qualifies when the label stays inside the plotting area, off the axis
// lines, and clear of every point's disc and of the legend; a label not in
// the first ring gets a leader line, which must not cross the legend either.
std::vector<LabelPlace> label_places(PlotPoint p, double w, double h, const PlotChart &chart) {
  const PlotBox area = plot_area();
  const PlotBox room = {area.x0 + kLineWidth, area.y0, area.x1, area.y1 - kLineWidth};
  const double reach = kPlotPointRadius + kPointClearance;
  const std::array<Direction, kLabelDirections> dirs = label_directions();
  std::vector<LabelPlace> places;
  for (int ring = 0; ring <= kLabelRings; ++ring) {
    const double gap = kPlotPointRadius + kLabelGap + ring * kLabelRingStep;
    for (const Direction &d : dirs) {
      const double ax = p.x + gap * d.u;
      const double ay = p.y + gap * d.v;
      LabelPlace place = {{ax - (1.0 - d.u) / 2.0 * w, ay - (1.0 - d.v) / 2.0 * h,
                           ax + (1.0 + d.u) / 2.0 * w, ay + (1.0 + d.v) / 2.0 * h},
                          ring,
                          ring > 0,
                          p,
                          p};
      if (!box_within(place.box, room) || box_hits_disc(place.box, p, reach) ||
          (chart.fit.valid && boxes_overlap(place.box, chart.legend)) ||
          box_hits_points(chart.points, place.box, reach)) {
        continue;
      }
      if (place.leader) {
        // From the edge of the point's disc to the nearest point of the box.
        const PlotPoint to = nearest_in_box(place.box, p);
        const double dist = std::hypot(to.x - p.x, to.y - p.y);
        place.leader_from = {p.x + (to.x - p.x) * kPlotPointRadius / dist,
                             p.y + (to.y - p.y) * kPlotPointRadius / dist};
        place.leader_to = to;
        if (chart.fit.valid && segment_hits_box(place.leader_from, place.leader_to, chart.legend)) {
          continue;
        }
      }
      places.push_back(place);
      if (places.size() == kLabelPlaces) return places;
    }
  }
  return places;
}

// Labels of the most frequent words (top, in rank order). Each label takes, in
// rank order, the first of its places (label_places) that clashes with no
// label placed before it; preferred are places nearer to its own point than
// to any other labelled point and, within kFitDetourRings, places off the
// Zipf line. Taken one by one, labels can wall a later one off (a long label
// right under a row of points leaves the points above it no leader line that
// does not cross it), so a label left without a place is tried again: at
// each of its places that clashes with at most kLabelDisplaced labels, those
// labels make way and look for another place of theirs, clear of all the
// others; the first place where they all find one is kept. A label that still
// has no place is left out rather than drawn over something.
void place_labels(cairo_t *cr, const std::vector<WordCount> &top, PlotChart *chart) {
  set_font(cr, kLabelFont);
  const std::size_t n = std::min(top.size(), static_cast<std::size_t>(kPlotLabelledWords));
  std::vector<std::string> texts;
  std::vector<TextRoom> rooms;
  std::vector<PlotPoint> points;
  std::vector<std::vector<LabelPlace>> places;
  for (std::size_t i = 0; i < n; ++i) {
    const WordCount &word = top[i];
    texts.push_back(fit_width(cr, "", word_to_utf8(word.word), "", kLabelMaxWidth));
    rooms.push_back(text_room(cr, texts.back()));
    const TextRoom &t = rooms.back();
    points.push_back(plot_point(static_cast<double>(i + 1), static_cast<double>(word.count),
                                chart->max_rank, chart->max_count));
    places.push_back(label_places(points.back(), t.right - t.left + 2 * kLabelPad,
                                  t.above + t.below + 2 * kLabelPad, *chart));
  }

  // How much each place is to be preferred, 0 the most: one within
  // kFitDetourRings that keeps the Zipf line clear and stands nearer to its
  // own point than to any other labelled point (which it would seem to
  // name); then one anywhere nearest to its own point; then any.
  std::vector<std::vector<int>> preference(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (const LabelPlace &place : places[i]) {
      const auto dist = [&](PlotPoint p) {
        const PlotPoint q = nearest_in_box(place.box, p);
        return std::hypot(q.x - p.x, q.y - p.y);
      };
      bool misleading = false;
      for (std::size_t j = 0; j < n && !misleading; ++j) {
        misleading = j != i && dist(points[j]) < dist(points[i]);
      }
      const bool on_fit =
          chart->fit.valid && segment_hits_box(chart->fit_from, chart->fit_to, place.box);
      preference[i].push_back(misleading ? 2 : (place.ring <= kFitDetourRings && !on_fit) ? 0 : 1);
    }
  }

  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> chosen(n, kNone);  // index into places[i], or kNone
  const auto clashes_with = [&](std::size_t i, const LabelPlace &place, std::size_t j) {
    return j != i && chosen[j] != kNone && places_clash(place, places[j][chosen[j]]);
  };
  // The most preferred place of label i that clashes with no label placed,
  // nearest first among equals; kNone when there is none.
  const auto first_free = [&](std::size_t i) {
    std::size_t best = kNone;
    for (std::size_t k = 0; k < places[i].size(); ++k) {
      if (best != kNone && preference[i][k] >= preference[i][best]) continue;
      bool clear = true;
      for (std::size_t j = 0; j < n && clear; ++j) clear = !clashes_with(i, places[i][k], j);
      if (!clear) continue;
      best = k;
      if (preference[i][k] == 0) break;
    }
    return best;
  };
  for (std::size_t i = 0; i < n; ++i) chosen[i] = first_free(i);
  // Labels left without a place: the others make way, kLabelRepairs times
  // at most for each.
  for (std::size_t i = 0; i < n; ++i) {
    int repairs = 0;
    for (std::size_t k = 0; k < places[i].size() && chosen[i] == kNone && repairs < kLabelRepairs;
         ++k) {
      std::vector<std::size_t> in_way;
      for (std::size_t j = 0; j < n && in_way.size() <= kLabelDisplaced; ++j) {
        if (clashes_with(i, places[i][k], j)) in_way.push_back(j);
      }
      if (in_way.size() > kLabelDisplaced) continue;
      ++repairs;
      const std::vector<std::size_t> saved = chosen;
      chosen[i] = k;
      for (const std::size_t j : in_way) chosen[j] = kNone;
      for (const std::size_t j : in_way) {
        chosen[j] = first_free(j);
        if (chosen[j] == kNone) {
          chosen = saved;
          break;
        }
      }
    }
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (chosen[i] == kNone) continue;
    const LabelPlace &place = places[i][chosen[i]];
    const TextRoom &t = rooms[i];
    chart->labels.push_back(
        {static_cast<long long>(i + 1),
         texts[i],
         {place.box.x0 + kLabelPad - t.left, place.box.y0 + kLabelPad + t.above},
         place.box,
         place.leader,
         place.leader_from,
         place.leader_to});
  }
}

// ---------------------------------------------------------------------------
// Drawing.

void line(cairo_t *cr, double x0, double y0, double x1, double y1) {
  // Half-pixel positions keep one-pixel lines sharp.
  cairo_move_to(cr, std::floor(x0) + 0.5, std::floor(y0) + 0.5);
  cairo_line_to(cr, std::floor(x1) + 0.5, std::floor(y1) + 0.5);
}

void draw_title(cairo_t *cr, const PlotChart &chart) {
  set_font(cr, kTitleFont);
  set_color(cr, kTextColor);
  cairo_move_to(cr, chart.title_origin.x, chart.title_origin.y);
  cairo_show_text(cr, chart.title.c_str());
}

void draw_axes(cairo_t *cr, long long max_rank, long long max_count) {
  const PlotBox a = plot_area();
  const int x_decades = axis_decades(max_rank);
  const int y_decades = axis_decades(max_count);
  cairo_set_line_width(cr, kLineWidth);

  // Grid lines at every decade: the axes' ranges end inside the area.
  set_color(cr, kGridColor);
  for (int d = 0; d <= x_decades; ++d) {
    const double x = plot_point(std::pow(kDecimal, d), 1, max_rank, max_count).x;
    line(cr, x, a.y0, x, a.y1);
  }
  for (int d = 0; d <= y_decades; ++d) {
    const double y = plot_point(1, std::pow(kDecimal, d), max_rank, max_count).y;
    line(cr, a.x0, y, a.x1, y);
  }
  cairo_stroke(cr);

  // The axes, their decade ticks and the minor ticks between.
  set_color(cr, kAxisColor);
  line(cr, a.x0, a.y0, a.x0, a.y1);
  line(cr, a.x0, a.y1, a.x1, a.y1);
  for (int d = 0; d <= x_decades; ++d) {
    const double base = std::pow(kDecimal, d);
    const double x = plot_point(base, 1, max_rank, max_count).x;
    line(cr, x, a.y1, x, a.y1 + kTickLength);
    for (int m = 2; d < x_decades && m <= kMinorSteps; ++m) {
      const double xm = plot_point(base * m, 1, max_rank, max_count).x;
      line(cr, xm, a.y1, xm, a.y1 + kMinorTickLength);
    }
  }
  for (int d = 0; d <= y_decades; ++d) {
    const double base = std::pow(kDecimal, d);
    const double y = plot_point(1, base, max_rank, max_count).y;
    line(cr, a.x0 - kTickLength, y, a.x0, y);
    for (int m = 2; d < y_decades && m <= kMinorSteps; ++m) {
      const double ym = plot_point(1, base * m, max_rank, max_count).y;
      line(cr, a.x0 - kMinorTickLength, ym, a.x0, ym);
    }
  }
  cairo_stroke(cr);

  // Tick labels.
  set_font(cr, kTickFont);
  set_color(cr, kTextColor);
  cairo_font_extents_t font;
  cairo_font_extents(cr, &font);
  for (int d = 0; d <= x_decades; ++d) {
    const std::string text = tick_text(d);
    const double x = plot_point(std::pow(kDecimal, d), 1, max_rank, max_count).x;
    cairo_move_to(cr, x - text_width(cr, text) / 2.0,
                  a.y1 + kTickLength + kTickLabelGap + font.ascent);
    cairo_show_text(cr, text.c_str());
  }
  double widest = 0.0;
  for (int d = 0; d <= y_decades; ++d) {
    const std::string text = tick_text(d);
    const double y = plot_point(1, std::pow(kDecimal, d), max_rank, max_count).y;
    const double w = text_width(cr, text);
    widest = std::max(widest, w);
    cairo_move_to(cr, a.x0 - kTickLength - kTickLabelGap - w, y + font.ascent / 2.0 - 1.0);
    cairo_show_text(cr, text.c_str());
  }

  // Axis titles: "rank" under the rank axis, "count" upright beside the
  // count axis.
  set_font(cr, kAxisTitleFont);
  cairo_font_extents_t title_font;
  cairo_font_extents(cr, &title_font);
  const std::string rank_title = "rank";
  cairo_move_to(
      cr, (a.x0 + a.x1 - text_width(cr, rank_title)) / 2.0,
      a.y1 + kTickLength + kTickLabelGap + font.height + kAxisTitleGap + title_font.ascent);
  cairo_show_text(cr, rank_title.c_str());
  const std::string count_title = "count";
  cairo_save(cr);
  cairo_move_to(
      cr, std::max(title_font.ascent, a.x0 - kTickLength - kTickLabelGap - widest - kAxisTitleGap),
      (a.y0 + a.y1 + text_width(cr, count_title)) / 2.0);
  cairo_rotate(cr, -std::numbers::pi / 2.0);
  cairo_show_text(cr, count_title.c_str());
  cairo_restore(cr);
}

// The points, as one path.
void draw_points(cairo_t *cr, const std::vector<PlotMark> &points) {
  set_color(cr, kPlotPointColor);
  for (const PlotMark &m : points) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, m.at.x, m.at.y, kPlotPointRadius, 0.0, kFullCircle);
    cairo_close_path(cr);
  }
  cairo_fill(cr);
}

void draw_fit(cairo_t *cr, const PlotChart &chart) {
  set_color(cr, kPlotFitColor);
  cairo_set_line_width(cr, kPlotFitWidth);
  cairo_move_to(cr, chart.fit_from.x, chart.fit_from.y);
  cairo_line_to(cr, chart.fit_to.x, chart.fit_to.y);
  cairo_stroke(cr);
}

void draw_legend(cairo_t *cr, const PlotChart &chart) {
  const PlotBox &b = chart.legend;
  set_color(cr, kPlotBackground);
  cairo_rectangle(cr, b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
  cairo_fill(cr);
  set_color(cr, kLegendFrameColor);
  cairo_set_line_width(cr, kLineWidth);
  cairo_rectangle(cr, std::floor(b.x0) + 0.5, std::floor(b.y0) + 0.5,
                  std::floor(b.x1) - std::floor(b.x0), std::floor(b.y1) - std::floor(b.y0));
  cairo_stroke(cr);
  const double mid = (b.y0 + b.y1) / 2.0;
  set_color(cr, kPlotFitColor);
  cairo_set_line_width(cr, kPlotFitWidth);
  cairo_move_to(cr, b.x0 + kLegendPad, mid);
  cairo_line_to(cr, b.x0 + kLegendPad + kLegendSample, mid);
  cairo_stroke(cr);
  set_font(cr, kLegendFont);
  set_color(cr, kTextColor);
  cairo_move_to(cr, chart.legend_text_origin.x, chart.legend_text_origin.y);
  cairo_show_text(cr, chart.legend_text.c_str());
}

// The leader lines of the labels that stand away from their points. They are
// drawn under the points, so that one passing a point never hides it.
void draw_leaders(cairo_t *cr, const std::vector<PlotLabel> &labels) {
  set_color(cr, kLabelColor);
  cairo_set_line_width(cr, kLeaderWidth);
  for (const PlotLabel &l : labels) {
    if (!l.leader) continue;
    cairo_move_to(cr, l.leader_from.x, l.leader_from.y);
    cairo_line_to(cr, l.leader_to.x, l.leader_to.y);
  }
  cairo_stroke(cr);
}

// Each label on a patch of the background, so that grid and Zipf line do not
// run through its text.
void draw_labels(cairo_t *cr, const std::vector<PlotLabel> &labels) {
  set_font(cr, kLabelFont);
  for (const PlotLabel &l : labels) {
    set_color(cr, kPlotBackground);
    cairo_rectangle(cr, l.box.x0, l.box.y0, l.box.x1 - l.box.x0, l.box.y1 - l.box.y0);
    cairo_fill(cr);
    set_color(cr, kLabelColor);
    cairo_move_to(cr, l.origin.x, l.origin.y);
    cairo_show_text(cr, l.text.c_str());
  }
}

void draw_chart(cairo_t *cr, const PlotChart &chart) {
  set_color(cr, kPlotBackground);
  cairo_paint(cr);
  draw_title(cr, chart);
  draw_axes(cr, chart.max_rank, chart.max_count);
  if (chart.points.empty()) {
    const PlotBox a = plot_area();
    set_font(cr, kEmptyFont);
    set_color(cr, kTextColor);
    const std::string text = "no words";
    cairo_move_to(cr, (a.x0 + a.x1 - text_width(cr, text)) / 2.0, (a.y0 + a.y1) / 2.0);
    cairo_show_text(cr, text.c_str());
    return;
  }
  if (chart.fit.valid) draw_fit(cr, chart);
  draw_leaders(cr, chart.labels);
  draw_points(cr, chart.points);
  if (chart.fit.valid) draw_legend(cr, chart);
  draw_labels(cr, chart.labels);
}

// Where cairo's output goes: an open file, and the error of a failed write.
struct Sink {
  int fd;
  int error;
};

cairo_status_t write_to_sink(void *closure, const unsigned char *data, unsigned int length) {
  Sink *const sink = static_cast<Sink *>(closure);
  if (workfiles::write_full(sink->fd, data, length) != 0) {
    sink->error = errno;
    return CAIRO_STATUS_WRITE_ERROR;
  }
  return CAIRO_STATUS_SUCCESS;
}

// Draws chart and writes it to sink. Returns 0, or -1 with *err set.
int render(PlotFormat format, const PlotChart &chart, Sink *sink, const std::string &path,
           std::string *err) {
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
  draw_chart(cr, chart);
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
    *err = std::string(step) + " " + shell_quoted(path) + ": " + std::strerror(sink->error);
  } else {
    *err = std::string(step) + " " + shell_quoted(path) + ": " + cairo_status_to_string(status);
  }
  return -1;
}

}  // namespace

PlotBox plot_area() {
  return {static_cast<double>(kPlotLayout.left), static_cast<double>(kPlotLayout.top),
          static_cast<double>(kPlotLayout.width - kPlotLayout.right),
          static_cast<double>(kPlotLayout.height - kPlotLayout.bottom)};
}

double plot_axis_top(long long max) { return std::pow(kDecimal, axis_decades(max)); }

PlotPoint plot_point(double rank, double count, long long max_rank, long long max_count) {
  return map_log(std::log10(rank), std::log10(count), axis_decades(max_rank),
                 axis_decades(max_count));
}

PlotFit plot_fit(const std::vector<PlotMark> &marks) {
  PlotFit fit;
  fit.points = marks.size();
  if (marks.size() < 2) return fit;
  // Centred sums: the logarithms of large ranks and counts would lose digits
  // in raw sums of squares.
  double mean_x = 0.0;
  double mean_y = 0.0;
  for (const PlotMark &m : marks) {
    mean_x += std::log10(static_cast<double>(m.rank));
    mean_y += std::log10(static_cast<double>(m.count));
  }
  const double n = static_cast<double>(marks.size());
  mean_x /= n;
  mean_y /= n;
  double sxx = 0.0;
  double sxy = 0.0;
  for (const PlotMark &m : marks) {
    const double dx = std::log10(static_cast<double>(m.rank)) - mean_x;
    const double dy = std::log10(static_cast<double>(m.count)) - mean_y;
    sxx += dx * dx;
    sxy += dx * dy;
  }
  if (!(sxx > 0.0)) return fit;  // every mark at one rank: no slope
  fit.valid = true;
  fit.exponent = -sxy / sxx;
  fit.intercept = mean_y + fit.exponent * mean_x;
  return fit;
}

std::string plot_fit_text(const PlotFit &fit) {
  if (!fit.valid) return "";
  // Counts never rise with the rank, so s is never below 0; a rounding
  // error must not print "-0.00".
  const double s = std::fabs(fit.exponent) < kLeastExponent ? 0.0 : fit.exponent;
  char text[64];
  std::snprintf(text, sizeof text, "Zipf fit: s = %.2f", s);
  return text;
}

PlotChart plot_chart(const PlotData &data, const std::string &inputs_label) {
  const Measurer measurer;
  cairo_t *const cr = measurer.cr();
  PlotChart chart;
  chart.max_rank = 0;
  for (const CountRun &run : data.runs) chart.max_rank += run.words;
  chart.max_count = data.runs.empty() ? 1 : data.runs.front().count;
  place_title(cr, inputs_label, data, &chart);
  chart.points = drawn_points(data.runs, chart.max_rank, chart.max_count);
  // The line is fitted over the points drawn, not over every word: in the
  // last decades of ranks thousands of words share each pixel (the words
  // seen once or twice form long flat runs), and an unweighted fit over
  // every rank would follow them and miss the head of the curve. One point
  // per pixel weighs every stretch of the curve as the reader sees it.
  chart.fit = plot_fit(chart.points);
  if (chart.fit.valid) {
    place_fit_line(&chart);
    place_legend(cr, &chart);
  }
  place_labels(cr, data.top, &chart);
  return chart;
}

int write_plot_to(int fd, const std::string &name, PlotFormat format, const PlotData &data,
                  const std::string &inputs_label, std::string *err) {
  const PlotChart chart = plot_chart(data, inputs_label);
  Sink sink = {fd, 0};
  return render(format, chart, &sink, name, err);
}
