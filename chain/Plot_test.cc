// Tests of chain/Plot: the file name's format, the coordinate mapping, PNG
// and SVG files of the stated size with the points and the Zipf line where
// the mapping puts them, the layout of labels that would collide, the fit,
// the title's inputs, degenerate results, unsafe label bytes and write
// failures.

#include "Plot.h"

#include <cairo.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "test_support.h"

namespace {

// In kPlotLayout, right and bottom are margins, so they come off the width and height. Pixel y
// grows downwards: kAreaTop is the smaller number, and a larger count has a smaller y.
constexpr double kAreaLeft = kPlotLayout.left;
constexpr double kAreaRight = kPlotLayout.width - kPlotLayout.right;
constexpr double kAreaTop = kPlotLayout.top;
constexpr double kAreaBottom = kPlotLayout.height - kPlotLayout.bottom;
// The part of the area that the axes' ranges span.
constexpr double kInnerLeft = kAreaLeft + kPlotPadding;
constexpr double kInnerRight = kAreaRight - kPlotPadding;
constexpr double kInnerTop = kAreaTop + kPlotPadding;
constexpr double kInnerBottom = kAreaBottom - kPlotPadding;

// A PNG read back with cairo, released at the end.
class Png {
 public:
  // A file that cannot be read does not give nullptr: cairo returns a surface in an error state.
  // That is why tests assert status() before they ask for pixels.
  explicit Png(const std::string &path)
      : surface_(cairo_image_surface_create_from_png(path.c_str())) {}
  ~Png() { cairo_surface_destroy(surface_); }
  // The surface is owned by one object. A copy would hold the same pointer, and the second
  // destructor would release it again.
  Png(const Png &) = delete;
  Png &operator=(const Png &) = delete;

  cairo_status_t status() const { return cairo_surface_status(surface_); }
  int width() const { return cairo_image_surface_get_width(surface_); }
  int height() const { return cairo_image_surface_get_height(surface_); }
  // The colour of the pixel that holds (x, y), as 0xRRGGBB.
  std::uint32_t rgb_at(double x, double y) {
    // cairo asks for a flush before an image surface's memory is read directly, so that pending
    // drawing has reached it.
    cairo_surface_flush(surface_);
    const unsigned char *const data = cairo_image_surface_get_data(surface_);
    // Rows are stride bytes apart, which may be more than width * 4, so the row is found by the
    // stride and just the column by 4 bytes per pixel.
    const int stride = cairo_image_surface_get_stride(surface_);
    // Pixel n covers n up to but not including n + 1, hence floor: (100.7, 50.2) reads column 100
    // of row 50. There is no bounds check, so the point must lie inside the image.
    const int px = static_cast<int>(std::floor(x));
    const int py = static_cast<int>(std::floor(y));
    std::uint32_t pixel;
    // cairo keeps a pixel as a 32-bit number in the machine's byte order, blue lowest. Copying it
    // whole gives the same value on either byte order, and the mask drops the top byte (alpha or
    // unused).
    std::memcpy(&pixel, data + py * stride + px * 4, sizeof pixel);
    return pixel & 0xFFFFFFu;
  }

 private:
  cairo_surface_t *surface_;
};

// Packs a colour the way rgb_at returns one, so the two compare with ==: r 0x12, g 0x34, b 0x56
// give 0x123456.
constexpr std::uint32_t rgb(PlotRgb c) {
  return (static_cast<std::uint32_t>(c.r) << 16) | (static_cast<std::uint32_t>(c.g) << 8) | c.b;
}

// Takes the sum of the counts as the total. A failed write is recorded with its reason but does
// not stop the calling test, so callers still check the file they read back.
std::string write_ok(const std::string &path, PlotFormat format,
                     const std::vector<WordCount> &words, const std::string &label = "in.txt") {
  std::string err;
  long long total = 0;
  for (const WordCount &w : words) total += w.count;
  EXPECT_EQ(write_plot(path.c_str(), format, words, total, label, &err), 0) << err;
  return err;
}

// The value of attribute name in the first tag named tag of an XML text.
std::string attribute(const std::string &xml, const std::string &tag, const std::string &name) {
  // The space after the tag name keeps a longer name that starts the same from matching. It also
  // means that a tag without attributes is not found, which gives "".
  const std::size_t start = xml.find("<" + tag + " ");
  if (start == std::string::npos) return "";
  const std::size_t end = xml.find('>', start);
  const std::string element = xml.substr(start, end - start);
  // The space before the name keeps "width" from matching inside "stroke-width".
  const std::size_t at = element.find(" " + name + "=\"");
  if (at == std::string::npos) return "";
  // Skips the space, the name, the equals sign and the opening quote, which is the name's length
  // plus 3. With " width=" found at 4, the value starts at 4 + 5 + 3 = 12.
  const std::size_t value = at + name.size() + 3;
  return element.substr(value, element.find('"', value) - value);
}

// The refused names cover each way out of plot_format_of: "png" and ".png" are too short to have a
// name before the extension, "dir/.svg" has a slash there, and the last four bytes of "chart.png/"
// are "png/". Case does not matter, as in ".PNG" and ".Svg".
TEST(Plot, FormatFollowsTheExtension) {
  static const struct {
    const char *path;
    bool ok;
    PlotFormat format;
  } cases[] = {
      {"chart.png", true, PlotFormat::kPng},      {"dir/chart.PNG", true, PlotFormat::kPng},
      {"a.svg", true, PlotFormat::kSvg},          {"/x/y.Svg", true, PlotFormat::kSvg},
      {"chart.jpg", false, PlotFormat::kPng},     {"chart", false, PlotFormat::kPng},
      {"png", false, PlotFormat::kPng},           {".png", false, PlotFormat::kPng},
      {"dir/.svg", false, PlotFormat::kPng},      {"chart.png/", false, PlotFormat::kPng},
      {"chart.png.txt", false, PlotFormat::kPng}, {"", false, PlotFormat::kPng},
  };
  for (const auto &c : cases) {
    PlotFormat got = PlotFormat::kPng;
    EXPECT_EQ(plot_format_of(c.path, &got), c.ok) << c.path;
    // A refused path leaves *format as it was, so the format in those rows is a filler and is not
    // compared.
    if (c.ok) {
      EXPECT_EQ(got, c.format) << c.path;
    }
  }
  PlotFormat got = PlotFormat::kSvg;
  // The null path is refused before its length is taken; strlen of it would be undefined.
  EXPECT_FALSE(plot_format_of(nullptr, &got));
}

// The axis ends at 10 at the least, even for 0 or 1, so it never has zero length on a log scale. A
// power of ten is its own top, and one more moves to the next decade: 1000 stays 1000, 1001 gives
// 10000. LLONG_MAX needs 1e19, which a long long cannot hold, so the top is a double.
TEST(Plot, AxesRunFromOneToTheDecadeAtOrAboveTheLargestValue) {
  static const struct {
    long long max;
    double top;
  } cases[] = {
      {0, 10},   {1, 10},      {2, 10},       {10, 10},
      {11, 100}, {1000, 1000}, {1001, 10000}, {LLONG_MAX, 1e19},
  };
  for (const auto &c : cases) EXPECT_EQ(plot_axis_top(c.max), c.top) << c.max;
}

// Positions are linear in log10 from 1 to the axis top. With ranks up to 100, rank 10 is halfway
// across; with counts up to 1000, count 10 is a third of the way up. A largest rank of 4 still
// gives an axis to 10, so rank 10 falls on its right end.
TEST(Plot, PointsMapOntoTheDecadesAMarginInsideTheAxes) {
  static const struct {
    double rank, count;
    long long max_rank, max_count;
    double x, y;
  } cases[] = {
      {1, 1, 4, 1000, kInnerLeft, kInnerBottom},
      {10, 1000, 4, 1000, kInnerRight, kInnerTop},
      {10, 10, 100, 1000, (kInnerLeft + kInnerRight) / 2,
       kInnerBottom - (kInnerBottom - kInnerTop) / 3},
      {1, 1, 1, 1, kInnerLeft, kInnerBottom},
      {1, 7, 1, 7, kInnerLeft, kInnerBottom - std::log10(7.0) * (kInnerBottom - kInnerTop)},
      {1, 1e19, 1, LLONG_MAX, kInnerLeft, kInnerTop},
  };
  for (const auto &c : cases) {
    // Compared within 1e-9 because the logarithms and the expected fractions are rounded
    // differently in floating point.
    const PlotPoint p = plot_point(c.rank, c.count, c.max_rank, c.max_count);
    EXPECT_NEAR(p.x, c.x, 1e-9) << c.rank << " " << c.count;
    EXPECT_NEAR(p.y, c.y, 1e-9) << c.rank << " " << c.count;
  }
}

TEST(Plot, PngHasTheStatedSizeAndEveryPointWhereTheMappingPutsIt) {
  vmtest::ScratchDir dir;
  const std::string path = dir.file("chart.png");
  // Result-file order; ranked by count the words are a, b, c, d.
  write_ok(path, PlotFormat::kPng, {{"c", 10}, {"a", 1000}, {"d", 1}, {"b", 100}});
  Png png(path);
  ASSERT_EQ(png.status(), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(png.width(), kPlotLayout.width);
  EXPECT_EQ(png.height(), kPlotLayout.height);
  static const struct { double rank, count; } points[] = {{1, 1000}, {2, 100}, {3, 10}, {4, 1}};
  // Reads the pixel at the centre of each disc. The colour must match exactly, so the centre has
  // to be covered fully, not blended with the background by antialiasing.
  for (const auto &pt : points) {
    const PlotPoint p = plot_point(pt.rank, pt.count, 4, 1000);
    EXPECT_EQ(png.rgb_at(p.x, p.y), rgb(kPlotPointColor)) << "rank " << pt.rank;
  }
  // Far from every point, tick, grid line and label.
  for (const auto &empty : {plot_point(3, 300, 4, 1000), plot_point(1.5, 3, 4, 1000)}) {
    EXPECT_EQ(png.rgb_at(empty.x, empty.y), rgb(kPlotBackground)) << empty.x << "," << empty.y;
  }
}

TEST(Plot, SvgHasTheStatedSize) {
  vmtest::ScratchDir dir;
  const std::string path = dir.file("chart.svg");
  write_ok(path, PlotFormat::kSvg, {{"a", 1000}, {"b", 100}, {"c", 10}, {"d", 1}});
  const std::string svg = vmtest::read_file(path);
  // rfind from position 0 can match just at the start, so this checks how the text begins without
  // searching the rest of it.
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_EQ(attribute(svg, "svg", "width"), std::to_string(kPlotLayout.width) + "px");
  EXPECT_EQ(attribute(svg, "svg", "height"), std::to_string(kPlotLayout.height) + "px");
  // The closing tag ends the document, so finding it shows that the drawing was finished and not
  // cut short.
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

// Counts below 1 are dropped by plot_data, so "no words" and "no positive count" both chart
// nothing, and what is checked for them is that a file of the right width still comes out.
TEST(Plot, OneWordEqualCountsAndNoWordsStillGiveAChart) {
  static const struct {
    const char *name;
    std::vector<WordCount> words;
  } cases[] = {
      {"one word", {{"solo", 7}}},
      {"a count of one", {{"once", 1}}},
      {"equal counts", {{"a", 5}, {"b", 5}, {"c", 5}}},
      {"no words", {}},
      {"no positive count", {{"zero", 0}, {"minus", -3}}},
      {"huge counts", {{"big", LLONG_MAX}, {"small", 1}}},
  };
  for (const auto &c : cases) {
    vmtest::ScratchDir dir;
    const std::string path = dir.file("chart.png");
    std::string err;
    // The total of 15 is not the sum of the rows. plot_data just stores the total it is given,
    // which spares this test adding 1 to LLONG_MAX.
    ASSERT_EQ(write_plot(path.c_str(), PlotFormat::kPng, c.words, 15, "in", &err), 0)
        << c.name << ": " << err;
    Png png(path);
    ASSERT_EQ(png.status(), CAIRO_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(png.width(), kPlotLayout.width) << c.name;
    // Starting at 1 and 0 gives valid arguments even when no word has a count; the loop over the
    // points then has nothing to check.
    long long max_count = 1, max_rank = 0;
    for (const WordCount &w : c.words) {
      if (w.count >= 1) {
        ++max_rank;
        max_count = std::max(max_count, w.count);
      }
    }
    long long rank = 0;
    // The rank here is the word's position among those counted, so each row must list its words by
    // falling count. A row in another order would look for the points in the wrong places.
    for (const WordCount &w : c.words) {
      if (w.count < 1) continue;
      const PlotPoint p = plot_point(static_cast<double>(++rank), static_cast<double>(w.count),
                                     max_rank, max_count);
      // Must hold before the pixel is read: converting a NaN or an infinity to int in rgb_at is
      // undefined.
      ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y)) << c.name;
      // The whole disc, not cut by an axis or an edge.
      EXPECT_GT(p.x - kPlotPointRadius, kAreaLeft) << c.name;
      EXPECT_LT(p.x + kPlotPointRadius, kAreaRight) << c.name;
      EXPECT_GT(p.y - kPlotPointRadius, kAreaTop) << c.name;
      EXPECT_LT(p.y + kPlotPointRadius, kAreaBottom) << c.name;
      EXPECT_EQ(png.rgb_at(p.x, p.y), rgb(kPlotPointColor)) << c.name << " " << w.word;
    }
  }
}

// The words cover bytes never found in UTF-8 (ff fe), a lead byte with nothing after it (a c3), an
// encoded surrogate (ed a0 80), a NUL, which needs the explicit length 4 to survive, and an escape
// character that XML 1.0 does not allow. What is checked is that writing succeeds, not how the
// text looks.
TEST(Plot, LabelsOfAnyBytesAndLongTitlesAreDrawnSafely) {
  const std::vector<WordCount> words = {
      {"\xff\xfe", 50},     {"a\xc3", 40},
      {"\xed\xa0\x80", 30}, {std::string("n\0ul", 4), 20},
      {"日本語", 10},       {std::string(3000, 'w'), 5},
      {"\x1b[31m", 4},
  };
  // This label does not come from plot_inputs_label, so its limit has not been applied and the
  // chart itself has to cope with 5000 characters and stray bytes.
  const std::string label = std::string(5000, 'f') + "\xe9\xff/" + "日本";
  for (const PlotFormat format : {PlotFormat::kPng, PlotFormat::kSvg}) {
    vmtest::ScratchDir dir;
    const std::string path = dir.file(format == PlotFormat::kPng ? "c.png" : "c.svg");
    std::string err;
    EXPECT_EQ(write_plot(path.c_str(), format, words, 159, label, &err), 0) << err;
    // write_plot removes a regular file when it fails, so the file still being there agrees with
    // the 0 returned.
    EXPECT_TRUE(vmtest::file_exists(path));
  }
}

TEST(Plot, ManyDistinctWordsKeepTheSvgSmall) {
  // A Zipf-like tail: most points share their pixel with a neighbour.
  std::vector<WordCount> words;
  constexpr int kDistinct = 200000;
  // Integer division gives long runs of equal counts: every i from 100001 to 200000 has the count
  // 1, so half of the words lie on one horizontal line.
  for (int i = 1; i <= kDistinct; ++i) words.push_back({"w" + std::to_string(i), kDistinct / i});
  vmtest::ScratchDir dir;
  const std::string path = dir.file("big.svg");
  write_ok(path, PlotFormat::kSvg, words);
  // 1 MiB for 200000 words is little more than 5 bytes a word, too little for an SVG that draws
  // every word's point separately.
  constexpr std::size_t kMaxSvgBytes = 1 << 20;
  EXPECT_LT(vmtest::read_file(path).size(), kMaxSvgBytes);
}

// The missing directory fails when the file is opened, hence "cannot create". /dev/full opens but
// refuses the data, hence "cannot write". It is not a regular file, so write_plot does not unlink
// it. The expected texts end in strerror's English messages.
TEST(Plot, FailuresNameTheStepAndThePath) {
  vmtest::ScratchDir dir;
  const std::vector<WordCount> words = {{"a", 2}, {"b", 1}};
  static const struct {
    PlotFormat format;
    std::string path, err;
  } cases[] = {
      {PlotFormat::kPng, "/missing-dir/x.png",
       "cannot create '/missing-dir/x.png': No such file or directory"},
      {PlotFormat::kPng, "/dev/full", "cannot write '/dev/full': No space left on device"},
      {PlotFormat::kSvg, "/dev/full", "cannot write '/dev/full': No space left on device"},
  };
  for (const auto &c : cases) {
    std::string err;
    EXPECT_EQ(write_plot(c.path.c_str(), c.format, words, 3, "in", &err), -1) << c.path;
    EXPECT_EQ(err, c.err) << c.path;
  }
  std::string err;
  // A directory cannot be opened for writing, so this fails at the open, before anything is drawn,
  // and the directory is left alone.
  EXPECT_EQ(write_plot(dir.path().c_str(), PlotFormat::kPng, words, 3, "in", &err), -1);
  EXPECT_EQ(err, "cannot create '" + dir.path() + "': Is a directory");
}

// ---------------------------------------------------------------------------
// Layout: labels, points, legend.

// A label without a leader line stands at most this far from its point.
constexpr double kBeside = 10.0;
// One character but three bytes in UTF-8, so code that cuts it off a label must use strlen and not
// 1.
constexpr const char *kEllipsis = "\u2026";

// The words as the chart ranks them: counts of 1 or more, by count
// descending, equal counts in collation order (ranks_before).
std::vector<WordCount> ranked(const std::vector<WordCount> &words) {
  std::vector<WordCount> r;
  for (const WordCount &w : words) {
    if (w.count >= 1) r.push_back(w);
  }
  // Works out the ranks apart from plot_data's heap, so that the chart can be checked against it.
  // The word of rank k is at index k - 1.
  std::stable_sort(r.begin(), r.end(), ranks_before);
  return r;
}

// head, then a Zipf-like tail of n words below its last count, down to 1.
std::vector<WordCount> with_tail(std::vector<WordCount> head, int n) {
  // The head must not be empty, since back() would then be undefined, and its last count should be
  // its smallest so that the tail ranks after it.
  const long long last = head.back().count;
  const long long h = static_cast<long long>(head.size());
  for (int j = 1; j <= n; ++j) {
    // Continues the head as a 1 / rank curve through its last word. After three words ending in a
    // count of 10, the first tail word gets 10 * 3 / 4 = 7; from the 28th on the division gives 0,
    // which max raises to 1 so that the word is still counted.
    head.push_back({"t" + std::to_string(j), std::max(1LL, last * h / (h + j))});
  }
  return head;
}

std::string show(const PlotBox &b) {
  return "[" + std::to_string(b.x0) + "," + std::to_string(b.y0) + " - " + std::to_string(b.x1) +
         "," + std::to_string(b.y1) + "]";
}

// The comparisons are strict, so boxes that share just an edge, such as 0 to 10 and 10 to 20, do
// not overlap.
bool boxes_overlap(const PlotBox &a, const PlotBox &b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

double distance_to_box(const PlotBox &b, PlotPoint p) {
  // The distance along an axis is 0 while the point is within the box's span, so a point inside
  // gives 0. For a box of x 10 to 20 and y 0 to 5, the point (23, 9) gives dx 3, dy 4 and the
  // distance 5.
  const double dx = std::max({b.x0 - p.x, 0.0, p.x - b.x1});
  const double dy = std::max({b.y0 - p.y, 0.0, p.y - b.y1});
  return std::hypot(dx, dy);
}

// A point on the edge is not inside, so a line that merely touches a box does not count as
// crossing it.
bool strictly_inside(const PlotBox &b, PlotPoint p) {
  return p.x > b.x0 && p.x < b.x1 && p.y > b.y0 && p.y < b.y1;
}

// Whether the segment a .. b passes through the inside of box, sampled every
// tenth of a pixel.
bool crosses(PlotPoint a, PlotPoint b, const PlotBox &box) {
  const double length = std::hypot(b.x - a.x, b.y - a.y);
  // At least one step, or a segment whose ends coincide would divide 0 by 0. The loop includes i
  // == steps, so both ends are tested.
  const int steps = std::max(1, static_cast<int>(length * 10));
  for (int i = 0; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    if (strictly_inside(box, {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)})) return true;
  }
  return false;
}

// Whether the segments a .. b and c .. d have a point in common (for
// segments in general position: each one's ends on either side of the
// other's line).
bool segments_meet(PlotPoint a, PlotPoint b, PlotPoint c, PlotPoint d) {
  // The sign tells on which side of the line o .. p the point q lies. For (0,0) .. (2,2) against
  // (0,2) .. (2,0) the first pair gives 4 and -4 and the second -4 and 4, so both products are
  // negative and the segments meet. A zero, as when an end touches the other line, passes the <=
  // as well.
  const auto cross = [](PlotPoint o, PlotPoint p, PlotPoint q) {
    return (p.x - o.x) * (q.y - o.y) - (p.y - o.y) * (q.x - o.x);
  };
  return cross(a, b, c) * cross(a, b, d) <= 0 && cross(c, d, a) * cross(c, d, b) <= 0;
}

bool disc_inside(const PlotBox &area, PlotPoint p) {
  return p.x - kPlotPointRadius > area.x0 && p.x + kPlotPointRadius < area.x1 &&
         p.y - kPlotPointRadius > area.y0 && p.y + kPlotPointRadius < area.y1;
}

bool within(const PlotBox &inner, const PlotBox &outer) {
  return inner.x0 >= outer.x0 && inner.x1 <= outer.x1 && inner.y0 >= outer.y0 &&
         inner.y1 <= outer.y1;
}

// Checks the layout of the chart of words: every point whole inside the
// plotting area; each of the most frequent words labelled with its text,
// inside the area, beside its point or tied to it by a leader line; no label
// over another label, the legend or any word's disc; no leader line through
// another label or the legend; the legend over no point.
void expect_clean_layout(const std::vector<WordCount> &words) {
  // The layout comes from the code under test, while the ranks and the disc positions are worked
  // out again here from the words.
  const PlotChart chart = plot_chart(words, total_count(words), "in");
  const std::vector<WordCount> r = ranked(words);
  const PlotBox area = plot_area();
  // Fatal because the chart's ranks are used below as indexes into r. A fatal failure leaves this
  // function but not the test that called it.
  ASSERT_EQ(chart.max_rank, static_cast<long long>(r.size()));
  std::vector<PlotPoint> discs;
  for (std::size_t i = 0; i < r.size(); ++i) {
    discs.push_back(plot_point(static_cast<double>(i + 1), static_cast<double>(r[i].count),
                               chart.max_rank, chart.max_count));
    EXPECT_TRUE(disc_inside(area, discs.back()))
        << "rank " << i + 1 << " at " << discs.back().x << "," << discs.back().y;
  }
  // There may be fewer drawn points than ranks, as those that nearly coincide are left out, so
  // each is looked up by its own rank. The two range assertions guard that index.
  for (const PlotMark &m : chart.points) {
    ASSERT_GE(m.rank, 1);
    ASSERT_LE(m.rank, chart.max_rank);
    EXPECT_EQ(m.count, r[m.rank - 1].count);
    EXPECT_TRUE(disc_inside(area, m.at)) << "drawn point of rank " << m.rank;
  }
  if (chart.fit.valid) {
    EXPECT_TRUE(within(chart.legend, area)) << show(chart.legend);
    for (std::size_t i = 0; i < discs.size(); ++i) {
      // The distance is measured from the disc's centre, so a full radius means that the disc
      // touches the box at most.
      EXPECT_GE(distance_to_box(chart.legend, discs[i]), kPlotPointRadius)
          << "the legend covers rank " << i + 1;
    }
  }

  // With fewer words than kPlotLabelledWords, every word gets a label.
  const std::size_t labelled = std::min(r.size(), static_cast<std::size_t>(kPlotLabelledWords));
  ASSERT_EQ(chart.labels.size(), labelled);
  for (std::size_t k = 0; k < labelled; ++k) {
    const PlotLabel &l = chart.labels[k];
    const std::string word = word_to_utf8(r[k].word);
    SCOPED_TRACE("label of rank " + std::to_string(k + 1) + " " + show(l.box));
    EXPECT_EQ(l.rank, static_cast<long long>(k + 1));
    if (l.text != word) {
      // Cut with an ellipsis: the start of the word.
      ASSERT_GT(l.text.size(), std::strlen(kEllipsis));
      // The length check before this keeps the unsigned subtraction from wrapping, and asks for at
      // least one byte of the word before the ellipsis.
      const std::string kept = l.text.substr(0, l.text.size() - std::strlen(kEllipsis));
      EXPECT_EQ(l.text.substr(kept.size()), kEllipsis);
      EXPECT_EQ(word.rfind(kept, 0), 0u) << l.text;
    }
    EXPECT_TRUE(within(l.box, area));
    // The text's origin may be left of its box by rounding alone, and lies strictly between the
    // box's top and bottom.
    EXPECT_LT(l.box.x0, l.origin.x + 1e-9);
    EXPECT_LT(l.box.y0, l.origin.y);
    EXPECT_GT(l.box.y1, l.origin.y);
    for (std::size_t i = 0; i < discs.size(); ++i) {
      // The label's own point is among the discs, so a label may not cover that either. Fatal, so
      // one misplaced label does not report thousands of points: the largest case has 20012.
      ASSERT_GE(distance_to_box(l.box, discs[i]), kPlotPointRadius)
          << "over the point of rank " << i + 1;
    }
    // Overlap is the same both ways, so comparing with the labels before this one covers each pair
    // once.
    for (std::size_t j = 0; j < k; ++j) {
      EXPECT_FALSE(boxes_overlap(l.box, chart.labels[j].box))
          << "over the label of rank " << j + 1 << " " << show(chart.labels[j].box);
    }
    if (chart.fit.valid) {
      EXPECT_FALSE(boxes_overlap(l.box, chart.legend));
    }
    const PlotPoint own = discs[k];
    if (l.leader) {
      // A leader line starts on the rim of the word's disc, not at its centre, and ends on or in
      // the label's box.
      EXPECT_NEAR(std::hypot(l.leader_from.x - own.x, l.leader_from.y - own.y), kPlotPointRadius,
                  1e-6);
      EXPECT_NEAR(distance_to_box(l.box, l.leader_to), 0.0, 1e-9);
      // Unlike overlap, this has to look at the later labels too: the line of k may cross the box
      // of j while the line of j stays clear of the box of k.
      for (std::size_t j = 0; j < labelled && j < chart.labels.size(); ++j) {
        if (j == k) continue;
        EXPECT_FALSE(crosses(l.leader_from, l.leader_to, chart.labels[j].box))
            << "the leader line crosses the label of rank " << j + 1;
      }
      // Two lines meeting is symmetric again, so the earlier labels are enough; those without a
      // leader line have nothing to meet.
      for (std::size_t j = 0; j < k; ++j) {
        const PlotLabel &o = chart.labels[j];
        EXPECT_FALSE(o.leader &&
                     segments_meet(l.leader_from, l.leader_to, o.leader_from, o.leader_to))
            << "the leader line crosses that of rank " << j + 1;
      }
      if (chart.fit.valid) {
        EXPECT_FALSE(crosses(l.leader_from, l.leader_to, chart.legend));
      }
    } else {
      EXPECT_LE(distance_to_box(l.box, own), kBeside);
    }
  }
}

TEST(PlotLayout, LabelsOfCollidingTopWordsOverlapNothingAndEveryPointIsInside) {
  // Both long words stay within 255 bytes. The accented one stops at 254, which is 127 characters
  // of two bytes, because another would pass the limit.
  const std::string long_latin(255, 'w');
  std::string long_accented;
  while (long_accented.size() + 2 <= 255) long_accented += "\xc3\xa9";  // é
  // Most rows crowd the first ranks: the eleven head words of "source code" have counts from 980
  // to 949, nearly one height on a log axis, so their labels compete for the same room. with_tail
  // adds the many points that the labels must also keep clear of.
  static const struct {
    const char *name;
    std::vector<WordCount> words;
  } cases[] = {
      // Russian fortunes: "кащеев" and "на" used to be drawn over each other.
      {"Russian fortunes", with_tail({{"не", 7456},
                                      {"и", 6847},
                                      {"в", 6668},
                                      {"кащеев", 3738},
                                      {"евгений", 3733},
                                      {"что", 3708},
                                      {"а", 3558},
                                      {"на", 3096},
                                      {"с", 2347},
                                      {"это", 2165},
                                      {"как", 1847},
                                      {"если", 1761}},
                                     20000)},
      // Words of source code: "libs" used to cover "class".
      {"source code", with_tail({{"libs", 980},
                                 {"class", 978},
                                 {"include", 975},
                                 {"std", 975},
                                 {"the", 970},
                                 {"return", 966},
                                 {"a", 960},
                                 {"internationalization", 958},
                                 {"int", 955},
                                 {"const", 950},
                                 {"x", 949}},
                                3000)},
      {"CJK and Cyrillic", with_tail({{"的", 520},
                                      {"一", 520},
                                      {"是", 519},
                                      {"不", 518},
                                      {"了", 517},
                                      {"превосходительство", 516},
                                      {"在人有我他", 515},
                                      {"人", 514},
                                      {"日本語", 513},
                                      {"я", 512}},
                                     500)},
      {"short and long words", with_tail({{"a", 1000},
                                          {long_latin, 999},
                                          {"b", 998},
                                          {"日本語日本語日本語", 997},
                                          {"превосходительство", 996},
                                          {"c", 995},
                                          {long_accented, 994},
                                          {"d", 993},
                                          {"internationalization", 992},
                                          {"e", 991}},
                                         1000)},
      {"equal counts",
       {{"alpha", 7},
        {"b", 7},
        {"gamma", 7},
        {"d", 7},
        {"epsilon", 7},
        {"zeta", 7},
        {"e", 7},
        {"theta", 7},
        {"i", 7},
        {"kappa", 7},
        {"lambda", 7},
        {"mu", 7},
        {"nu", 7},
        {"xi", 7},
        {"omicron", 7}}},
      {"equal counts on a decade",
       {{"one", 10},
        {"two", 10},
        {"three", 10},
        {"four", 10},
        {"five", 10},
        {"six", 10},
        {"seven", 10},
        {"eight", 10},
        {"nine", 10},
        {"ten", 10},
        {"eleven", 10},
        {"twelve", 10}}},
      {"every count one", with_tail({{"first", 1}}, 29)},
      {"one word", {{"solo", 7}}},
      {"one word seen once", {{"once", 1}}},
      {"two equal words", {{"first", 5}, {"second", 5}}},
      {"two words far apart", {{"big", LLONG_MAX}, {"small", 1}}},
      {"a long word alone", {{long_latin, 3}}},
      {"a steep head", with_tail({{"x", 1000000}, {"y", 1000}, {"z", 10}}, 50)},
      {"words without a count among them", {{"zero", 0}, {"kept", 4}, {"minus", -2}, {"also", 4}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fatal failure in there ends just that function, so the drawing below is still tried for
    // the same case.
    expect_clean_layout(c.words);
    // And the chart of that layout is drawn, the labelled words' points not
    // hidden by anything drawn after them.
    for (const PlotFormat format : {PlotFormat::kPng, PlotFormat::kSvg}) {
      vmtest::ScratchDir dir;
      const std::string path = dir.file(format == PlotFormat::kPng ? "c.png" : "c.svg");
      std::string err;
      ASSERT_EQ(write_plot(path.c_str(), format, c.words, total_count(c.words), "in", &err), 0)
          << err;
      // For SVG, a successful write is the whole check; pixels can be read back from the PNG
      // alone.
      if (format != PlotFormat::kPng) continue;
      Png png(path);
      ASSERT_EQ(png.status(), CAIRO_STATUS_SUCCESS);
      const PlotChart chart = plot_chart(c.words, total_count(c.words), "in");
      const std::vector<WordCount> r = ranked(c.words);
      for (const PlotLabel &l : chart.labels) {
        const WordCount &w = r[l.rank - 1];
        const PlotPoint p = plot_point(static_cast<double>(l.rank), static_cast<double>(w.count),
                                       chart.max_rank, chart.max_count);
        EXPECT_EQ(png.rgb_at(p.x, p.y), rgb(kPlotPointColor)) << "rank " << l.rank;
      }
    }
  }
}

// The one word has the count 0, which plot_data drops, so this is the chart of an empty histogram:
// no ranks, and no fit to name in the legend.
TEST(PlotLayout, NoWordsGiveNoPointLabelOrLine) {
  const PlotChart chart = plot_chart({{"zero", 0}}, 0, "in");
  EXPECT_EQ(chart.max_rank, 0);
  EXPECT_TRUE(chart.points.empty());
  EXPECT_TRUE(chart.labels.empty());
  EXPECT_FALSE(chart.fit.valid);
  EXPECT_EQ(chart.legend_text, "");
}

// The points drawn of ranks with the counts of runs, found rank by rank: a
// point within a pixel of the last one drawn is left out.
std::vector<PlotMark> points_rank_by_rank(const std::vector<CountRun> &runs) {
  // The plain way to the expected points, visiting every rank. Runs must come by falling count, as
  // the first one is taken for the largest; with no runs the largest count is 1.
  long long max_rank = 0;
  for (const CountRun &r : runs) max_rank += r.words;
  const long long max_count = runs.empty() ? 1 : runs.front().count;
  std::vector<PlotMark> points;
  long long rank = 0;
  for (const CountRun &r : runs) {
    for (long long k = 0; k < r.words; ++k) {
      ++rank;
      const PlotPoint p =
          plot_point(static_cast<double>(rank), static_cast<double>(r.count), max_rank, max_count);
      // Compares with the last point kept, not with the rank before, so small steps add up: at x
      // 0, 0.4, 0.8 and 1.2 on one height, the first and the last are kept. Both x and y must be
      // within a pixel for a point to be left out.
      if (!points.empty() && std::fabs(p.x - points.back().at.x) < 1.0 &&
          std::fabs(p.y - points.back().at.y) < 1.0) {
        continue;
      }
      points.push_back({rank, r.count, p});
    }
  }
  return points;
}

// The chart gets its points from runs of equal counts and must choose the same ranks as the walk
// over every one of them. The Zipf-like case has 792331 ranks in ten runs.
TEST(PlotLayout, PointsOfTheCountsHistogramAreThoseOfEveryRank) {
  static const struct {
    const char *name;
    std::vector<CountRun> runs;
  } cases[] = {
      {"one word", {{7, 1}}},
      {"equal counts", {{5, 3000}}},
      {"a Zipf-like result",
       {{90000, 1},
        {40000, 1},
        {20000, 2},
        {900, 7},
        {300, 20},
        {40, 300},
        {12, 2000},
        {3, 40000},
        {2, 150000},
        {1, 600000}}},
      {"close counts", {{1000, 1}, {999, 1}, {998, 2}, {997, 500}, {996, 1}, {2, 9}, {1, 30000}}},
      {"ranks far apart on the first decade", {{100, 1}, {99, 1}, {10, 1}, {1, 8}}},
  };
  for (const auto &c : cases) {
    PlotData data;
    // Just the runs are filled in, as this test looks at the points and the number of ranks and
    // not at labels or the title.
    data.runs = c.runs;
    const PlotChart chart = plot_chart(data, "in");
    const std::vector<PlotMark> want = points_rank_by_rank(c.runs);
    // Fatal, since the loop below indexes both lists by the same i.
    ASSERT_EQ(chart.points.size(), want.size()) << c.name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(chart.points[i].rank, want[i].rank) << c.name << " point " << i;
      EXPECT_EQ(chart.points[i].count, want[i].count) << c.name << " point " << i;
    }
    long long ranks = 0;
    for (const CountRun &r : c.runs) ranks += r.words;
    EXPECT_EQ(chart.max_rank, ranks) << c.name;
  }
}

// The word with no count is in neither the runs nor the top words. Runs come by falling count: 300
// for two words, 2 for three, 1 for one. Among equal counts "a" precedes "b" although it was given
// later.
TEST(PlotLayout, TheDataOfWordsIsTheirHistogramAndTheirFirstWords) {
  const PlotData data =
      plot_data({{"k", 300}, {"zero", 0}, {"b", 2}, {"a", 2}, {"m", 300}, {"n", 1}, {"c", 2}}, 907);
  ASSERT_EQ(data.runs.size(), 3u);
  EXPECT_EQ(data.runs[0].count, 300);
  EXPECT_EQ(data.runs[0].words, 2);
  EXPECT_EQ(data.runs[1].count, 2);
  EXPECT_EQ(data.runs[1].words, 3);
  EXPECT_EQ(data.runs[2].count, 1);
  EXPECT_EQ(data.runs[2].words, 1);
  std::vector<std::string> top;
  for (const WordCount &w : data.top) top.push_back(w.word);
  EXPECT_EQ(top, (std::vector<std::string>{"k", "m", "a", "b", "c", "n"}));
  // The counts add up to 607, not 907, which shows that the total is handed through and not worked
  // out from the words.
  EXPECT_EQ(data.total, 907);
  // plot_data does not set counted, so -1 is the value that PlotData starts with.
  EXPECT_EQ(data.counted, -1);
}

// ---------------------------------------------------------------------------
// The Zipf fit.

// Marks of ranks 1 .. n with counts c / rank^s, rounded.
std::vector<PlotMark> power_law(double c, double s, int n) {
  std::vector<PlotMark> marks;
  for (int r = 1; r <= n; ++r) {
    // The position is left at 0,0 because the fit is expected to depend on the rank and the count
    // alone.
    marks.push_back({r, std::llround(c / std::pow(r, s)), {0, 0}});
  }
  return marks;
}

TEST(PlotFit, AnExactPowerLawGivesItsExponent) {
  // Large enough that rounding to whole counts hardly shows: at s = 2.5 and rank 1000 the count is
  // still about 31623, so half a unit changes its logarithm by less than 1e-5, well within the
  // tolerance of 1e-4.
  constexpr double kScale = 1e12;
  for (const double s : {0.5, 1.0, 1.07, 1.5, 2.5}) {
    const PlotFit fit = plot_fit(power_law(kScale, s, 1000));
    ASSERT_TRUE(fit.valid) << s;
    EXPECT_NEAR(fit.exponent, s, 1e-4) << s;
    // The intercept is log10 of the count at rank 1, here 12.
    EXPECT_NEAR(fit.intercept, std::log10(kScale), 1e-4) << s;
    EXPECT_EQ(fit.points, 1000u) << s;
  }
}

// The line is log10(count) = intercept - exponent * log10(rank) and needs two different ranks.
// Counts of 100 at rank 1 and 1 at rank 10 give the intercept 2 and the exponent 2. One rank given
// twice has no slope, so there is no line.
TEST(PlotFit, DegenerateInputsGiveNoLineOrAFlatOne) {
  static const struct {
    const char *name;
    std::vector<PlotMark> marks;
    bool valid;
    double exponent, intercept;
  } cases[] = {
      {"no marks", {}, false, 0, 0},
      {"one word", {{1, 7, {0, 0}}}, false, 0, 0},
      {"one rank twice", {{3, 7, {0, 0}}, {3, 5, {0, 0}}}, false, 0, 0},
      {"all counts equal",
       {{1, 5, {0, 0}}, {2, 5, {0, 0}}, {3, 5, {0, 0}}},
       true,
       0,
       std::log10(5.0)},
      {"all counts one", {{1, 1, {0, 0}}, {2, 1, {0, 0}}}, true, 0, 0},
      {"two words", {{1, 100, {0, 0}}, {10, 1, {0, 0}}}, true, 2, 2},
      {"huge counts",
       {{1, LLONG_MAX, {0, 0}}, {2, 1, {0, 0}}},
       true,
       std::log10(static_cast<double>(LLONG_MAX)) / std::log10(2.0),
       std::log10(static_cast<double>(LLONG_MAX))},
  };
  for (const auto &c : cases) {
    const PlotFit fit = plot_fit(c.marks);
    EXPECT_EQ(fit.valid, c.valid) << c.name;
    // The number of marks is reported even when there is no line, so it is checked before the
    // invalid cases are skipped.
    EXPECT_EQ(fit.points, c.marks.size()) << c.name;
    if (!c.valid) continue;
    EXPECT_TRUE(std::isfinite(fit.exponent) && std::isfinite(fit.intercept)) << c.name;
    EXPECT_NEAR(fit.exponent, c.exponent, 1e-9) << c.name;
    EXPECT_NEAR(fit.intercept, c.intercept, 1e-9) << c.name;
  }
}

// 0.985 gives 0.98 because the nearest double is slightly below it. A tiny negative exponent, as
// rounding can leave for equal counts, must read 0.00 and not -0.00. Without a valid fit the text
// is empty.
TEST(PlotFit, TheLegendGivesTheExponentWithTwoDecimals) {
  static const struct {
    PlotFit fit;
    const char *text;
  } cases[] = {
      {{true, 1.0712, 3.0, 10}, "Zipf fit: s = 1.07"},
      {{true, 0.985, 3.0, 10}, "Zipf fit: s = 0.98"},
      {{true, 2.0, 1.0, 2}, "Zipf fit: s = 2.00"},
      {{true, 0.0, 1.0, 3}, "Zipf fit: s = 0.00"},
      {{true, -1e-12, 1.0, 3}, "Zipf fit: s = 0.00"},
      {{false, 0.0, 0.0, 1}, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(plot_fit_text(c.fit), c.text) << c.fit.exponent;
}

// The distance of p from the line through a and b.
double distance_to_line(PlotPoint p, PlotPoint a, PlotPoint b) {
  // The cross product's size divided by the length of a .. b, so a and b must differ. For the line
  // (0,0) .. (3,4) and the point (0,5) it is 15 / 5 = 3.
  return std::fabs((b.x - a.x) * (a.y - p.y) - (a.x - p.x) * (b.y - a.y)) /
         std::hypot(b.x - a.x, b.y - a.y);
}

TEST(PlotFit, TheChartsLineRunsThroughAPowerLawsPointsAcrossTheArea) {
  std::vector<WordCount> words;
  constexpr int kWords = 5000;
  for (int r = 1; r <= kWords; ++r) {
    words.push_back({"w" + std::to_string(r), std::llround(1e9 / r)});
  }
  const PlotChart chart = plot_chart(words, total_count(words), "in");
  ASSERT_TRUE(chart.fit.valid);
  EXPECT_NEAR(chart.fit.exponent, 1.0, 1e-4);
  // The fit is made over the points drawn, not over all 5000 words, many of which share a pixel
  // with a neighbour.
  EXPECT_EQ(chart.fit.points, chart.points.size());
  EXPECT_EQ(chart.legend_text, "Zipf fit: s = 1.00");
  const PlotBox area = plot_area();
  // The line runs the full width of the area, past the padding that keeps the points off the axes.
  EXPECT_NEAR(chart.fit_from.x, area.x0, 1e-6);
  EXPECT_NEAR(chart.fit_to.x, area.x1, 1e-6);
  // The words were built by falling count, so words[r - 1] is the word of rank r without sorting.
  for (const int r : {1, 10, 100, 1000, kWords}) {
    const PlotPoint p =
        plot_point(r, static_cast<double>(words[r - 1].count), chart.max_rank, chart.max_count);
    EXPECT_LT(distance_to_line(p, chart.fit_from, chart.fit_to), 0.01) << r;
  }
}

TEST(PlotFit, ChartsOfOneWordHaveNoLineAndEqualCountsAFlatOne) {
  const PlotChart one = plot_chart({{"solo", 7}}, 7, "in");
  EXPECT_FALSE(one.fit.valid);
  EXPECT_EQ(one.legend_text, "");
  const PlotChart flat = plot_chart({{"a", 5}, {"b", 5}, {"c", 5}}, 15, "in");
  ASSERT_TRUE(flat.fit.valid);
  EXPECT_EQ(flat.legend_text, "Zipf fit: s = 0.00");
  EXPECT_NEAR(flat.fit_from.y, flat.fit_to.y, 1e-9);
  // A flat line has to stand at the height of the shared count, here 5, and not merely be level.
  EXPECT_NEAR(flat.fit_from.y, plot_point(1, 5, 3, 5).y, 1e-9);
}

// Whether colour c is nearer to a than to b.
bool nearer(std::uint32_t c, PlotRgb a, PlotRgb b) {
  // The squared distance between two colours, which orders them as the distance itself would. The
  // parts are taken as signed numbers, since a difference may be negative.
  const auto dist = [&](PlotRgb to) {
    const int dr = static_cast<int>((c >> 16) & 0xFF) - to.r;
    const int dg = static_cast<int>((c >> 8) & 0xFF) - to.g;
    const int db = static_cast<int>(c & 0xFF) - to.b;
    return dr * dr + dg * dg + db * db;
  };
  return dist(a) < dist(b);
}

TEST(PlotFit, PngDrawsTheLineBeyondTheLastPoint) {
  vmtest::ScratchDir dir;
  const std::string path = dir.file("chart.png");
  // 3600 / rank exactly: the line continues the points up to rank 10.
  const std::vector<WordCount> words = {{"a", 3600}, {"b", 1800}, {"c", 1200},
                                        {"d", 900},  {"e", 720},  {"f", 600}};
  write_ok(path, PlotFormat::kPng, words);
  Png png(path);
  ASSERT_EQ(png.status(), CAIRO_STATUS_SUCCESS);
  // These ranks lie past the sixth and last word but before the axis ends at 10, so no word's
  // point can supply the colour. An antialiased line blends with the background, so the test asks
  // which colour is nearer and not for an exact match.
  for (const double rank : {7.5, 8.5, 9.5}) {
    const PlotPoint on = plot_point(rank, 3600 / rank, 6, 3600);
    EXPECT_TRUE(nearer(png.rgb_at(on.x, on.y), kPlotFitColor, kPlotBackground))
        << "rank " << rank << ": " << std::hex << png.rgb_at(on.x, on.y);
    constexpr double kAbove = 8.0;
    // Plain background a little above the line shows that the colour found belongs to a thin line
    // and not to a filled area.
    EXPECT_EQ(png.rgb_at(on.x, on.y - kAbove), rgb(kPlotBackground)) << "rank " << rank;
  }
}

// ---------------------------------------------------------------------------
// The title.

TEST(PlotTitle, InputsAreNamedStandardInputForDashAndCutWhenLong) {
  std::vector<std::string> many;
  // Each name is 11 bytes, or 13 with its separator. Nine of them take 117 bytes, so the limit of
  // 120 falls three bytes into the tenth.
  for (int i = 0; i < 30; ++i) many.push_back("file-" + std::to_string(10 + i) + ".txt");
  std::string many_label;
  for (const std::string &n : many) many_label += (many_label.empty() ? "" : ", ") + n;
  // 40 three-byte characters and a space: byte 120 falls inside the 41st
  // character's bytes.
  std::string cjk = " ";
  // The string has 121 bytes, one over the limit. The last whole character before byte 120 ends at
  // 1 + 39 * 3 = 118, which is where the cut is expected.
  for (int i = 0; i < 40; ++i) cjk += "語";
  // Only a name that is exactly "-" means standard input; "./-", "-x" and "a-" stay as they are.
  // The bytes \x80 are continuation bytes with no start to go back to, so that label is cut at the
  // limit itself.
  static const struct {
    const char *name;
    std::vector<std::string> names;
    std::string label;
  } cases[] = {
      {"none", {}, ""},
      {"standard input", {"-"}, "standard input"},
      {"among files", {"a.txt", "-", "b"}, "a.txt, standard input, b"},
      {"a file named so", {"./-"}, "./-"},
      {"dash inside a name", {"-x", "a-"}, "-x, a-"},
      {"many files", many, many_label.substr(0, kPlotMaxInputsLabelBytes) + ", ..."},
      {"cut between characters", {cjk, "more"}, cjk.substr(0, 118) + ", ..."},
      {"bytes that are not UTF-8", {std::string(200, '\x80')}, std::string(120, '\x80') + ", ..."},
  };
  for (const auto &c : cases) EXPECT_EQ(plot_inputs_label(c.names), c.label) << c.name;
}

TEST(PlotTitle, TheTitleOfStandardInputSaysStandardInput) {
  // The words are given out of rank order. The title needs just their total, 3, and how many there
  // are, 2.
  const PlotChart chart = plot_chart({{"b", 1}, {"a", 2}}, 3, plot_inputs_label({"-"}));
  EXPECT_EQ(chart.title, "Rank-frequency of standard input \u2014 3 words, 2 distinct");
  EXPECT_GT(chart.title_origin.x, 0.0);
}

TEST(PlotTitle, WithFiltersTheTitleSaysWhatWasCountedAndWhatIsCharted) {
  PlotData data = plot_data({{"b", 1}, {"a", 2}}, 40);
  // Once counted is set, the title gives it as the distinct words and adds how many of them are
  // charted: 9 counted, 2 left.
  data.counted = 9;
  EXPECT_EQ(plot_chart(data, "in").title,
            "Rank-frequency of in \u2014 40 words, 9 distinct, 2 after filters");
}

TEST(PlotTitle, ALongTitleIsCutBeforeTheCounts) {
  const PlotChart chart = plot_chart({{"a", 2}}, 2, std::string(5000, 'f') + "日本");
  const std::string counts = "\u2026 \u2014 2 words, 1 distinct";
  // Fatal, because the next check subtracts the two unsigned sizes and would wrap if the title
  // were shorter.
  ASSERT_GT(chart.title.size(), counts.size());
  // The ellipsis stands directly before the dash, so it is the name that was shortened while the
  // counts are kept whole.
  EXPECT_EQ(chart.title.substr(chart.title.size() - counts.size()), counts);
  EXPECT_EQ(chart.title.rfind("Rank-frequency of fff", 0), 0u) << chart.title;
  EXPECT_LT(chart.title.size(), 200u);
  // A title too wide for the image would start left of its edge, at a negative x.
  EXPECT_GE(chart.title_origin.x, 0.0);
}

}  // namespace
