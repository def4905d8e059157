/*
 * Builds a medium's default support and dye densities from weighted bands, carries both through
 * JSON, and stretches a partial density list over the whole wavelength grid.
 */
#include "profiles/tricolordyemedium.h"

#include <stdexcept>

#include "core/jsonutil.h"
#include "profiles/spectral.h"

namespace halidor::profiles {

TriColorDyeMedium::TriColorDyeMedium() {
  const auto P = pseudoOrganicCurve;
  const Curve cyan = P(692, 70) + P(390, 30) * 0.35;
  const Curve magenta = P(545, 30) + P(350, 40) * 0.2;
  const Curve yellow = P(450, 38);
  // Uses magenta unscaled: the 0.8 below applies to the dye's own curve alone, yet editing the
  // shared curve moves both.
  baseDensity = Curve(0.1) + cyan * 0.12 + magenta * 0.5 + P(500, 15) * 0.2 + yellow * 0.4 + P(450, 40) * 0.3;
  channelMidDensities = {cyan, magenta * 0.8, yellow};
}

std::string TriColorDyeMedium::className() const { return "profiles.TriColorDyeMedium"; }

bool TriColorDyeMedium::isEmpty() const { return false; }

nlohmann::json TriColorDyeMedium::getProfileProperties() const {
  return nlohmann::json{{"baseDensity", baseDensity}, {"channelMidDensities", channelMidDensities}};
}

bool TriColorDyeMedium::applyProfileProperties(const nlohmann::json& properties) {
  safeCopyJSONValue(properties, "baseDensity", baseDensity);
  safeCopyJSONValue(properties, "channelMidDensities", channelMidDensities);
  return true;
}

Curve densityCurveFromIncompleteCurve(int startNm, std::vector<double> values) {
  if (values.empty()) throw std::invalid_argument("densityCurveFromIncompleteCurve needs at least one value");
  const int n = static_cast<int>(values.size());
  // Grid index of values[0]: 400 nm gives 4, so samples 0 to 3 repeat it. 340 nm gives -2, so
  // sample 0 takes values[2], or the last value when the list ends before that.
  const int b = (startNm - Curve::startWavelength) / Curve::wavelengthInterval;  // truncates toward zero
  Curve curve;
  for (int i = 0; i < static_cast<int>(Curve::sampleCount); ++i) {
    if (i < b) {
      curve[i] = values[0];
    } else if (i < b + n) {
      curve[i] = values[i - b];
    } else {
      curve[i] = values[n - 1];
    }
  }
  return curve;
}

}  // namespace halidor::profiles
