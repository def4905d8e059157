/*
 * Draws 256-bin histograms as pictures, on a black canvas of their own or over a copy of the
 * image, and rescales images. Both plots get their counts from one calcHist wrapper and turn each
 * count into a row measured down from the top, so the bottom edge stands for zero and row 0 for
 * the fullest bin. They differ in scale: one is linear, the other follows the square root. No
 * state is kept between calls.
 */
#include "core/debugview.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/geometry.h"

namespace halidor::Util {

namespace {

constexpr int kBins = 256;

// The range is half-open, so `upper` is one past the largest counted value: 256 gives each 8-bit
// value its own bin, 65536 puts 256 values in a bin. The result is a 256 x 1 float matrix, hence
// at<float>(bin) in the callers.
cv::Mat _histogram(const cv::Mat& image, int channel, const cv::Mat& mask, float upper) {
  const int channels[] = {channel};
  const int histSize[] = {kBins};
  const float range[] = {0.0f, upper};
  const float* ranges[] = {range};
  cv::Mat hist;
  cv::calcHist(&image, 1, channels, mask, hist, 1, histSize, ranges, true, false);
  return hist;
}

}  // namespace

void show(cv::Mat, float, bool) {}

cv::Mat resize(const cv::Mat& image, float scale) {
  cv::Mat out;
  cv::resize(image, out, cv::Size(), scale, scale, scale > 1 ? cv::INTER_NEAREST : cv::INTER_AREA);
  return out;
}

cv::Mat histogramImage(const cv::Mat& image, const cv::Mat& mask) {
  constexpr int kRows = 800, kCols = 1024;
  constexpr int kBinWidth = kCols / kBins;
  cv::Mat hist = _histogram(image, 0, mask, 256.0f);
  cv::Mat canvas(kRows, kCols, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::normalize(hist, hist, 0, kRows, cv::NORM_MINMAX);
  // Each segment joins a bin to the next, so 255 segments cover 256 bins; at 4 pixels per bin the
  // last one ends at x = 1020.
  for (int i = 0; i < kBins - 1; ++i) {
    const cv::Point from(kBinWidth * i, truncToInt(kRows - hist.at<float>(i)));
    const cv::Point to(kBinWidth * (i + 1), truncToInt(kRows - hist.at<float>(i + 1)));
    cv::line(canvas, from, to, cv::Scalar(255, 255, 255), 2, cv::LINE_8);
  }
  return canvas;
}

cv::Mat overlayHistogram(const cv::Mat& image, const cv::Mat& mask) {
  cv::Mat canvas;
  if (image.channels() > 1) {
    // A plain cv::Mat copy would share its pixels, and the lines would be drawn into the caller's
    // image.
    canvas = image.clone();
  } else {
    cv::cvtColor(image, canvas, cv::COLOR_GRAY2BGR);
  }
  std::vector<cv::Mat> planes;
  cv::split(image, planes);
  const float upper = image.depth() == CV_16U ? 65536.0f : 256.0f;
  std::vector<cv::Mat> hists;
  double fullest = -1;
  for (const cv::Mat& plane : planes) {
    hists.push_back(_histogram(plane, 0, mask, upper));
    double maxCount = 0;
    cv::minMaxLoc(hists.back(), nullptr, &maxCount);
    // One maximum for all channels keeps their heights comparable.
    fullest = std::max(fullest, maxCount);
  }
  if (!(fullest > 0)) return canvas;  // no counts: every height would be 0 / 0

  // 255 * 255: full scale on a 16-bit canvas, saturating to 255 on an 8-bit one.
  const cv::Scalar colours[] = {cv::Scalar(65025, 0, 0), cv::Scalar(0, 65025, 0), cv::Scalar(0, 0, 65025)};
  const float rows = static_cast<float>(canvas.rows);
  const float cols = static_cast<float>(canvas.cols);
  const float maxCount = static_cast<float>(fullest);
  // A bin with a quarter of the fullest count reaches half the height: on 400 rows, 400 - 400 *
  // sqrt(0.25) = 200.
  const auto height = [&](const cv::Mat& hist, int bin) {
    return truncToInt(std::fma(-rows, std::sqrt(hist.at<float>(bin) / maxCount), rows));
  };
  for (std::size_t k = 0; k < hists.size(); ++k) {
    for (int l = 0; l < canvas.cols; ++l) {
      // With 1024 columns, columns 0 to 3 start in bin 0, and column 3 slopes to bin 1.
      const int b0 = truncToInt(static_cast<float>(l) / cols * kBins);
      // The last column's second bin lies one past the histogram: it takes the last bin.
      const int b1 = std::min(truncToInt(static_cast<float>(l + 1) / cols * kBins), kBins - 1);
      cv::line(canvas, cv::Point(l, height(hists[k], b0)), cv::Point(l + 1, height(hists[k], b1)), colours[k % 3], 1,
               cv::LINE_8);
    }
  }
  return canvas;
}

}  // namespace halidor::Util
