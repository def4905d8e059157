/*
 * Simulates an enlarger print by splitting the work into a slow part, tabulated per set of
 * profiles, and a fast part recomputed on every updateRenderer. The slow part,
 * makeCombinedProfile, bakes the lamp, heat filter, negative and paper sensitivities into one
 * table. updateRenderer compares the ids of the current profiles with those of the last build,
 * rebuilds the table if one differs, and only then derives the uniforms, because the exposure
 * scale reads the table's range. Exposure, filter and output settings stay outside the table, so
 * changing them causes no rebuild. Copies take the table together with its keys, which must stay
 * in step.
 */
#include "process/process.ra4.h"

#include <cmath>
#include <cstdio>
#include <iterator>

#include "core/color.h"
#include "gpu/gl_renderer.h"
#include "gpu/programs.h"
#include "process/messages.h"
#include "profiles/profileregistry.h"
#include "profiles/spectral.h"
#include "profiles/spectralestimator.h"

namespace halidor {

using profiles::SystemProfileRegistry;
namespace names = programs::legacy;

namespace {

// Transmission of the enlarger's magenta and yellow filters, 360 to 790 nm.
constexpr double kMagentaFilterTransmission[Curve::sampleCount] = {
    0.92, 0.92, 0.92, 0.92, 0.92, 0.92, 0.92, 0.92, 0.92, 0.92, 0.92, 0.92, 0.92, 0.92, 0.5,
    0.03, 0.01, 0,    0,    0,    0,    0,    0,    0.02, 0.05, 0.5,  0.95, 0.7,  0.8,  0.94,
    0.92, 0.91, 0.9,  0.9,  0.9,  0.9,  0.9,  0.9,  0.9,  0.9,  0.9,  0.9,  0.9,  0.9};
constexpr double kYellowFilterTransmission[Curve::sampleCount] = {
    0,    0,    0,    0,    0,   0,   0,    0,    0,    0,    0,    0,    0,    0.01, 0.05,
    0.25, 0.6,  0.88, 0.92, 0.95, 0.95, 0.95, 0.94, 0.93, 0.8, 0.5, 0.1,  0.05, 0.02, 0.93,
    0.93, 0.93, 0.93, 0.93, 0.93, 0.93, 0.93, 0.93, 0.93, 0.93, 0.93, 0.93, 0.93, 0.93};
// Densities are taken of transmissions no lower than the smallest normal float (0 gives 37.93).
constexpr double kTransmissionFloor = 1.1754943508222875e-38;
// The lamp of the enlarger, kelvin.
constexpr double kLampTemperature = 3000.0;
// The heat filter falls from 630 nm (sample 27), the UV cut rises up to 430 nm (samples 0-7).
constexpr int kHeatFilterFirstSample = 27;
constexpr int kUVCutLastSample = 7;
constexpr int kLutSamples = 64;
// Codes of "inputLUT_inputColorSpace" and "workingColorSpaceToXYZLUT_inputColorSpace": log2.
constexpr int kLog2Encoding = 5;

// Gives the filter's spectral shape with a peak density of 1, so that a setting can scale it
// directly. Some sample must lie below full transmission, or the peak would be 0 and the division
// fail. With a peak of 37.93 from the zero samples, a transmission of 0.03 (density 1.52) becomes
// about 0.04.
Curve _normalisedFilterDensity(const double (&transmission)[Curve::sampleCount]) {
  const Curve density = densityCurve(Curve(std::vector<double>(std::begin(transmission), std::end(transmission))),
                                     kTransmissionFloor);
  return density * (1.0 / density.max());
}

}  // namespace

Eigen::VectorXd curveToVector(Curve curve) {
  Eigen::VectorXd v(Curve::sampleCount);
  for (size_t i = 0; i < Curve::sampleCount; ++i) v(i) = curve[i];
  return v;
}

RA4ColorPrintProcess::RA4ColorPrintProcess() {
  auto registry = SystemProfileRegistry::instance();
  sensor = registry->getSensor(SystemProfileRegistry::SENSOR_XYZ);
  illuminant = registry->getIlluminant(SystemProfileRegistry::PROFILE_ILLUMINANT_D50);
  // The values follow the member order of ProcessAdjustmentField: name, role, minimum, maximum,
  // default, step, unit. A filter unit of 50 makes the automatic fine search span 100 either side
  // of the value, while the exposure search spans two stops either side.
  fields = {
      {"exposure", exposure, -5, 5, 0, 0.1, 1.0},
      {"yellowFilter", yellowBlue, -100, 1600, 100, 5, 50},
      {"magentaFilter", magentaGreen, -100, 1600, 100, 5, 50},
      {"contrast", contrast, -1, 1, 0, 0.1, 1.0},
      {"brightness", brightness, -1, 1, 0, 0.1, 1.0},
  };
  combinedProfile.sampleCount = kLutSamples;
  combinedProfile.init();

  heatFilter = Curve(0.9);
  const Curve heatEdge = pseudoOrganicCurve(630, 50);
  // Multiplying keeps the 0.9 level as the ceiling of the falling edge; samples below 630 nm are
  // left at 0.9.
  for (size_t i = kHeatFilterFirstSample; i < Curve::sampleCount; ++i) heatFilter[i] *= heatEdge[i];
  uvCutFilter = Curve(1.0);
  const Curve uvEdge = pseudoOrganicCurve(430, 30);
  for (int i = 0; i <= kUVCutLastSample; ++i) uvCutFilter[i] = uvEdge[i];

  magentaFilterDensity = _normalisedFilterDensity(kMagentaFilterTransmission);
  yellowFilterDensity = _normalisedFilterDensity(kYellowFilterTransmission);
}

// A member added to the class must be copied here too, or clones keep the value their constructor
// gave it. The last-build keys travel with the table: without them a clone would still have index
// -1 and rebuild on its first render.
RA4ColorPrintProcess& RA4ColorPrintProcess::operator=(const RA4ColorPrintProcess& other) {
  // This also shares the change signal; clone replaces it afterwards, but a plain assignment
  // leaves both objects on one signal.
  Process::operator=(other);
  combinedProfile = other.combinedProfile;  // shares the cells; a rebuild replaces them, never writes them
  lastMedium = other.lastMedium;
  lastIlluminant = other.lastIlluminant;
  lastSensor = other.lastSensor;
  lastPaperIndex = other.lastPaperIndex;
  paper = other.paper;
  medium = other.medium;
  uvCutFilter = other.uvCutFilter;
  heatFilter = other.heatFilter;
  magentaFilterDensity = other.magentaFilterDensity;
  yellowFilterDensity = other.yellowFilterDensity;
  exposureNormalisation = other.exposureNormalisation;
  filterPackTransmission = other.filterPackTransmission;
  paperSensitivityMatrix = other.paperSensitivityMatrix;
  return *this;
}

std::string RA4ColorPrintProcess::className() const { return "process.RA4"; }

std::shared_ptr<Process> RA4ColorPrintProcess::clone() const { return _cloneAs(*this); }

// Reverses adjustField by role for exposure and the colour-balance roles: one step up from
// exposure 0 gives -0.1. Stepping by name is not reversed.
bool RA4ColorPrintProcess::isNegative() const { return true; }

std::unordered_map<std::string, double> RA4ColorPrintProcess::getSimpleAutoAdjustments(ImageFormat) const {
  return {{"contrast", 0.0}, {"brightness", 0.0}};
}

std::vector<std::string> RA4ColorPrintProcess::getSophisticatedAutoAdjustmentFields(ImageFormat) const {
  return {"exposure", "yellowFilter", "magentaFilter"};
}

// updateRenderer computes the same power itself, so a change to the exposure rule belongs in both
// places.
double RA4ColorPrintProcess::getLinearExposureMultiplier() { return std::pow(2.0, getAdjustmentValue("exposure")); }

// Needs a sensor with at least three curves, which updateRenderer ensures before calling. The
// last-build keys are left to the caller, so after a direct call they still describe the earlier
// build.
void RA4ColorPrintProcess::makeCombinedProfile() {
  if (!paper) paper = &ColorPapers::getPapers().at(0);
  const Curve light = colorTemperatureCurve(kLampTemperature) * heatFilter;
  const double a = paper->layerSensitivities[0].sum();

  // The lamp is scaled so that the paper's first layer sits in the middle of its straight part.
  const CharacteristicCurve curve = paper->layerDyeAmountCurves[0];
  const double s = curve.linearPortionStart().y;
  const double e = curve.linearPortionEnd().y;
  const double x = curve.getFirstX(s + e);
  exposureNormalisation = std::pow(10.0, 0.5 * x) / a;

  paperSensitivityMatrix = spectrumToRGBMatrix(paper->layerSensitivities);
  // The estimator depends on the same three profiles that updateRenderer compares. Its smallest
  // and largest log responses become the limits of the table's axes.
  const auto estimator = spectralEstimatorCache.get(illuminant, sensor, medium);
  const auto lo = estimator->minimumLogResponses();
  const auto hi = estimator->maximumLogResponses();

  // Filled into fresh storage and then assigned: copies of the old table (a clone's source,
  // or tables the renderer holds) keep their cells.
  LUT3D table(kLutSamples, 3);
  const Eigen::Matrix<double, 3, Eigen::Dynamic> sensitivities = paperSensitivityMatrix;
  Eigen::Matrix<double, Eigen::Dynamic, 1> scaledLight(Curve::sampleCount);
  for (size_t i = 0; i < Curve::sampleCount; ++i) scaledLight(i) = light[i] * exposureNormalisation;
  const LUT3D& spectra = estimator->lut;
  // Each cell turns a log2 camera colour into a 44-sample spectrum, multiplies it by the scaled
  // lamp and sums it against each layer's sensitivity. The filter pack is left out and applied
  // later as one factor per layer, which spares a rebuild when a filter setting moves.
  table.populate<3>(
      [&](const double* in, cv::Vec3f& out) {
        double spectrum[Curve::sampleCount];
        spectra.getValue(in, spectrum);
        const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 1>> s(spectrum, Curve::sampleCount);
        const Eigen::Vector3d exposures = sensitivities * s.cwiseProduct(scaledLight);
        out = cv::Vec3f(float(exposures(0)), float(exposures(1)), float(exposures(2)));
      },
      lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);
  combinedProfile = table;
}

void RA4ColorPrintProcess::updateRenderer(ImageFormat format, std::shared_ptr<GLRenderer> renderer) {
  paper = &ColorPapers::getPapers().at(0);

  // A stored sensor of fewer than three curves cannot feed the estimator: the standard camera
  // takes its place, and the owner hears of it.
  if (sensor.spectralSensitivities.size() < 3) {
    printf(processmsg::kSensorTooFewCurves, sensor.id.c_str(), sensor.spectralSensitivities.size());
    // Replacing the sensor before the comparison below makes the table follow the substitute,
    // whose id also selects the XYZ input matrix further down.
    sensor = SystemProfileRegistry::instance()->getSensor(SystemProfileRegistry::SENSOR_XYZ);
    (*changed)();
  }

  // Profiles are compared by id alone, so changed curves under an unchanged id do not trigger a
  // rebuild.
  const bool current = combinedProfile.populated != 0 && medium.id == lastMedium.id && lastPaperIndex == 0 &&
                       illuminant.id == lastIlluminant.id && sensor.id == lastSensor.id;
  if (!current) makeCombinedProfile();

  updateRendererBegin(format, renderer, names::name);
  // The keys are recorded after the build, so a build that throws leaves the old ones and the next
  // call tries again.
  lastPaperIndex = 0;
  lastMedium = medium;
  lastIlluminant = illuminant;
  lastSensor = sensor;

  const double m = getAdjustmentValue("magentaFilter");
  const double y = getAdjustmentValue("yellowFilter");
  // Densities of stacked filters add. A setting of 100 gives a peak density of 1, which is a
  // transmission of 0.1; a negative setting subtracts density.
  filterPackTransmission = uvCutFilter * reflectanceCurve(magentaFilterDensity * (m / 100.0) + yellowFilterDensity * (y / 100.0));

  // The scale acts on linear colour ahead of a log2 table, so it shifts the lookup by exposure
  // minus maximums[1]; one stop more moves it by 1.
  const double k = std::pow(2.0, getAdjustmentValue("exposure")) / std::pow(2.0, combinedProfile.maximums[1]);
  double matrix[3][3] = {{k, 0, 0}, {0, k, 0}, {0, 0, k}};
  // Only the standard camera takes XYZ, so only then is the input's native matrix folded in; other
  // sensors get the plain scale.
  if (sensor.id == SystemProfileRegistry::SENSOR_XYZ) {
    double native[3][3];
    format.getColorSpaceData(ILLUMINANT_D50_XY).getNativeToXYZMatrix_BUGGY(native, nullptr, nullptr);
    // An input without a usable colour matrix would make the whole image NaN.
    if (!cv::checkRange(cv::Mat(3, 3, CV_64F, native))) {
      printf("%s", processmsg::kSingularInputMatrix);
      ImageFormat::SRGBFormat(rgb).colorSpaceRecords.front().getNativeToXYZMatrix_BUGGY(native, nullptr, nullptr);
    }
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) matrix[r][c] = k * native[r][c];
  }
  renderer->set(names::inputColorSpaceToWorkingColorSpaceMatrix, matrix);

  double r[3];
  for (int i = 0; i < 3; ++i) {
    const Curve& sensitivity = paper->layerSensitivities[i];
    // The average transmission of the pack as this layer sees it, weighted by the layer's
    // sensitivity.
    r[i] = (filterPackTransmission * sensitivity).sum() / sensitivity.sum();
  }
  // Dividing by the sum keeps only the ratio between layers: 0.8, 0.4, 0.4 becomes 0.5, 0.25,
  // 0.25, and so does 0.4, 0.2, 0.2. An even loss of light in the pack therefore cancels out.
  const double t = r[0] + r[1] + r[2];
  const double balance[3][3] = {{r[0] / t, 0, 0}, {0, r[1] / t, 0}, {0, 0, r[2] / t}};
  renderer->set(names::colorBalanceMultiplierMatrix, balance);

  renderer->set(names::inputLUT, combinedProfile);
  renderer->set(names::inputLUT_inputColorSpace, kLog2Encoding);
  renderer->set(names::workingColorSpaceToXYZLUT, paper->lut);
  renderer->set(names::workingColorSpaceToXYZLUT_inputColorSpace, kLog2Encoding);
  renderer->set(names::outputBrightness, getAdjustmentValue("brightness"));
  // Maps -1 to 1 onto 0 to 1, with the neutral 0 at 0.5; values beyond the offered range are
  // passed on unclamped.
  renderer->set(names::outputContrast, (getAdjustmentValue("contrast") + 1.0) * 0.5);
}

}  // namespace halidor
