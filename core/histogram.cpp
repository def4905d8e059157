#include "core/histogram.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>

#include <opencv2/imgproc.hpp>

namespace halidor {

cv::Mat getCenterWeightedMask(cv::Size size, double falloff, double) {
  const double s = (falloff + 1) * (falloff + 1);
  cv::Mat vertical = cv::getGaussianKernel(size.height, size.height / s, CV_32F);
  cv::Mat horizontal = cv::getGaussianKernel(size.width, size.width / s, CV_32F);
  cv::Mat mask = vertical * horizontal.t();
  cv::normalize(mask, mask, 0.01, 1.0, cv::NORM_MINMAX);
  return mask;
}

namespace {

const char* const kInvalidImageTypeText = "Histogram Error: invalid image type!!!";
const char* const kInvalidImageTypeException = "Invalid image type!";

// Bins of an 8-bit channel (one per level) and of a 16-bit or float channel.
constexpr int kByteBinCount = 256;
constexpr int kFineBinCount = 1024;

// Sums max(weight, 0) per bin of one channel; a NaN level goes to the last bin, levels
// outside the range to the nearest end bin. A NaN weight counts as 0.
template <typename T>
void _addWeighted(const cv::Mat& image, const cv::Mat& weights, int channel, float minValue, float binWidth,
                  cv::Mat& hist) {
  const int last = hist.rows - 1;
  const int channels = image.channels();
  for (int y = 0; y < image.rows; ++y) {
    const T* pixels = image.ptr<T>(y);
    const float* w = weights.ptr<float>(y);
    for (int x = 0; x < image.cols; ++x) {
      // Clamp in float before converting: a NaN or huge quotient never becomes an index.
      const float f = std::floor((float(pixels[x * channels + channel]) - minValue) / binWidth);
      const int bin = std::isnan(f) ? last : int(std::clamp(f, 0.0f, float(last)));
      hist.ptr<float>(bin)[0] += w[x] > 0.0f ? w[x] : 0.0f;
    }
  }
}

}  // namespace

Histogram::Histogram(const cv::Mat& image, const cv::Mat& weights, int channel) { add(image, weights, channel); }

void Histogram::add(const cv::Mat& image, const cv::Mat& weights, int channel) {
  // Every check comes before the first member is written: calcHist converts accumulated bins
  // in place before it looks at the mask, so a bad mask reaching it would leave garbage bins.
  const int depth = image.depth();
  if (depth != CV_8U && depth != CV_16U && depth != CV_32F) {
    puts(kInvalidImageTypeText);
    throw kInvalidImageTypeException;
  }
  CV_Assert(image.dims <= 2 && channel >= 0 && channel < image.channels());
  const bool weighted = !weights.empty() && weights.type() == CV_32F;
  if (!weights.empty()) {
    // Weights per pixel, or calcHist's selection mask: one channel either way, the image's size.
    CV_Assert(weights.dims <= 2 && weights.size() == image.size());
    if (!weighted) CV_Assert(weights.type() == CV_8UC1);
  }

  int bins = kFineBinCount;
  float minimum = minValue;
  float maximum = maxValue;
  if (depth == CV_8U) {
    bins = kByteBinCount;
    minimum = 0.0f;
    maximum = 256.0f;
  } else if (depth == CV_16U) {
    minimum = 0.0f;
    maximum = 65536.0f;
  } else {
    cv::Mat plane;
    cv::extractChannel(image, plane, channel);
    double lo = 0.0, hi = 0.0;
    if (!plane.empty()) cv::minMaxLoc(plane, &lo, &hi);  // NaN levels are skipped
    if (!(lo <= hi)) lo = hi = 0.0;                         // no number at all in the channel
    if (total == 0.0) {
      minimum = float(lo);
      maximum = std::nextafter(float(hi), std::numeric_limits<float>::infinity());
    } else {
      // Literal formats, so that the compiler checks their arguments. The wording ("exceeeds"
      // included) is kept on purpose: it is the engine's fixed text, which logs are read for.
      if (hi >= maxValue) {
        printf("WARNING: Adding mat to histogram with max value of %f, which exceeeds previously set maximum of %f. "
               "Values will be clipped.\n",
               hi, double(maxValue));
      }
      if (lo < minValue) {
        printf("WARNING: adding mat to histogram with min value of %f, which is lower than previously set minimum of "
               "%f. Values will be clipped.\n",
               lo, double(minValue));
      }
    }
  }
  float width = (maximum - minimum) / float(bins);
  if (!(width >= FLT_MIN)) width = FLT_MIN;

  cv::Mat counts = hist;
  if (weighted) {
    counts.create(bins, 1, CV_32F);
    counts.setTo(0.0f);
    if (depth == CV_8U) {
      _addWeighted<uchar>(image, weights, channel, minimum, width, counts);
    } else if (depth == CV_16U) {
      _addWeighted<ushort>(image, weights, channel, minimum, width, counts);
    } else {
      _addWeighted<float>(image, weights, channel, minimum, width, counts);
    }
  } else {
    // calcHist adds to the bins when they have the right size and starts from zeros otherwise.
    const int channels[] = {channel};
    const int histSize[] = {bins};
    const float range[] = {minimum, maximum};
    const float* ranges[] = {range};
    cv::calcHist(&image, 1, channels, weights, counts, 1, histSize, ranges, true, true);
  }

  hist = counts;
  is16Bit = depth == CV_16U;
  isFloat = depth == CV_32F;
  minValue = minimum;
  maxValue = maximum;
  binWidth = width;
  total = cv::sum(hist)[0];
}

// The bin's lower edge in single precision (fused), the half width added in double.
double Histogram::_binCentre(int bin) const {
  return double(std::fma(float(bin), binWidth, minValue)) + binWidth / 2.0;
}

double Histogram::whitePoint(double fraction) const {
  // The ratio (not acc >= fraction * total) keeps a zero total from ever matching.
  double acc = 0.0;
  for (int i = _binCount() - 1; i >= 0; --i) {
    acc += hist.at<float>(i);
    if (acc / total >= fraction) return _binCentre(i);
  }
  return _binCentre(0);
}

double Histogram::blackPoint(double fraction) const {
  const int n = _binCount();
  double acc = 0.0;
  for (int i = 0; i < n; ++i) {
    acc += hist.at<float>(i);
    if (acc / total >= fraction) return _binCentre(i);
  }
  return _binCentre(std::max(n - 1, 0));
}

double Histogram::median() const {
  const int n = _binCount();
  int bin = std::max(n - 1, 0);
  double acc = 0.0;
  for (int i = 0; i < n; ++i) {
    acc += hist.at<float>(i);
    if (acc / total >= 0.5) {
      bin = i;
      break;
    }
  }
  return minValue + bin * double(binWidth) + binWidth / 2.0;
}

float Histogram::average(float) const {
  if (total == 0.0) return 0.0f;
  double sum = 0.0;
  for (int i = 0; i < _binCount(); ++i) sum += _binCentre(i) * hist.at<float>(i);
  return float(sum / total);
}

float Histogram::log10Avg() const {
  if (total == 0.0) return -10.0f;
  float acc = 0.0f;
  for (int i = 0; i < _binCount(); ++i) {
    // Empty bins add nothing; skipping them keeps log10 of a centre at or below 0 out of the sum.
    const float count = hist.at<float>(i);
    if (count > 0.0f) acc = std::fma(float(std::log10(_binCentre(i))), count, acc);
  }
  return float(acc / total);
}

float Histogram::log2Avg() const {
  if (_binCount() == 0 || total == 0.0) return -32.0f;
  float acc = 0.0f;
  for (int i = 0; i < _binCount(); ++i) {
    const float count = hist.at<float>(i);
    if (count > 0.0f) acc = std::fma(float(std::log2(_binCentre(i))), count, acc);
  }
  return float(acc / total);
}

float Histogram::thresholdCountLow(double x) const {
  double sum = 0.0;
  for (int i = 0; i < _binCount() && _binCentre(i) <= x; ++i) sum += hist.at<float>(i);
  return float(sum);
}

float Histogram::thresholdCountHigh(double x) const {
  double sum = 0.0;
  for (int i = _binCount() - 1; i >= 0 && _binCentre(i) >= x; --i) sum += hist.at<float>(i);
  return float(sum);
}

std::vector<double> Histogram::getValleys() const {
  std::vector<double> valleys;
  const int n = _binCount();
  if (n == 0) return valleys;
  cv::Mat levels;
  cv::normalize(hist, levels, 0.0, 1.0, cv::NORM_MINMAX);
  cv::medianBlur(levels, levels, 5);

  std::vector<cv::Point> line, simplified;
  line.reserve(n);
  for (int i = 0; i < n; ++i) {
    float v = levels.at<float>(i);
    if (!(v >= 0.0f)) v = 0.0f;  // a NaN bin (from infinite weights) counts as height 0
    v = std::min(v, 1.0f);
    line.emplace_back(i, int(n * (1.0f - v)));
  }
  cv::approxPolyDP(line, simplified, 3, false);

  for (size_t k = 0; k + 1 < simplified.size(); ++k) {
    const int previous = k == 0 ? 0 : n - simplified[k - 1].y;
    const int height = n - simplified[k].y;
    const int next = n - simplified[k + 1].y;
    if (previous >= height && height < next) valleys.push_back(simplified[k].x);
  }
  return valleys;
}

std::vector<std::vector<double>> Histogram::getPeaks() const {
  std::vector<std::vector<double>> peaks;
  const int n = _binCount();
  if (n == 0 || !(total > 0.0)) return peaks;

  // Smooth along the bins and scale so that the smoothed bins read as fractions of the total.
  cv::Mat smooth;
  const cv::Mat along = cv::getGaussianKernel(9, 3, CV_32F);
  const cv::Mat across = cv::Mat::ones(1, 1, CV_32F);
  cv::sepFilter2D(hist, smooth, CV_32F, across, along, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
  double largest = 0.0;
  cv::minMaxLoc(smooth, nullptr, &largest);
  cv::normalize(smooth, smooth, 0.0, largest / total, cv::NORM_MINMAX);
  auto value = [&](int i) { return smooth.at<float>(i); };

  // Turning points at the foot of each rise (a zero previous bin reads as a flat step).
  struct TurningPoint {
    int bin;
    float value;
  };
  enum class Step { rising, falling, flat };
  std::vector<TurningPoint> points;
  float previousValue = 0.0f;
  Step previousStep = Step::flat;
  for (int i = 0; i < n; ++i) {
    const float v = value(i);
    const float ratio = previousValue == 0.0f ? 1.0f : v / previousValue;
    const Step step = ratio > 1.0f ? Step::rising : (ratio < 1.0f ? Step::falling : Step::flat);
    const bool startsRising = step == Step::rising && previousStep != Step::rising;
    const bool levelsOut = step == Step::flat && previousStep == Step::falling;
    if (startsRising || levelsOut) {
      points.push_back({i - 1, previousValue});
    }
    previousValue = v;
    previousStep = step;
  }

  // Drop turning points whose neighbours enclose an almost level stretch.
  for (size_t k = 1; k + 1 < points.size();) {
    float highest = 0.0f, lowest = 1.0f;
    for (int j = points[k - 1].bin; j <= points[k + 1].bin; ++j) {
      highest = std::max(highest, value(j));
      lowest = std::min(lowest, value(j));
    }
    if (highest - lowest <= 0.001f) {
      points.erase(points.begin() + k);
    } else {
      ++k;
    }
  }

  for (const TurningPoint& point : points) {
    const int g = point.bin;
    int left = g - 1;
    while (left > 0 && value(left) > point.value) --left;
    left = std::max(left, 0);
    int right = g + 1;
    while (right < n - 1 && value(right) > point.value) ++right;
    right = std::min(right, n - 1);
    if (isValidPeak(smooth, left, g)) peaks.push_back({double(left), double(g)});
    if (isValidPeak(smooth, g, right)) peaks.push_back({double(g), double(right)});
  }
  return peaks;
}

bool Histogram::isValidPeak(const cv::Mat& bins, int start, int end) const {
  CV_Assert(bins.empty() || bins.type() == CV_32F);
  if (double(end) - double(start) > 0.3 * bins.rows) return false;
  double sum = 0.0;
  for (int j = std::max(start, 0); j <= end && j < bins.rows; ++j) sum += bins.ptr<float>(j)[0];
  return sum >= 0.02;
}

Histogram Histogram::medianWeightedHistogram(double power) const {
  Histogram weighted = *this;
  weighted.hist = hist.clone();
  const float half = float(total / 2);
  if (half > 0.0f) {
    double acc = 0.0;
    for (int i = 0; i < _binCount(); ++i) {
      const float count = hist.at<float>(i);
      acc += count;
      // Rounding can carry acc a hair past the total: keep the base out of the negatives.
      const double base = std::max(0.0, 1.0 - std::abs(half - acc) / half);
      weighted.hist.at<float>(i) = float(count * std::pow(base, power));
    }
  }
  weighted.total = weighted.hist.empty() ? 0.0 : cv::sum(weighted.hist)[0];
  return weighted;
}

cv::Mat Histogram::histogramLUT(const cv::Mat& bins, std::vector<unsigned short> lut) const {
  CV_Assert(lut.size() >= size_t(bins.rows));
  cv::Mat out = cv::Mat::zeros(bins.size(), bins.type());
  for (int j = 0; j < bins.rows; ++j) {
    CV_Assert(lut[j] < bins.rows);
    cv::Mat target = out.row(lut[j]);
    target += bins.row(j);
  }
  return out;
}

}  // namespace halidor
