// The black-and-white negative process: the scan's mean exposure printed through one of
// seven paper contrast grades on the GPU ("renderer.bw_neg.2023"). Each object holds a
// table of the seven paper curves, resampled so that every grade reaches the same density
// at the same exposure.
//
// Threads: the constructor uses no shared state; the table is only read after it.
// updateRenderer runs on the render thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "process/process.h"

namespace halidor {

/// A black-and-white negative printed on graded paper.
class BWNegativeProcess2023 : public Process {
 public:
  /// One column per grade (7), one row per log exposure; paper density in base-2 units (CV_32F).
  cv::Mat logExposureToDensityCurves;
  /// Base-2 log exposure of the first row.
  double logExposureToDensityMin = 0.0;
  /// Base-2 log exposure assigned to the last row.
  double logExposureToDensityMax = 0.0;
  /// Pivot of the highlight and shadow recovery: log2(0.1).
  double midLogExposure = 0.0;
  /// Paper white: 10^-0.01.
  double B = 0.0;

  /// Builds the table (printing "Exposure mid is ...") and declares the seven fields.
  BWNegativeProcess2023();

  /// "process.BWNegative.2023".
  std::string className() const override;
  /// A new process with this one's settings, sharing this one's table.
  std::shared_ptr<Process> clone() const override;
  /// True.
  bool isNegative() const override;
  /// {"contrast": 2, "brightness": 0} for every format ("brightness" is no field here).
  std::unordered_map<std::string, double> getSimpleAutoAdjustments(ImageFormat format) const override;
  /// ["exposure"] for every format.
  std::vector<std::string> getSophisticatedAutoAdjustmentFields(ImageFormat format) const override;
  /// Configures "renderer.bw_neg.2023": flare, log exposure, grade, recovery, the table and the input passes.
  void updateRenderer(ImageFormat format, std::shared_ptr<GLRenderer> renderer) override;
  /// 1.
  int currentImplementationVersion() const override;
  ~BWNegativeProcess2023() override;
};

}  // namespace halidor
