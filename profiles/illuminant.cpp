/*
 * Scales a light source's spectrum to a peak of 1 on construction and moves the curve to and from
 * JSON.
 */
#include "profiles/illuminant.h"

#include <stdexcept>
#include <utility>

#include "core/jsonutil.h"

namespace halidor::profiles {
namespace {
const char* const kInvalidDistributionText = "Invalid spectral distribution: empty or negative!";
}  // namespace

Illuminant::Illuminant(std::string id, std::string name, std::string shortName, std::string description,
                       const Curve& distribution)
    : BaseProfile(std::move(id), std::move(name), std::move(shortName), std::move(description)) {
  // max() skips NaN samples and is -DBL_MAX when every sample is NaN.
  const double peak = distribution.max();
  // Without a positive sample there is no usable peak, and dividing by zero or a negative number
  // would give infinities, NaN or flipped signs.
  if (!(peak > 0.0)) throw std::range_error(kInvalidDistributionText);
  // With a peak of 50, samples of 20 and 50 are stored as 0.4 and 1.
  for (size_t i = 0; i < Curve::sampleCount; ++i) spectralDistribution[i] = distribution[i] / peak;
}

std::string Illuminant::className() const { return "profiles.Illuminant"; }

bool Illuminant::isEmpty() const { return spectralDistribution.min() == 0.0 && spectralDistribution.max() == 0.0; }

nlohmann::json Illuminant::getProfileProperties() const {
  // The key must stay the same as the one applyProfileProperties reads, or saved curves no longer
  // load.
  return nlohmann::json{{"spectralDistribution", spectralDistribution}};
}

bool Illuminant::applyProfileProperties(const nlohmann::json& properties) {
  return safeCopyJSONValue(properties, "spectralDistribution", spectralDistribution);
}

}  // namespace halidor::profiles
