/*
 * Models a print on two-emulsion paper as a table shared by all instances. The first constructor
 * fills it under the mutex by mixing the soft and hard density curves; later constructors find it
 * filled. updateRenderer then expresses exposure and contrast as channel scales ahead of the
 * table, so a changed setting needs no refill. It reads the shared values without the lock,
 * relying on construction having come first.
 */
#include "process/process.bw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/characteristiccurve.h"
#include "gpu/gl_renderer.h"
#include "gpu/programs.h"
#include "process/messages.h"

namespace halidor {

namespace legacy = programs::legacy;

// Never destroyed: a render thread that outlives static destruction may still copy it.
LUT3D& VariableContrastBWPrintProcess::lut = *new LUT3D();
double VariableContrastBWPrintProcess::midInput = 0.0;
double VariableContrastBWPrintProcess::minInput = 0.0;
double VariableContrastBWPrintProcess::maxInput = 0.0;
std::mutex& VariableContrastBWPrintProcess::lutMutex = *new std::mutex;

namespace {

// The two emulsions: print density against base-10 log exposure.
const std::vector<cv::Point2d> kSoftCurve = {{-3.0, 0.05},  {-2.5, 0.051}, {-2.4, 0.054}, {-2.35, 0.06},
                                             {-0.48, 2.13}, {-0.43, 2.14}, {-0.05, 2.15}, {0.0, 2.15}};
// The steep part climbs 1.88 in density over 0.68 of log exposure, a slope of about 2.8; the soft
// curve climbs 2.07 over 1.87, about 1.1. Mixing the two sets the print contrast.
const std::vector<cv::Point2d> kHardCurve = {{-3.0, 0.045}, {-2.5, 0.048}, {-2.0, 0.045}, {-1.83, 0.12},
                                             {-1.15, 2.0},  {-0.9, 2.14},  {-0.5, 2.145}, {0.0, 2.15}};

}  // namespace

VariableContrastBWPrintProcess::VariableContrastBWPrintProcess() {
  fields = {
      {"exposure", exposure, -5.0, 5.0, 0.0, 0.1, 1.0},
      {"contrast", contrast, 1.0, 5.0, 3.0, 0.1, 1.0},
      {"brightness", brightness, -1.0, 1.0, 0.0, 0.1, 1.0},
  };
  // The lock covers both the test and the fill, so a second thread waits for a complete table
  // instead of filling it again or using it half done.
  std::lock_guard<std::mutex> lock(lutMutex);
  if (lut.populated == 0) populateLUT();
}

VariableContrastBWPrintProcess::~VariableContrastBWPrintProcess() = default;

double VariableContrastBWPrintProcess::hardShare(double log2Green, double log2Blue) {
  const double e1 = std::exp2(log2Green), e2 = std::exp2(log2Blue);
  // Avoids the logarithm of zero when the blue exposure underflows; the soft emulsion then counts
  // alone.
  if (e2 == 0.0) return 0.0;
  const double g = std::log2(maxInput / minInput);
  // Equal exposures give 0.5, blue higher by g gives 1 and lower by g gives 0. Nothing is clamped:
  // inside the table the two differ by at most g. minInput and maxInput must already be set.
  return (std::log2(e2) - std::log2(e1) + g) / (2.0 * g);
}

void VariableContrastBWPrintProcess::populateLUT() {
  fputs(processmsg::kBWPopulating, stdout);
  lut.sampleCount = 64;
  // Solved here: the cell function reads them on many threads at once.
  const CharacteristicCurve soft(kSoftCurve), hard(kHardCurve);
  soft.precalculate();
  hard.precalculate();

  midInput = 0.028183829312644536;  // 10^-1.55
  // The reflectance at the paper's full density: 10^-2.15, about 0.007, against about 0.90 for the
  // bare paper in the next line.
  const double maxReflectance = std::pow(10.0, -hard.endY());
  const double whiteReflectance = std::pow(10.0, -hard.startY());
  // The range ends 1 % inside the soft curve's end densities, leaving out its flat ends, where a
  // density hardly determines an exposure. Both limits must be set before the fill, since
  // hardShare reads them.
  minInput = std::pow(10.0, soft.getFirstX(soft.startY() * 1.01));
  maxInput = std::pow(10.0, soft.getFirstX(soft.endY() * 0.99));
  const double blackLightness = std::cbrt(maxReflectance);
  const double scale = 1.0 / (std::cbrt(whiteReflectance) - blackLightness);

  // Inputs are log2 of the scaled red (unused), green and blue exposures: green sets the
  // density, the blue-to-green ratio the share of the hard emulsion.
  const double lo = std::log2(minInput), hi = std::log2(maxInput);
  lut.populate<3>(
      [&](const double* p, cv::Vec3f& out) {
        const double e1 = std::exp2(p[1]);
        const double share = hardShare(p[1], p[2]);
        // Zero exposure has no logarithm, so it takes the curves' first point, -3.
        const double logE = e1 > 0.0 ? std::log10(e1) : -3.0;
        const double density = share * hard.getY(logE) + (1.0 - share) * soft.getY(logE);
        const double lightness = std::cbrt(std::pow(10.0, -density));
        // Stretches the cube-root lightness so that full density gives 0 and bare paper 1, then
        // cubes it back to a linear value. The clamp below catches results just outside that
        // range.
        const double v = std::pow((lightness - blackLightness) * scale, 3.0);
        const float m = float(std::clamp(v, 0.0, 1.0));
        // X and Z are fixed multiples of Y, so the print has one neutral hue at every density.
        out = cv::Vec3f(float(m * 0.95047), m, float(m * 1.08883));
      },
      lo, hi, lo, hi, lo, hi);
}

std::string VariableContrastBWPrintProcess::className() const { return "process.VariableContrastBW"; }

std::shared_ptr<Process> VariableContrastBWPrintProcess::clone() const {
  return _cloneAs(*this);
}

bool VariableContrastBWPrintProcess::isNegative() const { return true; }

std::unordered_map<std::string, double> VariableContrastBWPrintProcess::getSimpleAutoAdjustments(ImageFormat) const {
  return {{"contrast", 3.0}, {"brightness", 0.0}};
}

std::vector<std::string> VariableContrastBWPrintProcess::getSophisticatedAutoAdjustmentFields(ImageFormat) const {
  return {"exposure"};
}

double VariableContrastBWPrintProcess::getLinearExposureMultiplier() const {
  return std::exp2(getAdjustmentValue("exposure"));
}

void VariableContrastBWPrintProcess::updateRenderer(ImageFormat format, std::shared_ptr<GLRenderer> renderer) {
  const double exposureScale = std::exp2(getAdjustmentValue("exposure")) * midInput / 0.18;
  // 1 at contrast 3, 2^-g at 1 and 2^g at 5; a neutral input then has the hard share (contrast - 1) / 4.
  const double g = std::log2(maxInput / minInput);
  // At contrast 4 the exponent is 1.5g - g = 0.5g, and hardShare gives (0.5g + g) / 2g = 0.75 for
  // a neutral input.
  const double contrastRatio = std::exp2((getAdjustmentValue("contrast") - 1.0) * 0.25 * 2.0 * g - g);

  updateRendererBegin(format, renderer, legacy::name);
  const double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // The contrast ratio scales blue alone. Green, which sets the exposure of both curves, is
  // unaffected, so contrast changes the mix and not the exposure.
  const double input[3][3] = {{exposureScale, 0, 0}, {0, exposureScale, 0}, {0, 0, exposureScale * contrastRatio}};
  renderer->set(legacy::colorBalanceMultiplierMatrix, identity);
  renderer->set(legacy::inputColorSpaceToWorkingColorSpaceMatrix, input);
  renderer->set(legacy::outputContrast, 0.5);
  renderer->set(legacy::outputBrightness, getAdjustmentValue("brightness"));
  renderer->set(legacy::workingColorSpaceToXYZLUT, lut);
  renderer->set(legacy::workingColorSpaceToXYZLUT_inputColorSpace, int(GenericLogRGB));
  renderer->set(legacy::inputLUT, DigitalProcess::getNoopLUT());
  renderer->set(legacy::inputLUT_inputColorSpace, int(RAW));
}

}  // namespace halidor
