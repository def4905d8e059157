// Generators and measurements of spectra on the 44-sample Curve grid (sample i at 360 + 10 i nm):
// the colour-matching curves, black bodies, the D50/D65 daylights, the status A and status M
// densitometer responses, density conversions, band shapes, XYZ and density measurements, the
// projection matrices between spectra and three channels, and the diagnostic gamut pictures.
//
// Every function is reentrant and may run on any thread. Curves are passed and returned by
// value. Densities are base 10.
//
// Kept on purpose though nothing in the engine calls them yet: `frequencyCurve`,
// `relativeBlackBodyEmittance`, `opacityCurve`, `logCurve`, `ACurve`, `gaussianDistribution`,
// `spike`, `block`, the six status-response functions and `rgbToSpectrumMatrix`. They are part of
// the library's interface, which callers to come rely on.
#pragma once

#include <array>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "core/curve.h"

namespace halidor {

/// 3 x 44: row c is curve c.
using SpectrumToRGBMatrix = Eigen::Matrix<double, 3, static_cast<int>(Curve::sampleCount)>;
/// 44 x 3: column c is curve c.
using RGBToSpectrumMatrix = Eigen::Matrix<double, static_cast<int>(Curve::sampleCount), 3>;

// ---- Reference curves ------------------------------------------------------------------------

/// Sample i = f(360 + 10 i).
Curve frequencyCurve(double (*f)(double));
// Built once from the 5 nm CIE 1931 2-degree observer and then shared (read-only).
/// x-bar, y-bar, z-bar on the grid, each scaled to sum 1; 0 at 360, 370 and 790 nm.
std::array<Curve, 3> cieColorMatchCurves();
/// Planck spectral exitance c1 l^-5 / (exp(c2 / (l T)) - 1), l in metres, W m^-3.
double relativeBlackBodyEmittance(double wavelengthNm, double kelvin);
/// Black-body spectrum at `kelvin`, divided by its largest sample (peak exactly 1).
Curve colorTemperatureCurve(double kelvin);
/// CIE illuminant A as a 2856 K black body, peak 1.
Curve ACurve();
/// Equal-energy illuminant E: 44 ones.
Curve eCurve();
/// CIE D50 relative power, 1.0 at 560 nm, 0 at 790 nm.
Curve d50Curve();
/// CIE D65 relative power, 1.0 at 560 nm, 0 at 790 nm.
Curve d65Curve();

// ---- Density conversions ---------------------------------------------------------------------

/// 10^-d per sample: density to transmittance or reflectance.
Curve reflectanceCurve(Curve density);
/// 10^v per sample.
Curve linearCurve(Curve v);
/// 10^d per sample: density to opacity.
Curve opacityCurve(Curve density);
/// log10(v) per sample.
Curve logCurve(Curve v);
/// -log10(max(floor, t)) per sample: transmittance to density.
Curve densityCurve(Curve transmittance, double floor);

// ---- Band shapes -----------------------------------------------------------------------------

/// Normal density 1 / (sigma sqrt(2 pi)) exp(-(x - mean)^2 / (2 sigma^2)).
double gaussianDistribution(double x, double mean, double sigma);
/// Gaussian band centred at `centreNm`, sigma `widthNm`, scaled so that its largest sample is 1.
Curve pseudoOrganicCurve(int centreNm, int widthNm);
/// Triangle 1 - min(|l - centre| / width, 1).
Curve spike(int centreNm, int widthNm);
/// 1 where |l - centre| <= halfWidth, else 0.
Curve block(int centreNm, int halfWidthNm);

// ---- Densitometer responses (linear, peak 10^5) ----------------------------------------------

/// Status M red response.
Curve _statusMRed();
/// Status M green response.
Curve _statusMGreen();
/// Status M blue response.
Curve _statusMBlue();
/// Status A red response.
Curve _statusARed();
/// Status A green response.
Curve _statusAGreen();
/// Status A blue response.
Curve _statusABlue();
/// The status M responses, red, green, blue.
std::array<Curve, 3> statusMIlluminants();
/// The status A responses, red, green, blue.
std::array<Curve, 3> statusAIlluminants();

// ---- Measurements ----------------------------------------------------------------------------

/// -log10(sum(sample response) / sum(illuminant response)).
double measureDensity(const Curve& sample, const Curve& illuminant, const Curve& response);
/// Status A densities (red, green, blue) of a transmittance under a 2856 K light.
std::array<double, 3> curveToStatusADensity(Curve transmittance);
/// X, Y, Z = sums of the spectrum times the normalised colour-matching curves into xyz[0..2];
/// no illuminant is applied (all ones gives (1, 1, 1)).
void curveToXYZ(Curve spectrum, double* xyz);
/// X, Y, Z as above.
std::array<double, 3> curveToXYZ(Curve spectrum);

// ---- Matrices --------------------------------------------------------------------------------

/// M(c, i) = curve c at sample i; M times a spectrum gives the three channel sums.
SpectrumToRGBMatrix spectrumToRGBMatrix(std::array<Curve, 3> curves);
/// M(i, c) = curve c at sample i.
RGBToSpectrumMatrix rgbToSpectrumMatrix(std::array<Curve, 3> curves);

// ---- Gamut pictures (CV_32FC3, blue-green-red, sRGB-encoded) ---------------------------------

// A width or height of 1 (or less) puts that axis' only column or row at chromaticity 0 rather
// than dividing by zero; sizes below 1 give an empty image.
/// The xy plane (x to the right, y upward, Y = 1, D65 white) with the spectral locus in black.
cv::Mat xyzGamutMat(int width, int height);
/// xyzGamutMat(500, 500) with the triangle of three xy primaries and a white cross at whiteXY.
cv::Mat xyPrimariesGamutMat(std::array<double[2], 3> primariesXY, const double* whiteXY);
/// The gamut of an RGB-to-XYZ matrix: its primaries and the white of RGB (1, 1, 1).
cv::Mat rgbGamutMat(const double matrix[3][3]);

}  // namespace halidor
