/*
 * Turns spectral curves, matrices, chromaticities and paper exposures into pictures and printed
 * numbers for inspection. Curves are first gathered in a CurveVisualization, singly or from the
 * rows or columns of a matrix, and then scaled together and drawn as one plot. The gamut functions
 * reduce an XYZ white to xy before drawing, and the viewer call builds on the picture call. The
 * paper plot sends neutral exposures through the paper's reflectance model and measures the
 * resulting densities. Nothing here keeps state between calls; the constants below fix only
 * messages, colours and the paper plot's geometry.
 */
#include "profiles/diagnostics.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>

#include <Eigen/SVD>
#include <opencv2/imgproc.hpp>

#include "core/color.h"
#include "core/debugview.h"
#include "profiles/colornegativepaper.h"
#include "profiles/spectral.h"


namespace halidor {

namespace {

const char* const kInputText = "Input: \n";
const char* const kSolverText = "Solver results test: \n";
const char* const kNegativeText = "Warning: calculated curve had some negative values, truncating.\n";
const char* const kSanityText = "Sanity check:";
const char* const kNoCurveFormat = "Couldn't find curve in matrix!: %ld, %ld\n";
const char* const kPlotSizeText = "curveVisualizationImage: width and height must be at least 2";
const char* const kNoWhiteText = "gamutPicture: no white point";

constexpr int kSamples = static_cast<int>(Curve::sampleCount);

// Paper density plot: 1600 pixels square, 3 log10 exposure units across, 532 pixels per density.
constexpr int kPaperPlotSize = 1600;
constexpr double kPaperPlotLogRange = 3.0;
// The 1600 rows thus span densities from 0 at the bottom edge to about 3.01 (1600 / 532) at the
// top.
constexpr double kPaperPlotPixelsPerDensity = 532.0;
// 266 pixels are half a density unit and nearly half a log10 exposure unit (1600 / 3 / 2 = 266.7),
// so one step serves both axes.
constexpr int kPaperPlotGridStep = 266;
constexpr int kPaperPlotGridLines = 6;  // 0, 266, ..., 1330
constexpr int kPaperPlotMarkerSize = 5;

const cv::Scalar kWhite(255, 255, 255);
const cv::Scalar kGrid(200, 200, 200);
const cv::Scalar kBlack(0, 0, 0);

}  // namespace

// ---- Equal-response spectrum -------------------------------------------------------------------

std::array<Curve, 3> sensitivityCurveRGBOutputCurves(std::array<Curve, 3> sensitivities) {
  std::array<Curve, 3> normalised;
  // Unit sums put the three layers on one scale, so a flat spectrum of 1 gives each non-zero curve
  // the response 1.
  for (int c = 0; c < 3; ++c) normalised[c] = sensitivities[c] / Curve(sensitivities[c].sum());  // a zero sum gives 0

  Eigen::MatrixXd A(3, kSamples);
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < kSamples; ++i) A(c, i) = normalised[c][i];
  const Eigen::Vector3d target(1.0, 1.0, 1.0);
  // Three equations for 44 unknowns have many solutions; the SVD picks the one of smallest norm
  // and still copes when curves are linearly dependent. `solve` needs both U and V.
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::VectorXd x = svd.solve(target);

  std::cout << kInputText << target[0] << ", " << target[1] << ", " << target[2] << "\n";
  std::cout << kSolverText << (A * x).transpose() << "\n";

  for (int i = 0; i < kSamples; ++i) {
    if (x[i] < 0.0) std::cerr << kNegativeText;
    // Clamping comes after A x is printed, so the solver line shows the unclamped fit. With
    // non-negative sensitivities, removing negative samples can only raise the sums printed by the
    // sanity check above 1.
    x[i] = std::max(x[i], 0.0);
  }
  Curve spectrum;
  for (int i = 0; i < kSamples; ++i) spectrum[i] = x[i];

  std::array<Curve, 3> result;
  std::cout << kSanityText;
  for (int c = 0; c < 3; ++c) {
    result[c] = normalised[c] * spectrum;
    std::cout << " " << result[c].sum();
  }
  std::cout << "\n";
  std::cout.flush();
  return result;
}

// ---- Curve collections -------------------------------------------------------------------------

void CurveVisualization::addCurve(Curve curve, cv::Scalar color) {
  // Index i pairs a curve with its colour, so both lists must grow together.
  curves.push_back(curve);
  colors.push_back(color);
}

void visualizeCurveMatrices(CurveVisualization& visualization, Eigen::MatrixXd* matrix, cv::Scalar color) {
  if (matrix == nullptr) return;
  const Eigen::MatrixXd& m = *matrix;
  if (m.rows() == kSamples) {
    for (Eigen::Index col = 0; col < m.cols(); ++col) {
      Curve curve;
      for (int i = 0; i < kSamples; ++i) curve[i] = m(i, col);
      visualization.addCurve(curve, color);
    }
  } else if (m.cols() == kSamples) {
    for (Eigen::Index row = 0; row < m.rows(); ++row) {
      Curve curve;
      for (int i = 0; i < kSamples; ++i) curve[i] = m(row, i);
      visualization.addCurve(curve, color);
    }
  } else {
    // Eigen's index type varies by platform, hence the casts to match %ld.
    printf(kNoCurveFormat, static_cast<long>(m.rows()), static_cast<long>(m.cols()));
  }
}

cv::Mat curveVisualizationImage(const CurveVisualization& visualization, int width, int height) {
  if (width < 2 || height < 2) throw std::invalid_argument(kPlotSizeText);
  // Starting lo at 0 keeps zero in range for positive curves; hi starts at minus infinity so that
  // all-negative curves keep their own maximum.
  double lo = 0.0, hi = -std::numeric_limits<double>::infinity();
  for (const Curve& curve : visualization.curves)
    for (double v : curve) {
      if (!std::isfinite(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  // Prevents a division by zero in `row`: no finite samples or all zeros give 0 to 1, and a
  // constant -2 gives -2 to -1.
  if (!(hi > lo)) hi = lo + 1.0;

  cv::Mat image(height, width, CV_8UC3, kWhite);
  // Dividing by 43 puts the last sample on the last column: at width 431, sample 10 lands on
  // column 100.
  const auto column = [width](double sample) { return int(std::lround(sample * (width - 1) / (kSamples - 1))); };
  const auto row = [&](double v) { return int(std::lround((hi - v) / (hi - lo) * (height - 1))); };
  for (int nm = 400; nm < Curve::wavelength(kSamples); nm += 50) {
    // The position stays fractional, so a line between two samples is not moved onto either.
    const int x = column(double(nm - Curve::startWavelength) / Curve::wavelengthInterval);
    cv::line(image, {x, 0}, {x, height - 1}, kGrid, 1, cv::LINE_8);
  }
  for (int q = 1; q < 4; ++q) {
    const int y = row(lo + (hi - lo) * q / 4.0);
    cv::line(image, {0, y}, {width - 1, y}, kGrid, 1, cv::LINE_8);
  }
  // Curves go over the grid in the order added, so later ones cover earlier ones.
  for (size_t c = 0; c < visualization.curves.size(); ++c) {
    const Curve& curve = visualization.curves[c];
    const cv::Scalar color = c < visualization.colors.size() ? visualization.colors[c] : kBlack;
    for (int i = 0; i + 1 < kSamples; ++i) {
      // A non-finite value has no pixel row. A finite sample between two such values therefore
      // leaves no mark.
      if (!std::isfinite(curve[i]) || !std::isfinite(curve[i + 1])) continue;
      cv::line(image, {column(i), row(curve[i])}, {column(i + 1), row(curve[i + 1])}, color, 1, cv::LINE_8);
    }
  }
  return image;
}

// ---- Gamut pictures ----------------------------------------------------------------------------

cv::Mat gamutPicture(std::array<double[2], 3> primariesXY, const double* whitePointXYZ) {
  if (whitePointXYZ == nullptr) throw std::invalid_argument(kNoWhiteText);
  double whiteXY[2];
  xyzToXy(whitePointXYZ, whiteXY);
  return xyPrimariesGamutMat(primariesXY, whiteXY);
}

void showGamut(std::array<double[2], 3> primariesXY, double* whitePointXYZ) {
  // A null white throws here, before the viewer is called.
  const cv::Mat picture = gamutPicture(primariesXY, whitePointXYZ);
  Util::show(picture.clone(), 1.0f, true);
}

// ---- Paper density plot ------------------------------------------------------------------------

cv::Mat ColorPaper::characteristicCurveVisualization() const {
  cv::Mat image(kPaperPlotSize, kPaperPlotSize, CV_8UC3, kWhite);
  for (int k = 0; k < kPaperPlotGridLines; ++k) {
    const int p = k * kPaperPlotGridStep;
    cv::line(image, {p, 0}, {p, kPaperPlotSize}, kGrid, 1, cv::LINE_8);
    cv::line(image, {0, p}, {kPaperPlotSize, p}, kGrid, 1, cv::LINE_8);
  }
  const cv::Scalar channelColors[3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};  // red, green, blue densities
  const Curve light = eCurve();
  // The step is accumulated as the plot has always drawn it: 301 exposures, the last just below 0.
  for (double a = -kPaperPlotLogRange; a < 0.0; a += 0.01) {
    // The loop runs in log10, but the reflectance call takes linear exposures; equal values in all
    // layers make a neutral series.
    const double e = std::pow(10.0, a);
    const double exposure[3] = {e, e, e};
    const std::array<double, 3> density = curveToStatusADensity(reflectanceCurveForLayerRGB(exposure, light));
    // Exposure -3 maps to column 0 and -1.5 to column 800.
    const int x = int(kPaperPlotSize + kPaperPlotSize * a / kPaperPlotLogRange);
    for (int c = 0; c < 3; ++c) {
      // Rows grow downwards, so density is subtracted from the bottom edge: a density of 2 lands
      // on row 536.
      const int y = int(kPaperPlotSize - kPaperPlotPixelsPerDensity * density[c]);
      cv::drawMarker(image, {x, y}, channelColors[c], cv::MARKER_DIAMOND, kPaperPlotMarkerSize, 1, cv::LINE_8);
    }
  }
  return image;
}

// ---- Band shapes -------------------------------------------------------------------------------

float gaussianCurve(float x, float sigma, float mean) {
  const float z = (x - mean) / sigma;
  // Sigma must be positive; with sigma 2 the peak is about 0.199.
  return 0.3989423f / sigma * std::exp(-0.5f * z * z);
}

float bellCurve(float x) {
  constexpr float twoPi = 6.2831853f;
  // The sine repeats, so inputs outside 0 to 1 give further peaks, such as 1 again at x = 1.5.
  return 0.5f * (std::sin(twoPi * (x - 0.25f)) + 1.0f);
}

Curve sensitivityCurve(int centreNm, int widthNm) {
  const int h = widthNm / 2;
  Curve curve;
  for (int i = 0; i < kSamples; ++i) {
    const float d = std::fabs(float(centreNm - Curve::wavelength(i)));
    // At half of h the value is about 0.43 (1 - 0.5^0.8). The strict test also keeps h = 0, from
    // widths 0 and 1, away from the division, leaving FLT_MIN throughout. Using FLT_MIN instead of
    // 0 keeps samples outside the band positive.
    curve[i] = d < h ? double(float(1.0 - std::pow(double(d) / h, 0.8))) : double(FLT_MIN);
  }
  return curve;
}

}  // namespace halidor
