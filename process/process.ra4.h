// The RA-4 colour print process: a colour negative printed with a colour enlarger. On the CPU
// one 3-D table (the combined profile) takes the negative's log2 camera colour, estimates its
// spectrum, shines a 3000 K lamp through a heat filter and it, and projects the result onto
// the paper's three layer sensitivities; on the GPU "renderer.legacy" scales the layer
// exposures by the filter pack and reads the print's XYZ from the paper's own table.
//
// Threads: an object is used by one thread at a time (updateRenderer on the render thread).
// The combined profile is rebuilt into fresh storage, so a clone that shares the cells of its
// source never writes them.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "core/curve.h"
#include "core/lut3d.h"
#include "process/process.h"
#include "profiles/colornegativepaper.h"
#include "profiles/tricolordyemedium.h"

namespace halidor {

/// The 44 samples of `curve` as a column vector.
Eigen::VectorXd curveToVector(Curve curve);

/// The colour print process, "process.RA4".
class RA4ColorPrintProcess : public Process {
 public:
  /// Log2 camera colour of the negative to the three paper layer exposures (64^3 cells, 3 channels).
  LUT3D combinedProfile{64, 3};
  /// The medium the combined profile was last built for.
  profiles::TriColorDyeMedium lastMedium;
  /// The illuminant it was last built for.
  profiles::Illuminant lastIlluminant;
  /// The sensor it was last built for.
  profiles::Sensor lastSensor;
  /// Index of the paper it was last built for; -1 before the first build.
  int lastPaperIndex = -1;
  /// The paper in use: the first built-in paper, refreshed by every updateRenderer; null before.
  const ColorPaper* paper = nullptr;
  /// The dyes of the negative: the built-in medium (not stored in the properties).
  profiles::TriColorDyeMedium medium;
  /// 1 from 440 nm; a Gaussian edge below.
  Curve uvCutFilter;
  /// 0.9 up to 620 nm, falling above.
  Curve heatFilter;
  /// Density of the magenta filter, peak 1.
  Curve magentaFilterDensity;
  /// Density of the yellow filter, peak 1.
  Curve yellowFilterDensity;
  /// Scale of the lamp light in the combined profile; 1 until the first build.
  double exposureNormalisation = 1.0;
  /// uvCutFilter times the filter pack's transmission at the current filter values (set by updateRenderer).
  Curve filterPackTransmission;
  /// The paper's three layer sensitivities as rows (3 x 44); empty until the first build.
  Eigen::MatrixXd paperSensitivityMatrix;

  /// Sensor "Standard Camera", illuminant "Incandescent D50", the filter curves; no table yet.
  RA4ColorPrintProcess();
  /// Copies the settings, the built table (its cells shared) and its keys.
  RA4ColorPrintProcess& operator=(const RA4ColorPrintProcess& other);
  ~RA4ColorPrintProcess() override = default;

  /// "process.RA4".
  std::string className() const override;
  /// A copy carrying the built table and a change signal of its own; it does not rebuild.
  std::shared_ptr<Process> clone() const override;
  /// True.
  bool isNegative() const override;
  /// {"contrast": 0, "brightness": 0}.
  std::unordered_map<std::string, double> getSimpleAutoAdjustments(ImageFormat format) const override;
  /// "exposure", "yellowFilter", "magentaFilter".
  std::vector<std::string> getSophisticatedAutoAdjustmentFields(ImageFormat format) const override;
  /// Selects "renderer.legacy", rebuilds the combined profile when a profile changed and sets the uniforms.
  void updateRenderer(ImageFormat format, std::shared_ptr<GLRenderer> renderer) override;

  // Builds the spectral estimator on first use of these profiles (seconds).
  /// Rebuilds combinedProfile, exposureNormalisation and paperSensitivityMatrix for the current paper and profiles.
  void makeCombinedProfile();
  /// 2 to the power of the current "exposure".
  double getLinearExposureMultiplier();
};

}  // namespace halidor
