/*
 * Scales a sensor's channel curves by one common factor on construction and converts them to and
 * from JSON unscaled, so curves that were saved after scaling are not scaled again when they are
 * loaded.
 */
#include "profiles/sensor.h"

#include <cstdio>
#include <utility>

#include "core/jsonutil.h"

namespace halidor::profiles {
namespace {
const char* const kUnnormalisedText = "Warning: Sensor sensitivities have no positive channel sum; left unnormalised: ";

void _printUnnormalised(const std::string& id) {
  // The identifier is data: written as it is, never used as a format.
  fputs(kUnnormalisedText, stdout);
  fwrite(id.data(), 1, id.size(), stdout);
  fputc('\n', stdout);
}
}  // namespace

Sensor::Sensor(std::string id, std::string name, std::string shortName, std::string description,
               std::vector<Curve> sensitivities)
    : BaseProfile(std::move(id), std::move(name), std::move(shortName), std::move(description)),
      spectralSensitivities(std::move(sensitivities)) {
  if (spectralSensitivities.empty()) return;
  double largestSum = 0.0;  // NaN sums never win
  for (const Curve& curve : spectralSensitivities) {
    const double sum = curve.sum();
    if (sum > largestSum) largestSum = sum;
  }
  if (!(largestSum > 0.0)) {
    // The plain name id would be the constructor parameter, already moved from, so the member is
    // read through this.
    _printUnnormalised(this->id);
    return;
  }
  // One divisor for every channel keeps their ratios: sums of 2, 5 and 4 become 0.4, 1 and 0.8.
  for (Curve& curve : spectralSensitivities) {
    for (double& sample : curve) sample /= largestSum;
  }
}

std::string Sensor::className() const { return "profiles.Sensor"; }

bool Sensor::isEmpty() const { return spectralSensitivities.empty(); }

nlohmann::json Sensor::getProfileProperties() const {
  // Starting from an explicit array makes a sensor without curves write [] rather than null.
  nlohmann::json curves = nlohmann::json::array();
  for (const Curve& curve : spectralSensitivities) curves.push_back(curve);
  return nlohmann::json{{"spectralSensitivities", std::move(curves)}};
}

bool Sensor::applyProfileProperties(const nlohmann::json& properties) {
  return safeCopyJSONValue(properties, "spectralSensitivities", spectralSensitivities);
}

}  // namespace halidor::profiles
