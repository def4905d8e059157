#include "process/process.color_neg.h"

#include <cmath>
#include <limits>

#include "core/color.h"
#include "core/sampledcurves.h"
#include "profiles/profileregistry.h"

namespace halidor {

using profiles::SystemProfileRegistry;

// Process-wide state is allocated once and never destroyed: a render thread that is still
// converting when the host exits keeps reading it.
std::vector<double>& transmissionToReflectanceCurveWilliamsClapper = *new std::vector<double>();
std::vector<double>& reflectanceToTransmissionCurveWilliamsClapper = *new std::vector<double>();
std::mutex& williamsClapperMutex = *new std::mutex();
std::mutex& cmySplinesMutex = *new std::mutex();

std::mutex& ColorNegativeProcess2023::staticMembersMutex = *new std::mutex();
bool ColorNegativeProcess2023::initializedStaticMembers = false;
cv::Mat& ColorNegativeProcess2023::colorChartSamplesXYZ = *new cv::Mat();
Eigen::MatrixXd& ColorNegativeProcess2023::colorChartPrintDensities = *new Eigen::MatrixXd();
Eigen::VectorXd& ColorNegativeProcess2023::printingDensityStandardIlluminant = *new Eigen::VectorXd();
Eigen::MatrixXd& ColorNegativeProcess2023::printingDensitySensitivities = *new Eigen::MatrixXd();
LUT3D& ColorNegativeProcess2023::dyeAmountToProPhotoDensity = *new LUT3D();

namespace {

// Print reflection density at transmission densities 0 to 0.575 in steps of 0.025.
constexpr double kTransmissionToReflectanceStart[24] = {0.0,   0.179, 0.31,  0.414, 0.503, 0.583, 0.657, 0.729,
                                                        0.797, 0.86,  0.921, 0.98,  1.038, 1.096, 1.153, 1.211,
                                                        1.268, 1.324, 1.38,  1.436, 1.492, 1.545, 1.597, 1.647};
// Beyond 0.575 the relation is a straight line of slope 2 up to transmission density 10.
constexpr int kTransmissionToReflectanceLineCount = 377;
constexpr double kTransmissionStep = 0.025;
constexpr double kReflectanceStep = 0.1;
constexpr double kReflectanceScanStep = 0.0001;
constexpr double kReflectanceScanTolerance = 0.005;

// Printing light and red, green, blue printing-layer sensitivities, 360 to 730 nm (38 rows).
constexpr double kPrintingDensityData[ColorNegativeProcess2023::spectrumSize][4] = {
    {0.0001, 0, 0, 0},           {0.0001, 0, 0, 0.0001},      {0.0013, 0.0013, 0.0002, 0.0012},
    {0.003, 0, 0, 0.002},        {0.0147, 0, 0, 0.0083},      {0.0399, 0, 0, 0.0268},
    {0.0669, 0, 0, 0.0667},      {0.0944, 0, 0, 0.1434},      {0.1211, 0, 0, 0.229},
    {0.1456, 0, 0.0039, 0.4204}, {0.1725, 0, 0.0071, 0.8174}, {0.1989, 0, 0.0117, 0.9339},
    {0.1885, 0, 0.0158, 0.2028}, {0.1428, 0, 0.0174, 0.015},  {0.1637, 0, 0.0256, 0.002},
    {0.3307, 0, 0.06, 0},        {0.5836, 0, 0.1095, 0},      {0.8137, 0, 0.1704, 0},
    {0.9104, 0, 0.3269, 0},      {0.9352, 0, 1, 0},           {1, 0, 0.2559, 0},
    {0.9602, 0, 0.0718, 0},      {0.6882, 0.0197, 0.0071, 0}, {0.393, 0.0135, 0, 0},
    {0.3304, 0.0134, 0, 0},      {0.5705, 0.0318, 0, 0},      {0.9345, 0.0766, 0, 0},
    {1.2424, 0.1464, 0, 0},      {1.4261, 0.2033, 0, 0},      {1.5118, 0.2275, 0, 0},
    {1.5359, 0.2923, 0, 0},      {1.5212, 0.4845, 0, 0},      {1.4771, 0.7527, 0, 0},
    {1.4088, 0.995, 0, 0},       {1.3813, 0.8776, 0, 0},      {1.3163, 0.4203, 0, 0},
    {1.2526, 0.1396, 0, 0},      {1.1782, 0, 0, 0},
};

// Dye amount of the cyan, magenta and yellow print curves at log10 exposure -1.7 + 0.15 k.
constexpr int kSensiPointCount = 21;
constexpr float kSensiControlPoints[3][kSensiPointCount] = {
    {0, 0.0026, 0.0026, 0.0132, 0.0559, 0.1605, 0.3837, 0.7747, 1.3717, 2.2177, 3.0829, 3.7165, 4.0937, 4.3548,
     4.5397, 4.6651, 4.7357, 4.7744, 4.7989, 4.8188, 4.8389},
    {0, 0.0026, 0.0026, 0.0133, 0.0562, 0.1612, 0.3847, 0.7751, 1.369, 2.2099, 3.0675, 3.6851, 4.0642, 4.3174,
     4.4934, 4.6123, 4.6793, 4.716, 4.7394, 4.7582, 4.7772},
    {0, 0.0026, 0.0026, 0.0133, 0.0561, 0.161, 0.3843, 0.7747, 1.3694, 2.214, 3.0817, 3.7029, 4.0915, 4.3564,
     4.5356, 4.655, 4.7221, 4.759, 4.7825, 4.8015, 4.8207},
};

// Reflection density of the print at dye amounts 0, 0.15, … 4.95, before the stretch.
constexpr int kDyeToLogYPointCount = 34;
constexpr float kDyeToLogYControlPoints[kDyeToLogYPointCount] = {
    0.078,  0.2434, 0.3989, 0.5448, 0.6811, 0.8079, 0.9256, 1.0362, 1.1423, 1.2446, 1.3419, 1.4327,
    1.5176, 1.5984, 1.6771, 1.7548, 1.8311, 1.9051, 1.9761, 2.0438, 2.1085, 2.1704, 2.2297, 2.2865,
    2.341,  2.3928, 2.4419, 2.4881, 2.5316, 2.5722, 2.6098, 2.6444, 2.6763, 2.7058};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds the transmission-to-reflection table unless it exists; williamsClapperMutex held.
void _buildTransmissionToReflectanceTable() {
  auto& table = transmissionToReflectanceCurveWilliamsClapper;
  if (!table.empty()) return;
  table.assign(std::begin(kTransmissionToReflectanceStart), std::end(kTransmissionToReflectanceStart));
  // A counted loop: 377 steps of 0.05 in reflection per 0.025 in transmission, 0.6 to 10.
  double v = table.back();
  for (int i = 0; i < kTransmissionToReflectanceLineCount; ++i) {
    v += 0.05;
    table.push_back(v);
  }
}

}  // namespace

DoubleBSpline getTransmissionToReflectanceSpline() {
  std::lock_guard<std::mutex> lock(williamsClapperMutex);
  _buildTransmissionToReflectanceTable();
  const auto& table = transmissionToReflectanceCurveWilliamsClapper;
  return DoubleBSpline(table.data(), table.size(), 0.0, kTransmissionStep, kNaN, kNaN);
}

DoubleBSpline getReflectanceToTransmissionSpline() {
  // Takes and releases the lock itself; only then is the lock taken for this table.
  const DoubleBSpline transmissionToReflectance = getTransmissionToReflectanceSpline();
  std::lock_guard<std::mutex> lock(williamsClapperMutex);
  auto& table = reflectanceToTransmissionCurveWilliamsClapper;
  if (table.empty()) {
    // The smallest transmission density, on a grid of 0.0001, at which the print comes within
    // 0.005 of each reflection density 0, 0.1, 0.2, …; the scan runs to the last value of the
    // other table (reflection units, so it goes on past transmission 10 to no avail, which
    // only costs time and keeps any entry that extrapolation just past 10 might add).
    // The grid position is accumulated step by step (as the table has always been made; a
    // counted grid moves the last entry from 9.9991 to 9.999).
    const double end = transmissionToReflectanceCurveWilliamsClapper.back();
    double target = 0.0;
    for (double b = 0.0; b <= end; b += kReflectanceScanStep) {
      if (std::fabs(transmissionToReflectance(b) - target) < kReflectanceScanTolerance) {
        table.push_back(b);
        target += kReflectanceStep;
      }
    }
  }
  return DoubleBSpline(table.data(), table.size(), 0.0, kReflectanceStep, kNaN, kNaN);
}

void ColorNegativeProcess2023::initializeStaticMembers() {
  std::lock_guard<std::mutex> lock(staticMembersMutex);
  if (initializedStaticMembers) return;
  // Both tables are made now, while nothing else waits on them.
  const DoubleBSpline toReflectance = getTransmissionToReflectanceSpline();
  const DoubleBSpline toTransmission = getReflectanceToTransmissionSpline();

  cv::Mat xyz(colorChartPatchCount, 3, CV_32F);
  for (int row = 0; row < colorChartPatchCount; ++row) {
    // The table holds floats (the chart is single precision), widened exactly to double.
    const double lab[3] = {_colorChartLab[row][0], _colorChartLab[row][1], _colorChartLab[row][2]};
    double out[3];
    labToXYZD50(lab, out);
    for (int c = 0; c < 3; ++c) xyz.at<float>(row, c) = float(out[c]);
  }
  colorChartSamplesXYZ = xyz;

  colorChartPrintDensities.resize(colorChartPatchCount, 3);
  for (int row = 0; row < colorChartPatchCount; ++row)
    for (int c = 0; c < 3; ++c) colorChartPrintDensities(row, c) = _colorChartPrintDensityTable[row][c];

  printingDensityStandardIlluminant.resize(spectrumSize);
  printingDensitySensitivities.resize(spectrumSize, 3);
  for (int i = 0; i < spectrumSize; ++i) {
    printingDensityStandardIlluminant(i) = kPrintingDensityData[i][0];
    for (int c = 0; c < 3; ++c) printingDensitySensitivities(i, c) = kPrintingDensityData[i][1 + c];
  }
  for (int c = 0; c < 3; ++c) printingDensitySensitivities.col(c) /= printingDensitySensitivities.col(c).sum();

  initializedStaticMembers = true;
}

ColorNegativeProcess2023::ColorNegativeProcess2023() {
  initializeStaticMembers();
  {
    // The Williams–Clapper splines are obtained (and their tables exist) for every object.
    const DoubleBSpline toReflectance = getTransmissionToReflectanceSpline();
    const DoubleBSpline toTransmission = getReflectanceToTransmissionSpline();
  }
  auto registry = SystemProfileRegistry::instance();
  illuminant = registry->getIlluminant(SystemProfileRegistry::ILLUMINANT_NEGATIVESUPPLY_CRI_95);
  filmProfile = registry->getColorNegativeFilm(SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_PORTRA_400);

  // Reflection density against dye amount, stretched at the dense end:
  // y0 + 1.1 (y - y0)^((y - y0) / 12 + 1).
  dyeToLogYControlPoints.create(kDyeToLogYPointCount, 1);
  const float y0 = kDyeToLogYControlPoints[0];
  for (int i = 0; i < kDyeToLogYPointCount; ++i) {
    const double d = double(kDyeToLogYControlPoints[i] - y0);
    dyeToLogYControlPoints(i, 0) = float(y0 + 1.1 * std::pow(d, d / 12.0 + 1.0));
  }
  dyeToLogY = cubicInterpolated1D(dyeToLogYControlPoints, tableSize);

  sensiMin = std::log2(std::pow(10.0, sensiLogExposureMin));
  sensiMax = std::log2(std::pow(10.0, sensiLogExposureMax));
  for (int c = 0; c < 3; ++c)
    sensiControlPoints[c].assign(std::begin(kSensiControlPoints[c]), std::end(kSensiControlPoints[c]));

  // The curves are defined over log10 exposure; the tables are sampled evenly in log2 exposure.
  cv::Mat* tables[3] = {&sensiC, &sensiM, &sensiY};
  const double step = (sensiLogExposureMax - sensiLogExposureMin) / (kSensiPointCount - 1);
  for (int c = 0; c < 3; ++c) {
    const FloatBSpline spline(sensiControlPoints[c].data(), sensiControlPoints[c].size(), float(sensiLogExposureMin),
                              float(step), std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::quiet_NaN());
    cv::Mat table(tableSize, 1, CV_32F);
    for (int i = 0; i < tableSize; ++i) {
      const double x = sensiMin + (sensiMax - sensiMin) * i / (tableSize - 1);
      table.at<float>(i, 0) = spline(float(std::log10(std::pow(2.0, x))));
    }
    *tables[c] = table;
  }

  fields = {
      {"exposure", exposure, -2, 4, 0, 0.01, 0.1},
      {"yellowFilter", yellowBlue, -3, 6, 0.5, 0.01, 0.1},
      {"magentaFilter", magentaGreen, -3, 6, 0.5, 0.01, 0.1},
      {"denoising", denoising, 0, 1, 0.08, 0.01, 0.05},
      {"sharpening", sharpening, 0, 2, 0.2, 0.01, 0.05},
      {"scanningFlareCorrection", other, 0, 0.05, 0.01, 0.001, 0.005},
      {"highlightRecovery", other, 0, 1, 0, 0.01, 0.1},
      {"shadowRecovery", other, 0, 1, 0, 0.01, 0.1},
      {"contrast", contrast, -1, 1, 0, 0.1, 1.0},
      {"brightness", brightness, -1, 1, 0, 0.1, 1.0},
  };
}

ColorNegativeProcess2023& ColorNegativeProcess2023::operator=(const ColorNegativeProcess2023& other) {
  Process::operator=(other);
  xd2pd9 = other.xd2pd9;
  xd2pd = other.xd2pd;
  pd2xd9 = other.pd2xd9;
  pd2xd = other.pd2xd;
  filmProfile = other.filmProfile;
  scannerSensitivitiesWithFilmBase = other.scannerSensitivitiesWithFilmBase;
  sensiLogExposureMin = other.sensiLogExposureMin;
  sensiLogExposureMax = other.sensiLogExposureMax;
  sensiMin = other.sensiMin;
  sensiMax = other.sensiMax;
  if (this != &other) {
    sensiControlPoints = other.sensiControlPoints;
    cmySplines = other.cmySplines;
  }
  // cv::Mat and the splines are shared: nothing writes them after they are built.
  sensiC = other.sensiC;
  sensiM = other.sensiM;
  sensiY = other.sensiY;
  dyeToLogYSpline = other.dyeToLogYSpline;
  std::copy(&other.ccm[0][0], &other.ccm[0][0] + 9, &ccm[0][0]);
  dyeToLogYControlPoints = other.dyeToLogYControlPoints;
  dyeToLogY = other.dyeToLogY;
  std::copy(&other.pmat[0][0], &other.pmat[0][0] + 9, &pmat[0][0]);
  B = other.B;
  lastIlluminantId = other.lastIlluminantId;
  lastSensorId = other.lastSensorId;
  lastFilmId = other.lastFilmId;
  inputColorSpaceData = other.inputColorSpaceData;
  std::copy(&other.dyeToPrintingDensity[0][0], &other.dyeToPrintingDensity[0][0] + 9, &dyeToPrintingDensity[0][0]);
  std::copy(&other.printingDensityToDye[0][0], &other.printingDensityToDye[0][0] + 9, &printingDensityToDye[0][0]);
  std::copy(other.scannerBaseDensity, other.scannerBaseDensity + 3, scannerBaseDensity);
  return *this;
}

std::string ColorNegativeProcess2023::className() const { return "process.ColorNegative.2023"; }

nlohmann::json ColorNegativeProcess2023::getProperties() const {
  nlohmann::json properties = Process::getProperties();
  properties["filmProfile"] = filmProfile.toJSON();
  return properties;
}

bool ColorNegativeProcess2023::applyProperties(const nlohmann::json& properties) {
  // The base raises the change signal at its end; the film must be in place by then, or a
  // listener that stores the properties would store the old film. The base's emission is held
  // back (unless the owner has blocked the signal itself) and made once the film is applied.
  const bool ownerBlocked = changed->blocked();
  bool result = false;
  {
    struct Hold {
      Signal<>& signal;
      bool ownerBlocked;
      ~Hold() {
        if (!ownerBlocked) signal.unblock();
      }
    } hold{*changed, ownerBlocked};
    changed->block();
    result = Process::applyProperties(properties);
    if (result && properties.is_object()) {
      auto it = properties.find("filmProfile");
      if (it != properties.end()) filmProfile.setStateFromJSON(*it);
    }
  }
  (*changed)();
  return result;
}

std::shared_ptr<Process> ColorNegativeProcess2023::clone() const { return _cloneAs(*this); }

bool ColorNegativeProcess2023::isNegative() const { return true; }

std::unordered_map<std::string, double> ColorNegativeProcess2023::getSimpleAutoAdjustments(ImageFormat) const {
  std::unordered_map<std::string, double> values;
  for (const char* name : {"contrast", "brightness", "highlightRecovery", "shadowRecovery", "scanningFlareCorrection"})
    values[name] = getAdjustmentField(name).defaultValue;
  return values;
}

std::vector<std::string> ColorNegativeProcess2023::getSophisticatedAutoAdjustmentFields(ImageFormat) const {
  return {"exposure", "yellowFilter", "magentaFilter"};
}

int ColorNegativeProcess2023::currentImplementationVersion() const { return 2; }

}  // namespace halidor
