// The variable-contrast black-and-white print process: an enlargement of a scanned
// black-and-white negative on paper with a soft and a hard emulsion, whose proportion the
// contrast setting chooses. The whole paper model is one process-wide 3-D table from the
// base-2 logarithms of the scaled input channels to the print's XYZ, rendered through
// "renderer.legacy".
//
// Threads: constructors may run on any thread; the table is filled once under `lutMutex`
// (in parallel on OpenCV's pool) and only read afterwards. updateRenderer runs on the
// render thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/lut3d.h"
#include "process/process.h"

namespace halidor {

/// A black-and-white negative printed on variable-contrast paper.
class VariableContrastBWPrintProcess : public Process {
 public:
  // Made at load and never destroyed, so a render thread still running at exit can copy it.
  /// The print model: 64 samples per axis over log2 of the scaled inputs, XYZ out; filled by the first construction.
  static LUT3D& lut;
  /// Linear input that the exposure scaling maps an 18 % grey to: 10^-1.55.
  static double midInput;
  /// Smallest linear exposure of the table's range (from the soft curve); 0 until filled.
  static double minInput;
  /// Largest linear exposure of the table's range; 0 until filled.
  static double maxInput;
  /// Guards the one-time filling of lut and the three numbers.
  static std::mutex& lutMutex;

  /// Declares exposure, contrast and brightness and fills the table when it never was.
  VariableContrastBWPrintProcess();
  /// Fills lut, midInput, minInput and maxInput; called with lutMutex held.
  static void populateLUT();
  /// Share (0 to 1 inside the table) of the hard emulsion for log2 green `log2Green` and log2 blue `log2Blue` exposures.
  static double hardShare(double log2Green, double log2Blue);

  /// "process.VariableContrastBW".
  std::string className() const override;
  /// A new print process with this one's settings and a signal of its own.
  std::shared_ptr<Process> clone() const override;
  /// True.
  bool isNegative() const override;
  /// {"contrast": 3, "brightness": 0} for every format.
  std::unordered_map<std::string, double> getSimpleAutoAdjustments(ImageFormat format) const override;
  /// ["exposure"] for every format.
  std::vector<std::string> getSophisticatedAutoAdjustmentFields(ImageFormat format) const override;
  /// Configures "renderer.legacy" with the table and the exposure and contrast scaling; leaves the input passes alone.
  void updateRenderer(ImageFormat format, std::shared_ptr<GLRenderer> renderer) override;
  ~VariableContrastBWPrintProcess() override;

  /// 2 to the power of the current exposure.
  double getLinearExposureMultiplier() const;
};

}  // namespace halidor
