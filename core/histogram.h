// Histograms of one image channel and the centre-weighted weight map.
//
// Bins by image depth: CV_8U 256 over [0, 256); CV_16U 1024 over [0, 65536) (width 64);
// CV_32F 1024 over [min, next float above max) of the channel in the first image added.
// Levels are in the image's sample units; bin i's centre is minValue + (i + 0.5) * binWidth.
// Adding without weights (an empty or non-CV_32F matrix, the latter used as an 8-bit
// selection mask) adds counts to the bins; a CV_32F weight matrix of the image's size
// replaces the bins by the sums of max(weight, 0) (a NaN weight counts as 0, a NaN level goes
// to the last bin). An image of any other depth prints "Histogram Error: invalid image type!!!"
// and throws the C string "Invalid image type!"; a missing channel, or weights that are neither
// CV_32F nor CV_8UC1 or not of the image's size, throw cv::Exception. Either way the histogram
// is left as it was.
//
// Threads: a value type without locks, used by one thread at a time; copies share the bins
// as cv::Mat does.
//
// Kept on purpose though nothing in the engine calls them yet: `getValleys`, `getPeaks`,
// `isValidPeak`, `median`, the log averages, the threshold counts, `medianWeightedHistogram` and
// `histogramLUT`. They are part of the library's interface, which callers to come rely on.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace halidor {

// The third argument is not read; kept on purpose, as callers pass it.
/// CV_32F map of `size`, the outer product of Gaussians with sigma length/(falloff+1)^2, scaled to [0.01, 1].
cv::Mat getCenterWeightedMask(cv::Size size, double falloff, double unused);

/// Counts or per-pixel weights of one image channel in bins, with statistics of the result.
class Histogram {
 public:
  /// CV_32F, one column, one row per bin.
  cv::Mat hist;
  /// The last image added was CV_16U.
  bool is16Bit = false;
  /// The last image added was CV_32F.
  bool isFloat = false;
  /// Sum of all bins.
  double total = 0.0;
  /// Width of a bin in sample units, never below the smallest normal float.
  float binWidth = 1.0f;
  /// Upper end of the range (exclusive).
  float maxValue = 0.0f;
  /// Lower end of the range.
  float minValue = 0.0f;

  /// No bins.
  Histogram() = default;
  /// A new histogram to which `add(image, weights, channel)` is applied.
  Histogram(const cv::Mat& image, const cv::Mat& weights, int channel);

  /// Bins channel `channel` of a CV_8U, CV_16U or CV_32F image (weights as described above).
  void add(const cv::Mat& image, const cv::Mat& weights, int channel);

  /// Centre of the first bin from the top at which the weight so far reaches `fraction` of the total; else bin 0.
  double whitePoint(double fraction) const;
  /// Centre of the first bin from bin 0 at which the weight so far reaches `fraction` of the total; else the last.
  double blackPoint(double fraction) const;
  /// Centre of the first bin from bin 0 at which the weight so far reaches half the total; else the last.
  double median() const;
  // The argument is kept on purpose, as callers pass it.
  /// Mean of the bin centres weighted by the bins, 0 when the total is 0; the argument is not read.
  float average(float unused = 0.0f) const;
  /// Weighted mean of log10 of the bin centres; -10 when the total is 0.
  float log10Avg() const;
  /// Weighted mean of log2 of the bin centres; -32 when the total is 0.
  float log2Avg() const;
  /// Sum of the bins, from the bottom, whose centre is at most x.
  float thresholdCountLow(double x) const;
  /// Sum of the bins, from the top, whose centre is at least x.
  float thresholdCountHigh(double x) const;

  /// Bin indices where the smoothed, simplified outline starts to climb.
  std::vector<double> getValleys() const;
  /// Hills of the smoothed histogram as {first bin, last bin}; a hill may appear once from each of its valleys.
  std::vector<std::vector<double>> getPeaks() const;
  /// Whether bins start..end (CV_32F) span at most 30 % of the rows and sum to at least 0.02.
  bool isValidPeak(const cv::Mat& bins, int start, int end) const;

  /// A copy with its own bins, bin i weighted by (1 - |h - c_i| / h)^power (h half the total, c_i the weight up to i).
  Histogram medianWeightedHistogram(double power) const;
  /// Zeros like `bins` with row j of `bins` added at row lut[j]; a bad `lut` throws cv::Exception.
  cv::Mat histogramLUT(const cv::Mat& bins, std::vector<unsigned short> lut) const;

 private:
  int _binCount() const { return hist.rows; }
  double _binCentre(int bin) const;
};

}  // namespace halidor
