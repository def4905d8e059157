// The colour-negative calibration fit: the dye and density algebra, the film-base density,
// responses that vanish, the feature basis and the fit's residual for every catalogue camera.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>

#include <Eigen/Dense>

#include "core/imageformat.h"
#include "process/process.color_neg.h"
#include "profiles/profileregistry.h"
#include "support/capture.h"

namespace halidor {
namespace {

using profiles::SystemProfileRegistry;

// Gives each test a fresh process whose fit is run by calling calculate() directly, with no
// renderer and no choice of sensor by camera make in between. A test sets the sensor or the colour
// record first, because calculate() works from what the process holds at that moment.
class ColorNegativeFit : public ::testing::Test {
 protected:
  void SetUp() override {
    test::captureStdout([&] { process = std::make_shared<ColorNegativeProcess2023>(); });
    // A real colour record, so that every sensor gets a finite film-base density.
    process->inputColorSpaceData = ImageFormat::SRGBFormat(rgb).colorSpaceRecords.front();
  }
  // Returns what the fit printed, so that a test can look for warnings. It replaces the sensor but
  // keeps the colour record already set.
  std::string fitWithSensor(const std::string& id) {
    process->sensor = SystemProfileRegistry::instance()->getSensor(id);
    return test::captureStdout([&] { process->calculate(); });
  }
  std::shared_ptr<ColorNegativeProcess2023> process;
};

// The three values are -log2 of the reference (1, 0.9, 0.5): 0, about 0.152 and 1. They are
// compared exactly because this sensor must not take them through the colour record, whose matrix
// is zero here.
TEST_F(ColorNegativeFit, XYZSensorGivesTheReferenceBaseDensityExactly) {
  // Whatever the colour record says.
  process->inputColorSpaceData = ColorSpaceData();
  fitWithSensor(SystemProfileRegistry::SENSOR_XYZ);
  EXPECT_EQ(process->scannerBaseDensity[0], 0.0);
  EXPECT_EQ(process->scannerBaseDensity[1], 0.15200309344504995);
  EXPECT_EQ(process->scannerBaseDensity[2], 1.0);
}

TEST_F(ColorNegativeFit, OtherSensorsTakeTheBaseDensityFromTheColourRecord) {
  fitWithSensor(SystemProfileRegistry::SENSOR_CANON);
  // sRGB record: native = xyzToSRGBMatrix (1, 0.9, 0.5).
  const double linear[3] = {3.2409699419045226 - 0.9 * 1.537383177570094 - 0.5 * 0.4986107602930034,
                            -0.9692436362808796 + 0.9 * 1.8759675015077202 + 0.5 * 0.04155505740717559,
                            0.05563007969699366 - 0.9 * 0.20397695888897652 + 0.5 * 1.0569715142428786};
  // The three rows come to about 1.608, 0.740 and 0.401, so the densities are about -0.685, 0.435
  // and 1.320. A base density can be negative, as red is here, because the native value may exceed
  // 1.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(process->scannerBaseDensity[c], -std::log2(linear[c]), 1e-12);
}

TEST_F(ColorNegativeFit, WeightsAndDyeMatricesAreConsistent) {
  fitWithSensor(SystemProfileRegistry::SENSOR_SONY);
  const Eigen::MatrixXd printing = process->printingDensitySensitivitiesWithFilmBase();
  ASSERT_EQ(printing.rows(), 38);
  ASSERT_EQ(printing.cols(), 3);
  ASSERT_EQ(process->scannerSensitivitiesWithFilmBase.rows(), 38);
  ASSERT_EQ(process->scannerSensitivitiesWithFilmBase.cols(), 3);
  for (int c = 0; c < 3; ++c) {
    // With weights that sum to 1, a transmission of 1 at each wavelength gives a response of 1,
    // which is density 0. The clear-film check further down rests on this.
    EXPECT_NEAR(printing.col(c).sum(), 1.0, 1e-12);
    EXPECT_NEAR(process->scannerSensitivitiesWithFilmBase.col(c).sum(), 1.0, 1e-12);
  }
  Eigen::Matrix3d toDye, toDensity;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      toDye(r, c) = process->printingDensityToDye[r][c];
      toDensity(r, c) = process->dyeToPrintingDensity[r][c];
    }
  EXPECT_LT((toDye * toDensity - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-12);
  // Each dye darkens mostly its own printing layer: cyan the red, magenta the green, yellow the blue.
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j)
      if (j != k) {
        // Column k holds what dye k adds to the three printing layers, so the comparison stays
        // within one column.
        EXPECT_GT(toDensity(k, k), toDensity(j, k)) << "dye " << k;
      }

  // A clear film (no dye) reads density 0 through both sets of weights.
  const Eigen::RowVectorXd clear = process->filmBaseAndDyeTransmission({0, 0, 0}, false).transpose();
  // The last argument, false, leaves the film's base density out, so no dye means 10^0 = 1 at each
  // of the 38 samples.
  EXPECT_EQ(clear.minCoeff(), 1.0);
  // The cast only adds const: the braced list needs one pointer type, and printing is const while
  // the process's member is not.
  for (const Eigen::MatrixXd* weights : {&printing, const_cast<const Eigen::MatrixXd*>(&process->scannerSensitivitiesWithFilmBase)}) {
    const Eigen::RowVectorXd response = clear * *weights;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(-std::log2(response(c)), 0.0, 1e-12);
  }
  // The linear fit and its inverse.
  ASSERT_EQ(process->xd2pd.rows(), 3);
  // The linear maps are square, so the way back is a true inverse. The cubic maps have 19 rows and
  // 3 columns and have none, which is why their way back is judged by a residual instead.
  ASSERT_EQ(process->pd2xd.rows(), 3);
  EXPECT_LT((process->xd2pd * process->pd2xd - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-12);
}

TEST_F(ColorNegativeFit, FilmTransmissionIsTenToMinusTheDensity) {
  const auto& film = process->filmProfile;
  // The three amounts differ, so dyes taken in the wrong order would change the result. The
  // argument true adds the base density.
  const Eigen::VectorXd t = process->filmBaseAndDyeTransmission({0.5, 1.0, 2.0}, true);
  ASSERT_EQ(t.size(), 38);
  for (int i : {0, 18, 37}) {
    const double density = 0.5 * film.dyeDensities[0][i] + film.dyeDensities[1][i] + 2.0 * film.dyeDensities[2][i] +
                           film.baseDensity[i];
    EXPECT_NEAR(t(i), std::pow(10.0, -density), 1e-15) << i;
  }
}

TEST(ColorNegativeFeatures, FeaturesInFitOrder) {
  // r = (2, 3, 5): r0, r1, r2, r0r1, r1r2, r2r0, r0², r1², r2², r0²r1, r0²r2, r1²r0, r1²r2,
  // r2²r0, r2²r1, r0³, r1³, r2³, 1.
  const double expected[19] = {2, 3, 5, 6, 15, 10, 4, 9, 25, 12, 20, 18, 45, 50, 75, 8, 27, 125, 1};
  // The primes 2, 3 and 5 make all 19 values different, so no feature can sit in the wrong place
  // unnoticed. The rows of xd2pd9 follow this order, and so must the matrices packed for the
  // renderer.
  const Eigen::VectorXd f = ColorNegativeProcess2023::response3ToResponse9({2, 3, 5});
  ASSERT_EQ(f.size(), 19);
  for (int k = 0; k < 19; ++k) EXPECT_EQ(f(k), expected[k]) << k;
}

TEST_F(ColorNegativeFit, ZeroSensorChannelWarnsForEveryPatch) {
  profiles::Sensor sensor = SystemProfileRegistry::instance()->getSensor(SystemProfileRegistry::SENSOR_NIKON);
  // A sensitivity of zero at each wavelength makes the middle channel's response 0 whatever dyes a
  // patch carries.
  sensor.spectralSensitivities[1] = Curve(0.0);
  process->sensor = sensor;
  const std::string out = test::captureStdout([&] { process->calculate(); });
  const std::regex warning(R"(Warning: negative response value 0 at index (\d+),1\n)");
  int count = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), warning); it != std::sregex_iterator(); ++it) {
    // The indices must run from 0 to 139 without a gap or a repeat; a second round of warnings
    // would fail here, with index 0 against count 140.
    EXPECT_EQ(std::stoi((*it)[1]), count);
    ++count;
  }
  EXPECT_EQ(count, 140);
  Eigen::MatrixXd scan;
  test::captureStdout(
      [&] { scan = process->responseSamples3(process->scannerSensitivitiesWithFilmBase, false, Eigen::MatrixXd()); });
  // Zero has no finite logarithm, so a large finite density stands in for it. Even its cube, about
  // 1.06e9, is an ordinary double, which keeps the cubic features finite.
  for (int n = 0; n < 140; ++n) EXPECT_EQ(scan(1, n), 1021.0);
  EXPECT_TRUE(process->xd2pd9.allFinite());
}

TEST_F(ColorNegativeFit, SensorOfTooFewCurvesIsFittedWithoutReadingPastIt) {
  profiles::Sensor sensor = SystemProfileRegistry::instance()->getSensor(SystemProfileRegistry::SENSOR_CANON);
  sensor.spectralSensitivities.resize(2);
  process->sensor = sensor;
  const std::string out = test::captureStdout([&] { process->calculate(); });
  // A failure prints only the first 300 characters, since the output also holds a warning for
  // patch after patch.
  EXPECT_NE(out.find("has 2 spectral sensitivity curves instead of 3"), std::string::npos) << out.substr(0, 300);
  // Patch 139 is the last one and channel 2 the absent curve, so the fit went through the whole
  // chart instead of stopping early.
  EXPECT_NE(out.find("at index 139,2\n"), std::string::npos);
  EXPECT_EQ(process->xd2pd9.rows(), 19);
}

TEST_F(ColorNegativeFit, PostMatrixActsOnTheResponses) {
  fitWithSensor(SystemProfileRegistry::SENSOR_XYZ);
  const Eigen::MatrixXd& weights = process->scannerSensitivitiesWithFilmBase;
  // An empty matrix as the last argument means that the responses are used as they are.
  const Eigen::MatrixXd plain = process->responseSamples3(weights, false, Eigen::MatrixXd());
  const Eigen::MatrixXd halved = process->responseSamples3(weights, false, Eigen::MatrixXd::Identity(3, 3) * 0.5);
  // Half the response is one more unit of base-2 density (where it stays above 0).
  for (int n = 0; n < 140; ++n)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(halved(c, n), plain(c, n) + 1.0, 1e-12);
  const Eigen::MatrixXd features = process->responseSamples9(weights, false, Eigen::MatrixXd());
  ASSERT_EQ(features.rows(), 19);
  ASSERT_EQ(features.cols(), 140);
  // The features are built from the same three densities, patch by patch, so the two columns agree
  // exactly.
  EXPECT_EQ(features.col(7), ColorNegativeProcess2023::response3ToResponse9(plain.col(7)));
}

// The cubic map reproduces the chart's printing densities from its scanner densities closely,
// and better than the linear map, for every camera of the catalogue.
TEST_F(ColorNegativeFit, ResidualIsSmallForEveryCatalogueSensor) {
  for (const profiles::Sensor& sensor : SystemProfileRegistry::instance()->sensors) {
    const std::string out = fitWithSensor(sensor.id);
    EXPECT_EQ(out.find("Warning"), std::string::npos) << sensor.name;
    const Eigen::MatrixXd none;
    const Eigen::MatrixXd scan = process->responseSamples3(process->scannerSensitivitiesWithFilmBase, false, none);
    const Eigen::MatrixXd printing =
        process->responseSamples3(process->printingDensitySensitivitiesWithFilmBase(), false, none);
    const Eigen::MatrixXd features = process->responseSamples9(process->scannerSensitivitiesWithFilmBase, false, none);
    // The product has 140 rows and 3 columns, so dividing by 420 gives the mean square for one
    // density value.
    const double cubic = std::sqrt((features.transpose() * process->xd2pd9 - printing.transpose()).squaredNorm() / 420);
    const double linear = std::sqrt((scan.transpose() * process->xd2pd - printing.transpose()).squaredNorm() / 420);
    std::printf("%s: RMS residual %.5f (cubic), %.5f (linear)\n", sensor.name.c_str(), cubic, linear);
    // Densities are in base 2, so an error of 0.01 is about 0.7 % of the light (2^0.01 is about
    // 1.007).
    EXPECT_LT(cubic, 0.01) << sensor.name;
    // The features include the three densities themselves, so each linear map is also a cubic one
    // with its other coefficients at zero; a least-squares fit over them cannot do worse.
    EXPECT_LE(cubic, linear) << sensor.name;
    // The inverse cubic map goes back as well.
    const Eigen::MatrixXd printingFeatures =
        process->responseSamples9(process->printingDensitySensitivitiesWithFilmBase(), false, none);
    const double back = std::sqrt((printingFeatures.transpose() * process->pd2xd9 - scan.transpose()).squaredNorm() / 420);
    EXPECT_LT(back, 0.02) << sensor.name;
  }
}

}  // namespace
}  // namespace halidor
