// Tools for looking at the spectral models while developing them: the spectrum a set of sensor
// curves sees as neutral, a collector and plot of curves, gamut pictures and three small band
// shapes. The paper density plot is `ColorPaper::characteristicCurveVisualization`
// (profiles/colornegativepaper.h).
//
// Every function is reentrant; images are new matrices owned by the caller.
#pragma once

#include <array>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "core/curve.h"

namespace halidor {

// Prints "Input: \n1, 1, 1\n", "Solver results test: \n" with the row A x, and
// "Sanity check: s0 s1 s2\n" (the sums of the results); each negative sample of x prints
// "Warning: calculated curve had some negative values, truncating.\n" on stderr and is set to 0.
/// Each curve divided by its sum, times the least-squares (minimum-norm) spectrum x with A x = (1, 1, 1).
std::array<Curve, 3> sensitivityCurveRGBOutputCurves(std::array<Curve, 3> sensitivities);

/// Curves to be drawn, each with its colour (two parallel lists).
struct CurveVisualization {
  /// The curves in the order added.
  std::vector<Curve> curves;
  /// One colour per curve, blue-green-red.
  std::vector<cv::Scalar> colors;

  /// Appends the curve and its colour.
  void addCurve(Curve curve, cv::Scalar color);
};

// A 44 x 44 matrix is read by columns; any other shape prints
// "Couldn't find curve in matrix!: <rows>, <cols>\n" and adds nothing. A null matrix adds nothing.
/// Adds every 44-sample column (44 rows) or else every 44-sample row (44 columns) of `matrix` as a curve.
void visualizeCurveMatrices(CurveVisualization& visualization, Eigen::MatrixXd* matrix, cv::Scalar color);

// White background; grey (200) lines at every 50 nm from 400 nm and at quarters of the value
// range. x: sample i at round(i (width - 1) / 43). y: the range from min(0, smallest sample) to
// the largest sample (one unit when that is empty), top row the largest. Segments touching a
// non-finite sample are left out; a curve without a colour is drawn black. Width and height
// below 2 throw std::invalid_argument.
/// Plot (CV_8UC3) of the collected curves against wavelength, one 8-connected polyline each.
cv::Mat curveVisualizationImage(const CurveVisualization& visualization, int width, int height);

/// xyPrimariesGamutMat (500 x 500, CV_32FC3) with the white given as XYZ; a null white throws std::invalid_argument.
cv::Mat gamutPicture(std::array<double[2], 3> primariesXY, const double* whitePointXYZ);
/// Hands a copy of `gamutPicture` to the image-viewer hook (`Util::show`, scale 1, flag true).
void showGamut(std::array<double[2], 3> primariesXY, double* whitePointXYZ);

/// Normal density in float, with 1 / sqrt(2 pi) taken as 0.3989423 (note the argument order).
float gaussianCurve(float x, float sigma, float mean);
/// 0.5 (sin(2 pi (x - 0.25)) + 1): 0 at x = 0 and 1, peak 1 at x = 0.5.
float bellCurve(float x);
/// Rounded peak: 1 - (d / h)^0.8 (float precision) within h = widthNm / 2 of the centre, FLT_MIN elsewhere.
Curve sensitivityCurve(int centreNm, int widthNm);

}  // namespace halidor
