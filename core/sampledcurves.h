// Smooth curves and evenly spaced tables resampled from lists of samples. These stand at
// global scope.
//
// Kept on purpose though nothing in the engine calls them yet: `sparseCurveFromSamples` and
// `lutFromSamples`. They are part of the library's interface, which callers to come rely on.
#pragma once

#include <utility>
#include <vector>

#include <opencv2/core.hpp>

/// Resamples a column of evenly spaced samples to `n` rows (n x 1 CV_32F) through a
/// single-precision cardinal cubic B-spline with its knots at k / rows and end derivatives
/// estimated; row i is the spline at i / (n - 1) (at 0 when n is 1), so the last rows lie up to
/// one spacing past the last knot. Needs at least five samples (std::logic_error otherwise);
/// a negative n throws std::domain_error.
cv::Mat cubicInterpolated1D(cv::Mat_<float> samples, int n);

/// Seven points of a column of samples placed at x0 + dx k: the first sample, the first points
/// reaching 3, 15, 50, 85 and 97 % of the rise from the first to the last sample ((0, 0) for a
/// share never reached), and the last sample. Needs at least five samples.
std::vector<cv::Point2d> sparseCurveFromSamples(cv::Mat_<float> samples, double x0, double dx);

/// Resamples (x, y) pairs in strictly increasing x to `n` rows (n x 1 CV_32F) through a cubic
/// Hermite spline with central-difference slopes inside and zero slopes at the ends; row j is
/// the spline at x0 + (xLast - x0) j / n. Fewer than two pairs or x not strictly increasing
/// throw std::domain_error; a negative n throws std::domain_error.
cv::Mat lutFromSamples(std::vector<std::pair<double, double>> samples, int n);
