#include "profiles/falloff.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <utility>

#include <Eigen/Dense>
#include <opencv2/imgproc.hpp>

#include "core/color.h"
#include "core/histogram.h"
#include "core/jsonutil.h"
#include "profiles/transform_mat.h"

namespace halidor::profiles {
namespace {

const char* const kApplyingPropertiesText = "Applying falloff properties in profile";
const char* const kRejectDarkCenterText = "WARNING: Rejecting falloff image for not having bright center.";
const char* const kRejectEmptyText = "WARNING: Rejecting empty falloff image.";
const char* const kRejectSampleTypeText =
    "WARNING: Rejecting falloff image with samples that are not 8-bit, 16-bit, half or float, or with more than 4 "
    "channels.";
const char* const kRejectAspectText = "WARNING: Rejecting falloff image with sides further apart than 32:1.";
const char* const kCorrectionSkippedText =
    "WARNING: Falloff correction needs 3 or 4 channels of 8-bit, 16-bit, half or float samples; image left as it is.";

// The map's shorter side in pixels.
constexpr int kMapShortSide = 32;
// Longest long side of the map, pixels (32:1). Each pixel outside the bright region walks a line
// of up to the long side, so the analysis grows with the square of the aspect ratio: 1024 takes
// some milliseconds, a 4000 x 2 field (a 64000-pixel map) took minutes.
constexpr int kMapLongSideLimit = 32 * kMapShortSide;
// Luminance relative to the white point above which a pixel belongs to the bright region.
constexpr double kBrightThreshold = 0.5;
// Share of the frame's pixels (0.1 %) above the white point that the map is scaled to.
constexpr double kWhitePointFraction = 0.001;
// The centre disc's mean must reach this share of the white point, else the field is refused.
constexpr double kCentreShareOfWhite = 0.8;
// The centre disc's radius is the map's width over this, pixels (1 for 32 columns, 2 for 48).
constexpr int kCentreDiscDivisor = 20;
// Apertures of the smoothing, map pixels: the median and Gaussian of the luminance, the
// Gaussian of the finished map.
constexpr int kMedianAperture = 5;
constexpr int kLuminanceBlurAperture = 5;
constexpr int kMapBlurAperture = 7;
// Numerator of the "threshould" diagnostic, a radius in half diagonals; nothing else reads it.
constexpr double kDiagnosticRadius = 0.875;
// Value of a set pixel in the 8-bit masks.
constexpr int kMaskSet = 255;
// Channel of Y in the XYZ copy: the luminance that the map measures.
constexpr int kLuminanceChannel = 1;
// The radial fit is a quadratic in the radius, so it needs three distinct radii.
constexpr int kFitOrder = 2;
constexpr int kFitDistinctRadii = kFitOrder + 1;

// (normalised radius, luminance), sorted by radius.
using RadialSamples = std::vector<std::pair<double, double>>;

double _halfDiagonal(const cv::Mat& m) { return std::sqrt(std::pow(m.cols * 0.5, 2) + std::pow(m.rows * 0.5, 2)); }

double _radius(int row, int col, cv::Point2d center, double halfDiagonal) {
  return std::sqrt(std::pow(row - center.y, 2) + std::pow(col - center.x, 2)) / halfDiagonal;
}

RadialSamples _radialSamples(const cv::Mat& luminance, const cv::Mat& mask, cv::Point2d center) {
  const double halfDiagonal = _halfDiagonal(luminance);
  RadialSamples samples;
  for (int i = 0; i < mask.rows; ++i) {
    const uchar* m = mask.ptr<uchar>(i);
    const float* v = luminance.ptr<float>(i);
    for (int j = 0; j < mask.cols; ++j) {
      if (m[j]) samples.emplace_back(_radius(i, j, center, halfDiagonal), v[j]);
    }
  }
  std::sort(samples.begin(), samples.end());
  return samples;
}

std::vector<double> _quadraticFit(const RadialSamples& samples) {
  std::vector<double> xv, yv;
  xv.reserve(samples.size());
  yv.reserve(samples.size());
  for (const auto& [x, y] : samples) {
    xv.push_back(x);
    yv.push_back(y);
  }
  return polyfit(xv, yv, kFitOrder);
}

// The quadratic through the samples, or nothing when they hold fewer than three distinct radii
// (too few to determine it) or the fit is not finite.
std::vector<double> _quadraticFitIfDetermined(const RadialSamples& samples) {
  int distinct = samples.empty() ? 0 : 1;
  for (size_t i = 1; i < samples.size() && distinct < kFitDistinctRadii; ++i) {
    if (samples[i].first != samples[i - 1].first) ++distinct;
  }
  if (distinct < kFitDistinctRadii) return {};
  std::vector<double> fit = _quadraticFit(samples);
  for (double a : fit) {
    if (!std::isfinite(a)) return {};
  }
  return fit;
}

// The flat field as three 16-bit channels, through transformMat's scales: one or two channels
// are taken as grey and a fourth is dropped; 8-bit samples become v * 257, float samples (half,
// float, double) 0..1 become 0..65535, clipped, with NaN as 0. Empty for any other sample type
// or channel count. Only the result is allocated: flat fields may be full-size frames.
cv::Mat _toRGB16(const cv::Mat& image) {
  const int depth = image.depth();
  const int channels = image.channels();
  if (depth == CV_16U && channels == 3) return image;
  if (channels > 4) return {};
  const int pick[3] = {0, channels >= 3 ? 1 : 0, channels >= 3 ? 2 : 0};
  const TransformMatFunction select = [&](int, int, std::vector<double>& in, std::vector<double>& out) {
    for (int k = 0; k < 3; ++k) out[k] = in[pick[k]];
    return true;
  };
  cv::Mat rgb16(image.size(), CV_16UC3);
  switch (depth) {
    case CV_8U: transformMat<unsigned char, unsigned short>(image, rgb16, select); break;
    case CV_16U: transformMat<unsigned short, unsigned short>(image, rgb16, select); break;
    case CV_16F: transformMat<Imath::half, unsigned short>(image, rgb16, select); break;
    case CV_32F: transformMat<float, unsigned short>(image, rgb16, select); break;
    case CV_64F: transformMat<double, unsigned short>(image, rgb16, select); break;
    default: return {};
  }
  return rgb16;
}

// Luminance that is finite everywhere and positive somewhere: a frame that saw light.
bool _hasLight(const cv::Mat& luminance) {
  if (!cv::checkRange(luminance)) return false;
  double lo = 0.0, hi = 0.0;
  cv::minMaxLoc(luminance, &lo, &hi);
  return hi > 0.0;
}

// The map as one CV_32F channel of `size` (bilinear), or empty when it is not a 2-D matrix.
cv::Mat _resizedMap(const cv::Mat& map, cv::Size size) {
  if (map.empty() || map.dims > 2) return {};
  cv::Mat plane = map;
  if (plane.channels() > 1) cv::extractChannel(map, plane, 0);
  cv::Mat f;
  plane.convertTo(f, CV_32F);
  cv::Mat resized;
  cv::resize(f, resized, size, 0.0, 0.0, cv::INTER_LINEAR);
  return resized;
}

}  // namespace

Falloff Falloff::fromImage(const Image& flatField) {
  Falloff profile;
  if (flatField.mat.empty() || flatField.mat.dims > 2) {
    puts(kRejectEmptyText);
    return profile;
  }
  const cv::Mat rgb16 = _toRGB16(flatField.mat);
  if (rgb16.empty()) {
    puts(kRejectSampleTypeText);
    return profile;
  }

  const double scale = double(kMapShortSide) / std::min(rgb16.rows, rgb16.cols);
  if (std::max(rgb16.rows, rgb16.cols) * scale > kMapLongSideLimit) {
    puts(kRejectAspectText);
    return profile;
  }
  cv::Mat small;
  cv::resize(rgb16, small, cv::Size(), scale, scale, cv::INTER_AREA);

  double nativeToXYZ[3][3];
  flatField.format.getColorSpaceData(ILLUMINANT_D50_XY).getNativeToXYZMatrix_BUGGY(nativeToXYZ, nullptr, nullptr);
  cv::Mat xyz(small.size(), CV_32FC3);
  transformMat<unsigned short, float>(small, xyz, [&](int, int, std::vector<double>& in, std::vector<double>& out) {
    multiplyMatrix9x3(nativeToXYZ, in.data(), out.data());
    return true;
  });

  cv::Mat centerDisc = cv::Mat::zeros(small.size(), CV_8U);
  cv::circle(centerDisc, cv::Point(small.cols / 2, small.rows / 2), small.cols / kCentreDiscDivisor,
             cv::Scalar(kMaskSet), cv::FILLED, cv::LINE_8);
  const Histogram frameHistogram(xyz, cv::Mat(), kLuminanceChannel);
  const Histogram centerHistogram(xyz, centerDisc, kLuminanceChannel);
  // Kept on purpose, like the "threshould" line below: diagnostic lines that logs are read for,
  // though this one always says 0.
  printf("Sanity check: %d\n", xyz.depth() == CV_8U ? 1 : 0);

  cv::Mat luminance;
  cv::extractChannel(xyz, luminance, kLuminanceChannel);
  const double white = frameHistogram.whitePoint(kWhitePointFraction);
  const double halfDiagonal = _halfDiagonal(luminance);
  const double centerBrightness = centerHistogram.average(0);
  std::cout << "Max brightness: " << white << ", center brightness: " << centerBrightness << std::endl;
  // A black or unreadable frame passes the centre test (its white point is the first bin's
  // centre) and would give a map of nothing but fallbacks: refused the same way.
  if (white * kCentreShareOfWhite > centerBrightness || !(white > 0.0) || !_hasLight(luminance)) {
    puts(kRejectDarkCenterText);
    return profile;
  }

  luminance = luminance / white;
  cv::medianBlur(luminance, luminance, kMedianAperture);
  // Sigma -1: derived from the aperture, as OpenCV does for a kernel of that size.
  cv::GaussianBlur(luminance, luminance, cv::Size(kLuminanceBlurAperture, kLuminanceBlurAperture), -1);
  std::cout << "threshould" << kDiagnosticRadius / halfDiagonal << "\n";

  cv::Mat bright;
  cv::threshold(luminance, bright, kBrightThreshold, kMaskSet, cv::THRESH_BINARY);
  bright.convertTo(bright, CV_8U);
  cv::dilate(bright, bright, cv::Mat());
  cv::erode(bright, bright, cv::Mat());
  cv::erode(bright, bright, cv::Mat());
  // A bright spot too small to survive the smoothing leaves nothing to measure.
  if (cv::countNonZero(bright) == 0) {
    puts(kRejectDarkCenterText);
    return profile;
  }

  // Outside the bright region the map is the quadratic fitted along the line from the centre
  // to the pixel. A line with fewer than three distinct bright radii takes the fit of the
  // whole bright region, and a region with fewer takes its mean.
  const cv::Point2d center(luminance.cols * 0.5, luminance.rows * 0.5);
  const RadialSamples regionSamples = _radialSamples(luminance, bright, center);
  std::vector<double> regionFit = _quadraticFitIfDetermined(regionSamples);
  if (regionFit.empty()) {
    double sum = 0.0;
    for (const auto& sample : regionSamples) sum += sample.second;
    regionFit = {sum / double(regionSamples.size()), 0.0, 0.0};
  }

  const cv::Point lineStart(int(std::rint(center.x)), int(std::rint(center.y)));
  cv::Mat map(luminance.size(), CV_32F);
  map.forEach<float>([&](float& value, const int* position) {
    const int row = position[0];
    const int col = position[1];
    if (bright.at<uchar>(row, col)) {
      value = luminance.at<float>(row, col);
      return;
    }
    // The pixels of a one-pixel, 8-connected line drawn from the centre (as cv::line draws
    // it), kept where the bright region is.
    RadialSamples lineSamples;
    cv::LineIterator it(bright, lineStart, cv::Point(col, row), 8, true);
    for (int i = 0; i < it.count; ++i, ++it) {
      const cv::Point p = it.pos();
      if (bright.at<uchar>(p)) {
        lineSamples.emplace_back(_radius(p.y, p.x, center, halfDiagonal), luminance.at<float>(p));
      }
    }
    std::sort(lineSamples.begin(), lineSamples.end());
    std::vector<double> fit = _quadraticFitIfDetermined(lineSamples);
    if (fit.empty()) fit = regionFit;
    const double rho = _radius(row, col, center, halfDiagonal);
    value = float(fit[0] + fit[1] * rho + fit[2] * rho * rho);
  });
  cv::GaussianBlur(map, map, cv::Size(kMapBlurAperture, kMapBlurAperture), -1);

  profile.brightnessMap = map;
  profile.enabled = true;
  return profile;
}

Image Falloff::applyCorrection(const Image& image) const {
  if (!enabled || isEmpty()) return image;
  const cv::Mat& source = image.mat;
  const int depth = source.depth();
  const int channels = source.channels();
  const bool supported = !source.empty() && source.dims <= 2 && (channels == 3 || channels == 4) &&
                         (depth == CV_8U || depth == CV_16U || depth == CV_32F || depth == CV_16F);
  const cv::Mat map = supported ? _resizedMap(brightnessMap, source.size()) : cv::Mat();
  if (map.empty()) {
    puts(kCorrectionSkippedText);
    return image;
  }

  Image result;
  result.format = image.format;
  result.mat.create(source.size(), source.type());
  const TransformMatFunction divide = [&](int row, int col, std::vector<double>& in, std::vector<double>& out) {
    const float m = map.at<float>(row, col);
    const double divisor = m > FLT_MIN ? m : FLT_MIN;  // a NaN counts as FLT_MIN too
    for (int k = 0; k < 3; ++k) out[k] = std::min(std::max(in[k] / divisor, 0.0), 1.0);
    if (channels == 4) out[3] = in[3];
    return true;
  };
  switch (depth) {
    case CV_8U: transformMat<unsigned char, unsigned char>(source, result.mat, divide); break;
    case CV_16U: transformMat<unsigned short, unsigned short>(source, result.mat, divide); break;
    case CV_32F: transformMat<float, float>(source, result.mat, divide); break;
    default: transformMat<Imath::half, Imath::half>(source, result.mat, divide); break;
  }
  return result;
}

std::string Falloff::className() const { return "profiles.Falloff"; }

bool Falloff::isEmpty() const { return brightnessMap.empty(); }

nlohmann::json Falloff::getProfileProperties() const {
  return nlohmann::json{{"brightnessMap", brightnessMap}, {"enabled", enabled}};
}

bool Falloff::applyProfileProperties(const nlohmann::json& properties) {
  // The JSON text comes from a file or from JavaScript: written as data, with invalid UTF-8
  // replaced so that printing never throws.
  std::cout << kApplyingPropertiesText << properties.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            << std::endl;
  if (!safeCopyJSONValue(properties, "brightnessMap", brightnessMap)) return false;
  return safeCopyJSONValue(properties, "enabled", enabled);
}

std::vector<double> polyfit(const std::vector<double>& xv, const std::vector<double>& yv, int order) {
  if (xv.size() != yv.size()) CV_Error(cv::Error::StsAssert, "xv.size() == yv.size()");
  if (order < 0 || xv.size() < size_t(order) + 1) CV_Error(cv::Error::StsAssert, "xv.size() >= order+1");
  const Eigen::Index n = Eigen::Index(xv.size());
  Eigen::MatrixXd a(n, order + 1);
  Eigen::VectorXd y(n);
  for (Eigen::Index j = 0; j < n; ++j) {
    double power = 1.0;
    for (int p = 0; p <= order; ++p) {
      a(j, p) = power;
      power *= xv[j];
    }
    y(j) = yv[j];
  }
  const Eigen::VectorXd c = a.householderQr().solve(y);
  return std::vector<double>(c.data(), c.data() + c.size());
}

std::vector<double> getFalloffCurveCoefficients(cv::Mat luminance, cv::Mat mask, cv::Point2d center) {
  CV_Assert(luminance.type() == CV_32F && mask.type() == CV_8U && luminance.size() == mask.size());
  if (center.x < 0 && center.y < 0) center = cv::Point2d(luminance.cols * 0.5, luminance.rows * 0.5);
  return _quadraticFit(_radialSamples(luminance, mask, center));
}

}  // namespace halidor::profiles
