// Tests of chain/Plot: the file name's format, the coordinate mapping, PNG
// and SVG files of the stated size with the points where the mapping puts
// them, degenerate results, unsafe label bytes and write failures.

#include "Plot.h"

#include <cairo.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "test_support.h"

namespace {

constexpr double kAreaLeft = kPlotLayout.left;
constexpr double kAreaRight = kPlotLayout.width - kPlotLayout.right;
constexpr double kAreaTop = kPlotLayout.top;
constexpr double kAreaBottom = kPlotLayout.height - kPlotLayout.bottom;

// A PNG read back with cairo, released at the end.
class Png {
 public:
  explicit Png(const std::string &path)
      : surface_(cairo_image_surface_create_from_png(path.c_str())) {}
  ~Png() { cairo_surface_destroy(surface_); }
  Png(const Png &) = delete;
  Png &operator=(const Png &) = delete;

  cairo_status_t status() const { return cairo_surface_status(surface_); }
  int width() const { return cairo_image_surface_get_width(surface_); }
  int height() const { return cairo_image_surface_get_height(surface_); }
  // The colour of the pixel that holds (x, y), as 0xRRGGBB.
  std::uint32_t rgb_at(double x, double y) {
    cairo_surface_flush(surface_);
    const unsigned char *const data = cairo_image_surface_get_data(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    const int px = static_cast<int>(std::floor(x));
    const int py = static_cast<int>(std::floor(y));
    std::uint32_t pixel;
    std::memcpy(&pixel, data + py * stride + px * 4, sizeof pixel);
    return pixel & 0xFFFFFFu;
  }

 private:
  cairo_surface_t *surface_;
};

constexpr std::uint32_t rgb(PlotRgb c) {
  return (static_cast<std::uint32_t>(c.r) << 16) | (static_cast<std::uint32_t>(c.g) << 8) | c.b;
}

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
  const std::size_t start = xml.find("<" + tag + " ");
  if (start == std::string::npos) return "";
  const std::size_t end = xml.find('>', start);
  const std::string element = xml.substr(start, end - start);
  const std::size_t at = element.find(" " + name + "=\"");
  if (at == std::string::npos) return "";
  const std::size_t value = at + name.size() + 3;
  return element.substr(value, element.find('"', value) - value);
}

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
    if (c.ok) {
      EXPECT_EQ(got, c.format) << c.path;
    }
  }
  PlotFormat got = PlotFormat::kSvg;
  EXPECT_FALSE(plot_format_of(nullptr, &got));
}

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

TEST(Plot, PointsMapOntoTheEdgesAndDecadesOfThePlottingArea) {
  static const struct {
    double rank, count;
    long long max_rank, max_count;
    double x, y;
  } cases[] = {
      {1, 1, 4, 1000, kAreaLeft, kAreaBottom},
      {10, 1000, 4, 1000, kAreaRight, kAreaTop},
      {10, 10, 100, 1000, (kAreaLeft + kAreaRight) / 2, kAreaBottom - (kAreaBottom - kAreaTop) / 3},
      {1, 1, 1, 1, kAreaLeft, kAreaBottom},
      {1, 7, 1, 7, kAreaLeft, kAreaBottom - std::log10(7.0) * (kAreaBottom - kAreaTop)},
      {1, 1e19, 1, LLONG_MAX, kAreaLeft, kAreaTop},
  };
  for (const auto &c : cases) {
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
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_EQ(attribute(svg, "svg", "width"), std::to_string(kPlotLayout.width) + "px");
  EXPECT_EQ(attribute(svg, "svg", "height"), std::to_string(kPlotLayout.height) + "px");
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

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
    ASSERT_EQ(write_plot(path.c_str(), PlotFormat::kPng, c.words, 15, "in", &err), 0)
        << c.name << ": " << err;
    Png png(path);
    ASSERT_EQ(png.status(), CAIRO_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(png.width(), kPlotLayout.width) << c.name;
    long long max_count = 1, max_rank = 0;
    for (const WordCount &w : c.words) {
      if (w.count >= 1) {
        ++max_rank;
        max_count = std::max(max_count, w.count);
      }
    }
    long long rank = 0;
    for (const WordCount &w : c.words) {
      if (w.count < 1) continue;
      const PlotPoint p = plot_point(static_cast<double>(++rank), static_cast<double>(w.count),
                                     max_rank, max_count);
      ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y)) << c.name;
      EXPECT_GE(p.x, kAreaLeft) << c.name;
      EXPECT_LE(p.x, kAreaRight) << c.name;
      EXPECT_GE(p.y, kAreaTop) << c.name;
      EXPECT_LE(p.y, kAreaBottom) << c.name;
      EXPECT_EQ(png.rgb_at(p.x, p.y), rgb(kPlotPointColor)) << c.name << " " << w.word;
    }
  }
}

TEST(Plot, LabelsOfAnyBytesAndLongTitlesAreDrawnSafely) {
  const std::vector<WordCount> words = {
      {"\xff\xfe", 50},     {"a\xc3", 40},
      {"\xed\xa0\x80", 30}, {std::string("n\0ul", 4), 20},
      {"日本語", 10},       {std::string(3000, 'w'), 5},
      {"\x1b[31m", 4},
  };
  const std::string label = std::string(5000, 'f') + "\xe9\xff/" + "日本";
  for (const PlotFormat format : {PlotFormat::kPng, PlotFormat::kSvg}) {
    vmtest::ScratchDir dir;
    const std::string path = dir.file(format == PlotFormat::kPng ? "c.png" : "c.svg");
    std::string err;
    EXPECT_EQ(write_plot(path.c_str(), format, words, 159, label, &err), 0) << err;
    EXPECT_TRUE(vmtest::file_exists(path));
  }
}

TEST(Plot, ManyDistinctWordsKeepTheSvgSmall) {
  // A Zipf-like tail: most points share their pixel with a neighbour.
  std::vector<WordCount> words;
  constexpr int kDistinct = 200000;
  for (int i = 1; i <= kDistinct; ++i) words.push_back({"w" + std::to_string(i), kDistinct / i});
  vmtest::ScratchDir dir;
  const std::string path = dir.file("big.svg");
  write_ok(path, PlotFormat::kSvg, words);
  constexpr std::size_t kMaxSvgBytes = 1 << 20;
  EXPECT_LT(vmtest::read_file(path).size(), kMaxSvgBytes);
}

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
  EXPECT_EQ(write_plot(dir.path().c_str(), PlotFormat::kPng, words, 3, "in", &err), -1);
  EXPECT_EQ(err, "cannot create '" + dir.path() + "': Is a directory");
}

}  // namespace
