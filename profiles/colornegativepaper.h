// Colour print papers: a spectral model of a three-layer paper (layer sensitivities, the dyes the
// layers form and each layer's D-log E curve) and the process-wide list of built-in papers.
//
// Units: exposures are linear and relative (1 is the largest exposure of the D-log E points,
// log10 exposure 0); densities are base 10; the lookup table's axes are log2 exposure.
//
// Threads: a paper is built and filled by one thread; afterwards every const member may be
// called from any number of threads (the characteristic curves are solved by `update`).
// `ColorPapers::getPapers` may be called from any thread.
//
// Kept on purpose though nothing in the engine calls it yet: `layerInputRGBToReflectanceXYZ`. It
// is part of the library's interface, which callers to come rely on.
#pragma once

#include <array>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "core/characteristiccurve.h"
#include "core/curve.h"
#include "core/lut3d.h"

namespace halidor {

/// Spectral model of a colour print paper and its table from layer exposures to print XYZ.
class ColorPaper {
 public:
  /// Linear spectral sensitivity of the red-, green- and blue-sensitive layers.
  std::array<Curve, 3> layerSensitivities;
  /// Spectral density at unit amount of the dye each layer forms: cyan, magenta, yellow.
  std::array<Curve, 3> dyeDensities;
  /// Spectral density of the unexposed paper (derived).
  Curve paperBaseDensity;
  /// Status A density (red, green, blue) of each layer against log10 exposure.
  std::array<CharacteristicCurve, 3> layerDensityCurves;
  /// Dye amount (cyan, magenta, yellow) of each layer against log10 exposure (derived).
  std::array<CharacteristicCurve, 3> layerDyeAmountCurves;
  /// Flare-compensating grey density against log10 exposure (derived).
  CharacteristicCurve grayscaleDensityCurve;
  /// Layer log2 exposures (red, green, blue layer) to the white-normalised, D65-adapted print XYZ.
  LUT3D lut{64, 3};
  /// Light the print is seen under: a 5000 K black body with peak 1.
  Curve viewingLight;
  /// Bradford adaptation from the paper white (scaled to Y = 1) to D65 (identity until `update`).
  double whiteAdaptation[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  /// 1 / Y of the paper white (1 until `update`).
  double whiteYInverse = 1.0;
  /// Y of the fully exposed paper (0 until `update`).
  double blackY = 0.0;
  /// XYZ of the fully exposed paper under the viewing light.
  double blackXYZ[3] = {0, 0, 0};
  /// XYZ of the unexposed paper under the viewing light.
  double whiteXYZ[3] = {0, 0, 0};

  /// Zero curves, empty characteristic curves, an empty 64^3 table, the 5000 K viewing light.
  ColorPaper();

  // Needs three layer density curves of at least two points each (dng_exception otherwise).
  // Prints "Slope is %f\n" (from the grey curve).
  /// Derives the dye-amount curves, paper base, white, black and grey curve from the given members.
  void update();
  /// Runs `update` and fills `lut` (prints "POPULATING LUT!"); does nothing once the table is filled.
  void populateLUT();

  /// Light reflected by the print for three linear layer exposures (<= 0 acts as the smallest), times `light`.
  Curve reflectanceCurveForLayerRGB(const double* layerExposure, Curve light) const;
  /// The value the table stores for three linear layer exposures: normalised, D65-adapted XYZ into xyz[0..2].
  void layerInputRGBToReflectanceXYZ(const double* layerExposure, double* xyz) const;

  /// 1600 x 1600 CV_8UC3 plot of the print's status A densities (markers) against log10 exposure -3 ... 0.
  cv::Mat characteristicCurveVisualization() const;
};

/// The process-wide list of built-in papers: Fujifilm Crystal Archive, Kodak Endura, Endura (second).
class ColorPapers {
 public:
  // Holds paperInitMutex while it tests for an empty list and builds it, so concurrent first
  // callers wait. The list never changes afterwards; references stay valid until exit.
  /// The three papers with filled tables, built on the first call.
  static const std::vector<ColorPaper>& getPapers();

 private:
  // Called only by getPapers, under paperInitMutex; takes _initPapersLock. On an exception the
  // list is left empty, so a later call builds it again.
  static void _initPapers();

  static std::vector<ColorPaper> _papers;
  static std::mutex _initPapersLock;
};

/// Guards the first build of `ColorPapers::getPapers` (taken before its own inner lock).
extern std::mutex paperInitMutex;

// Knots (-0.5 - b, a + 0.1), (-b, a), (0.5 - b, 0.97 a), (-1, slope), (0, 0) with
// slope = a / -log10(c / 100 + 10^-b); x is log10 of the relative input (0 is white).
// Throws std::invalid_argument unless b > 1.5 (the knots must increase) and the slope is finite.
/// Grey density against log10 exposure (maximum density a, paper D-max b, flare c %); prints "Slope is %f\n".
CharacteristicCurve flareCompensatingGrayscaleDensityCurve(double maxDensity, double paperDMax, double flarePercent);

}  // namespace halidor
