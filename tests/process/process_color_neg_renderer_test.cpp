// Renderer set-up of the colour-negative process, read back from the values the renderer's
// program records (no GL call happens before a draw, so no context is needed): the sensor
// chosen by camera make, the refit decision, the input transform, the density floor and the
// constants, and the fallbacks for unusable inputs.
#include <gtest/gtest.h>

#include <cmath>

#include "core/color.h"
#include "gpu/gl_renderer.h"
#include "gpu/programs.h"
#include "process/process.color_neg.h"
#include "profiles/profileregistry.h"
#include "process_support.h"
#include "support/capture.h"

namespace halidor {
namespace {

using profiles::SystemProfileRegistry;
namespace names = programs::colorNeg;

// A format with one colour record whose colour matrix is `cm` and adapted white `white`.
ImageFormat formatWithRecord(const double cm[3][3], std::array<double, 2> white, const std::string& make = "") {
  // The format carries exactly one record, so the process has no choice between records. An empty
  // make matches no camera and leads to the XYZ sensor.
  ImageFormat format;
  format.colorSpace = RAW;
  format.metadata.make = make;
  ColorSpaceData record;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) record.cm[r][c] = cm[r][c];
  record.adaptedWhitePointXY = white;
  format.colorSpaceRecords = {record};
  return format;
}

// A camera-like colour matrix (XYZ to native).
constexpr double kCameraMatrix[3][3] = {{0.9, 0.2, -0.1}, {-0.3, 1.2, 0.1}, {0.05, -0.2, 0.9}};

// Each test drives updateRenderer() and then reads the uniforms that the main program has
// recorded. The process keeps its sensor, colour record and fit between updates, so the order of
// the updates within a test matters.
class ColorNegativeRenderer : public ::testing::Test {
 protected:
  // Some tests also call this halfway through to get a process that has not chosen its sensor yet;
  // it therefore resets the counter as well.
  void SetUp() override {
    test::captureStdout([&] {
      renderer = std::make_shared<GLRenderer>();
      process = std::make_shared<ColorNegativeProcess2023>();
    });
    emissions = 0;
    // Counts how often the process announces a change. The connection belongs to this process's
    // own slot, so a clone does not add to the count.
    process->changed->connect([this] { ++emissions; });
  }
  // Returns the printed text, which is how the tests recognise that a fallback was taken.
  std::string update(const ImageFormat& format) {
    return test::captureStdout([&] { process->updateRenderer(format, renderer); });
  }
  GLShader& program() { return *renderer->mainProgram(); }
  // The lookup by at() throws for a name that was not recorded, so a uniform the process forgot to
  // set fails the test instead of reading as 0.
  float scalar(const char* name) { return program().floatUniforms.at(name); }
  cv::Vec3f vec3(const char* name) { return program().vec3Uniforms.at(name); }
  double mat3(const char* name, int r, int c) { return test::recordedMatrix(*renderer, name)(r, c); }

  std::shared_ptr<GLRenderer> renderer;
  std::shared_ptr<ColorNegativeProcess2023> process;
  int emissions = 0;
};

TEST_F(ColorNegativeRenderer, SensorIsChosenOnceByTheExactMake) {
  const struct {
    const char* make;
    const std::string& sensor;
  } cases[] = {{"sony", SystemProfileRegistry::SENSOR_SONY},     {"nikon", SystemProfileRegistry::SENSOR_NIKON},
               {"canon", SystemProfileRegistry::SENSOR_CANON},   {"fujifilm", SystemProfileRegistry::SENSOR_FUJI},
               {"pentax", SystemProfileRegistry::SENSOR_PENTAX}, {"apple", SystemProfileRegistry::SENSOR_IOS_GENERIC_SONY},
               {"Canon", SystemProfileRegistry::SENSOR_XYZ},     {"canon ", SystemProfileRegistry::SENSOR_XYZ},
               {"leica", SystemProfileRegistry::SENSOR_XYZ},     {"", SystemProfileRegistry::SENSOR_XYZ}};
  // "Canon" and "canon " end at the XYZ sensor because the make is compared as it stands, without
  // folding case or trimming spaces.
  for (const auto& c : cases) {
    // The first update fixes the sensor for the life of the process, so each make needs a new one.
    SetUp();
    update(formatWithRecord(kCameraMatrix, {ILLUMINANT_D50_XY[0], ILLUMINANT_D50_XY[1]}, c.make));
    EXPECT_EQ(process->sensor.id, c.sensor) << c.make;
    EXPECT_EQ(process->sensor.spectralSensitivities.size(), 3u) << c.make;
    EXPECT_EQ(emissions, 1) << c.make;
    EXPECT_EQ(renderer->programName(), names::name);
    // Set once: another make does not replace it, and nothing is emitted.
    update(formatWithRecord(kCameraMatrix, {ILLUMINANT_D50_XY[0], ILLUMINANT_D50_XY[1]}, "nikon"));
    // This holds for the XYZ fallback too: once it is chosen, a later input from a known camera
    // does not replace it.
    EXPECT_EQ(process->sensor.id, c.sensor) << c.make;
    EXPECT_EQ(emissions, 1) << c.make;
  }
}

TEST_F(ColorNegativeRenderer, FitsOnceForTheSameProfilesAndAgainForANewFilm) {
  update(formatWithRecord(kCameraMatrix, {0.3457, 0.3585}, "canon"));
  EXPECT_EQ(process->fitCount(), 1);
  EXPECT_EQ(process->lastSensorId, SystemProfileRegistry::SENSOR_CANON);
  EXPECT_EQ(process->lastFilmId, SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_PORTRA_400);
  EXPECT_EQ(process->lastIlluminantId, SystemProfileRegistry::ILLUMINANT_NEGATIVESUPPLY_CRI_95);
  // Another input with the same profiles keeps the fit (and the colour record chosen first).
  update(formatWithRecord(xyzToSRGBMatrix, {0.3127, 0.329}, "canon"));
  // The record and its white are different this time, yet neither is a reason to refit; the ids of
  // the sensor, film and illuminant are unchanged.
  EXPECT_EQ(process->fitCount(), 1);

  // A clone carries the fit: it renders without refitting and without reaching our slot.
  std::shared_ptr<Process> copy;
  test::captureStdout([&] { copy = process->clone(); });
  auto clone = std::static_pointer_cast<ColorNegativeProcess2023>(copy);
  // The make is empty here, so a clone that had lost its sensor would have to choose one and fit
  // again.
  test::captureStdout([&] { clone->updateRenderer(formatWithRecord(kCameraMatrix, {0.3457, 0.3585}), renderer); });
  // The counter starts at 0 in the clone, while the original stands at 1, so this shows that the
  // clone itself did no fit.
  EXPECT_EQ(clone->fitCount(), 0);
  EXPECT_EQ(emissions, 1);

  const auto ektar =
      SystemProfileRegistry::instance()->getColorNegativeFilm(SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_EKTAR_100);
  // Only the film is replaced. The new id no longer matches lastFilmId, which makes the next
  // update refit.
  test::captureStdout([&] { process->applyProperties({{"filmProfile", ektar.toJSON()}}); });
  update(formatWithRecord(kCameraMatrix, {0.3457, 0.3585}, "nikon"));
  EXPECT_EQ(process->fitCount(), 2);
  EXPECT_EQ(process->lastFilmId, ektar.id);
  // The nikon make of the last update has no effect, because the sensor was already chosen and a
  // new film does not reset it.
  EXPECT_EQ(process->sensor.id, SystemProfileRegistry::SENSOR_CANON);
}

TEST_F(ColorNegativeRenderer, EmptyIlluminantAndFilmAreFilledFromTheCatalogue) {
  // Default-constructed profiles are the empty state that the process must fill before it can fit.
  // Filling them is silent, so the count below rises by the sensor's choice alone.
  process->illuminant = profiles::Illuminant();
  process->filmProfile = profiles::ColorNegativeFilm();
  const int before = emissions;
  update(formatWithRecord(kCameraMatrix, {0.3457, 0.3585}, "sony"));
  EXPECT_EQ(process->illuminant.id, SystemProfileRegistry::ILLUMINANT_NEGATIVESUPPLY_CRI_95);
  EXPECT_EQ(process->filmProfile.id, SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_PORTRA_400);
  EXPECT_EQ(emissions, before + 1);  // the sensor's choice only
}

TEST_F(ColorNegativeRenderer, DensityFloorFollowsExposureFiltersAndFlare) {
  update(formatWithRecord(kCameraMatrix, {0.3457, 0.3585}, "pentax"));
  // Defaults: e' = 1/3 + log2(0.25 / 0.24), v = (e', e' - 0.5, e' - 0.5).
  auto expectedFloor = [&](double ePrime, double m, double y) {
    // The 1/3 in the default e' is the mean shift of the filters, (0.5 + 0.5 + 0) / 3. Adding it
    // back keeps the mean of v equal to the exposure plus the flare term, so filters change the
    // colour balance and not the overall exposure.
    const double v[3] = {ePrime, ePrime - m, ePrime - y};
    cv::Vec3d floor;
    for (int j = 0; j < 3; ++j) {
      floor[j] = process->scannerBaseDensity[j] + 0.2;
      // v acts as a row vector on pd2xd, and 0.2 is the pivot: if all three values were 0.2, the
      // floor would be the base density plus 0.2, whatever the matrix holds.
      for (int i = 0; i < 3; ++i) floor[j] += (v[i] - 0.2) * process->pd2xd(i, j);
    }
    return floor;
  };
  // The flare term is log2((0.24 + 0.01) / 0.24), about 0.0589, with the default flare of 0.01.
  // Together with 1/3 it gives 0.3922, and v becomes about (0.392, -0.108, -0.108).
  const double ePrime = 0.392227022387;
  cv::Vec3d expected = expectedFloor(ePrime, 0.5, 0.5);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(vec3(names::dMin)[c], expected[c], 1e-5);
  EXPECT_FLOAT_EQ(scalar(names::scanningFlareCorrection), 0.01f);

  process->adjustments["exposure"] = 1.0;
  process->adjustments["yellowFilter"] = 1.5;
  process->adjustments["magentaFilter"] = -0.25;
  process->adjustments["scanningFlareCorrection"] = 0.0;
  update(formatWithRecord(kCameraMatrix, {0.3457, 0.3585}));
  // No flare: log2(0.24) cancels the constant.
  expected = expectedFloor(1.0 + (1.5 - 0.25) / 3.0, -0.25, 1.5);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(vec3(names::dMin)[c], expected[c], 1e-5);
  EXPECT_EQ(scalar(names::scanningFlareCorrection), 0.0f);
}

TEST_F(ColorNegativeRenderer, InputTransformOfTheXYZSensor) {
  double nativeToXYZ[3][3];
  invertMatrix9(kCameraMatrix, nativeToXYZ);
  // Within 1e-4 of D50 the record's white counts as D50: the plain inverse.
  update(formatWithRecord(kCameraMatrix, {ILLUMINANT_D50_XY[0] + 9e-5, ILLUMINANT_D50_XY[1] - 9e-5}));
  ASSERT_EQ(process->sensor.id, SystemProfileRegistry::SENSOR_XYZ);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(mat3(names::inputColorSpaceTransform, r, c), float(nativeToXYZ[r][c]));
  double whiteNative[3];
  // The white point goes the other way from the transform: the D50 white in XYZ is taken through
  // the colour matrix into native values.
  multiplyMatrix9x3(kCameraMatrix, ILLUMINANT_D50_XYZ, whiteNative);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(vec3(names::inputWhitePoint)[c], whiteNative[c], 1e-5);

  // 2e-4 away: Bradford from the record's white to D50 follows.
  auto fresh = std::make_shared<ColorNegativeProcess2023>();
  const std::array<double, 2> white = {ILLUMINANT_D50_XY[0] + 2e-4, ILLUMINANT_D50_XY[1]};
  // A fresh process is needed because the first one keeps the colour record of its first update
  // and would ignore the new white.
  test::captureStdout([&] { fresh->updateRenderer(formatWithRecord(kCameraMatrix, white), renderer); });
  double adaptation[3][3], expected[3][3];
  getBradfordAdaptationMatrixFromXy(white.data(), ILLUMINANT_D50_XY, adaptation);
  // The order matters: native values become XYZ first, and only then is the white adapted.
  multiplyMatrix9x9(adaptation, nativeToXYZ, expected);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(mat3(names::inputColorSpaceTransform, r, c), float(expected[r][c]));
  double direct[3][3];
  fresh->getInputColorSpaceTransform(direct);
  // The getter returns doubles and is compared exactly; the recorded uniforms are floats, hence
  // the casts above.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(direct[r][c], expected[r][c]);
}

TEST_F(ColorNegativeRenderer, OtherSensorsTakeTheInputAsTheirOwnResponses) {
  // The white (0.3, 0.3) is far from D50, so any use of the record's matrix or any adaptation
  // would show up as a departure from the identity.
  update(formatWithRecord(kCameraMatrix, {0.3, 0.3}, "fujifilm"));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(mat3(names::inputColorSpaceTransform, r, c), r == c ? 1.0f : 0.0f);
  EXPECT_EQ(vec3(names::inputWhitePoint), cv::Vec3f(1, 1, 1));
}

TEST_F(ColorNegativeRenderer, ConstantsTablesAndAdjustments) {
  process->adjustments["highlightRecovery"] = 0.3;
  process->adjustments["shadowRecovery"] = 0.4;
  process->adjustments["brightness"] = -0.2;
  update(formatWithRecord(kCameraMatrix, {0.3457, 0.3585}, "sony"));
  EXPECT_EQ(scalar(names::highlightRecoveryStart), float(-1.328771237954945));
  EXPECT_EQ(scalar(names::shadowRecoveryStart), float(-3.6541209043760987));
  EXPECT_EQ(scalar(names::highlightRecovery), 0.3f);
  // The shadow amount is stored with its sign reversed, while the highlight amount keeps its own.
  EXPECT_EQ(scalar(names::shadowRecovery), -0.4f);
  EXPECT_EQ(scalar(names::outputBrightness), -0.2f);
  EXPECT_EQ(scalar(names::outputContrast), 0.5f);
  EXPECT_EQ(scalar(names::B), 1.23f);
  EXPECT_EQ(scalar(names::sensiMin), float(-5.647277761308516));
  EXPECT_EQ(scalar(names::sensiMax), float(4.318506523353571));
  EXPECT_EQ(mat3(names::ccm, 1, 2), float(0.132104));
  EXPECT_EQ(mat3(names::ccm, 2, 0), float(0.16115));
  // The pair (0, 2) and (2, 0) differs in size and sign, so a matrix handed over transposed would
  // fail.
  EXPECT_EQ(mat3(names::pmat, 0, 2), float(0.095612));
  EXPECT_EQ(mat3(names::pmat, 2, 0), float(-0.015296));
  const auto& textures = program().matTextureUniforms;
  // Equal data pointers show that the program refers to the process's own table and not to a copy
  // of its pixels.
  EXPECT_EQ(textures.at(names::sensiC).data, process->sensiC.data);
  EXPECT_EQ(textures.at(names::sensiM).data, process->sensiM.data);
  EXPECT_EQ(textures.at(names::sensiY).data, process->sensiY.data);
  EXPECT_EQ(textures.at(names::dyeToLogY).data, process->dyeToLogY.data);
  EXPECT_EQ(program().intUniforms.at("sourceTexture_bgrOrder"), 0);
  // The input passes: (0.1 x denoising)² and the sharpening amount.
  EXPECT_DOUBLE_EQ(renderer->inputDenoising(), 0.008 * 0.008);
  EXPECT_DOUBLE_EQ(renderer->inputSharpening(), 0.2);
  process->adjustments["denoising"] = 0.5;
  process->adjustments["sharpening"] = 1.25;
  update(formatWithRecord(kCameraMatrix, {0.3457, 0.3585}));
  EXPECT_DOUBLE_EQ(renderer->inputDenoising(), 0.05 * 0.05);
  EXPECT_DOUBLE_EQ(renderer->inputSharpening(), 1.25);

  // The program receives (contrast + 1) / 2, so the neutral setting 0 arrives as 0.5 and -1
  // arrives as 0.
  for (const auto& [contrast, expected] : {std::pair{-1.0, 0.0f}, {0.0, 0.5f}, {1.0, 1.0f}}) {
    process->adjustments["contrast"] = contrast;
    update(formatWithRecord(kCameraMatrix, {0.3457, 0.3585}));
    EXPECT_EQ(scalar(names::outputContrast), expected) << contrast;
  }
}

TEST_F(ColorNegativeRenderer, FeatureMatricesPackTheCubicFitAsTheProgramReadsIt) {
  update(formatWithRecord(kCameraMatrix, {0.3457, 0.3585}, "nikon"));
  // The program's polynomial on the recorded matrices, against the fit's own prediction.
  const double r = 0.3, g = 0.7, b = 1.1;
  // The triples follow the fit's feature order, three features to a matrix. Triple k, entry j is
  // row 3k + j of xd2pd9: r²b is k = 3, j = 1, so row 10. The constant, row 18, is the separate
  // vector.
  const double triples[6][3] = {{r, g, b},         {r * g, g * b, b * r},         {r * r, g * g, b * b},
                                {r * r * g, r * r * b, g * g * r}, {g * g * b, b * b * r, b * b * g}, {r * r * r, g * g * g, b * b * b}};
  const char* matrices[6] = {names::xd2pd9A, names::xd2pd9B, names::xd2pd9C,
                             names::xd2pd9D, names::xd2pd9E, names::xd2pd9F};
  const Eigen::RowVectorXd predicted =
      ColorNegativeProcess2023::response3ToResponse9({r, g, b}).transpose() * process->xd2pd9;
  for (int c = 0; c < 3; ++c) {
    double pd = vec3(names::xd2pd9G)[c];
    // The output channel is the matrix row and the feature its column, the transpose of the layout
    // in xd2pd9.
    for (int k = 0; k < 6; ++k)
      for (int j = 0; j < 3; ++j) pd += mat3(matrices[k], c, j) * triples[k][j];
    // The uniforms are floats, so the tolerance grows with the size of the predicted value.
    EXPECT_NEAR(pd, predicted(c), 1e-4 * (1 + std::fabs(predicted(c)))) << c;
  }
}

TEST_F(ColorNegativeRenderer, UnusableColourRecordFallsBackToSRGB) {
  // No colour records: the default record's zero matrix has no inverse.
  ImageFormat noRecords;
  noRecords.colorSpace = RAW;
  const std::string out = update(noRecords);
  EXPECT_NE(out.find("converting it as sRGB"), std::string::npos);
  // The sRGB record: linear sRGB white becomes the D50 white (its D65 adapted to D50).
  for (int r = 0; r < 3; ++r) {
    // The sum of a row is the transform's result for the input (1, 1, 1), which is linear sRGB
    // white.
    const double row = mat3(names::inputColorSpaceTransform, r, 0) + mat3(names::inputColorSpaceTransform, r, 1) +
                       mat3(names::inputColorSpaceTransform, r, 2);
    EXPECT_NEAR(row, ILLUMINANT_D50_XYZ[r], 2e-3) << r;
  }
  // All recorded values are checked, because one NaN or infinity from a failed inverse could
  // spread into uniforms that do not come straight from the matrix.
  for (const auto& [name, value] : program().floatUniforms) EXPECT_TRUE(std::isfinite(value)) << name;
  for (const auto& [name, value] : program().vec3Uniforms)
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isfinite(value[c])) << name;
  for (const auto& [name, value] : program().matrixUniforms)
    for (int c = 0; c < 9; ++c) EXPECT_TRUE(std::isfinite(value.val[c])) << name;

  // A camera sensor takes the film-base density from the record: it too must be finite.
  SetUp();
  ImageFormat canon = noRecords;
  canon.metadata.make = "canon";
  EXPECT_NE(update(canon).find("converting it as sRGB"), std::string::npos);
  // The zero matrix would turn the reference into native values of 0, whose -log2 is infinite; the
  // sRGB record has to be in place before the density is computed.
  for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isfinite(process->scannerBaseDensity[c]));
  for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isfinite(vec3(names::dMin)[c]));
}

TEST_F(ColorNegativeRenderer, StoredSensorOfTooFewCurvesIsReplaced) {
  profiles::Sensor stored = SystemProfileRegistry::instance()->getSensor(SystemProfileRegistry::SENSOR_SONY);
  stored.id = "my-scanner";
  // The id is unknown to the catalogue, so the checks below can tell the stored sensor from a
  // replacement.
  stored.spectralSensitivities.resize(1);
  test::captureStdout([&] { process->applyProperties({{"sensor", stored.toJSON()}}); });
  ASSERT_EQ(process->sensor.id, "my-scanner");
  ASSERT_EQ(process->sensor.spectralSensitivities.size(), 1u);
  // Counting starts again here, so that a change announced while the stored sensor was applied is
  // left out.
  emissions = 0;
  const std::string out = update(formatWithRecord(kCameraMatrix, {0.3457, 0.3585}, "nikon"));
  EXPECT_NE(out.find("\"my-scanner\" has 1 spectral sensitivity curves instead of 3"), std::string::npos);
  // The replacement is picked by the camera make, just as for a process without a sensor.
  EXPECT_EQ(process->sensor.id, SystemProfileRegistry::SENSOR_NIKON);
  EXPECT_EQ(emissions, 1);
  // A single fit shows that the sensor was replaced before fitting, not after a first attempt with
  // one curve.
  EXPECT_EQ(process->fitCount(), 1);
  EXPECT_TRUE(process->xd2pd9.allFinite());
}

}  // namespace
}  // namespace halidor
