// The colour print process: its filter curves, fields and automatic lists, and its renderer
// set-up read back from the values the renderer's program records (no GL call happens before
// a draw): when the combined table is rebuilt, into which storage, the input matrix, the
// filter pack and the fallbacks for unusable inputs. The first render builds the papers and a
// spectral estimator (seconds), so one process is shared by the set-up tests.
#include <gtest/gtest.h>

#include <cmath>

#include "core/color.h"
#include "gpu/gl_renderer.h"
#include "gpu/programs.h"
#include "process/process.ra4.h"
#include "profiles/profileregistry.h"
#include "profiles/spectral.h"
#include "profiles/spectralestimator.h"
#include "process_support.h"
#include "support/capture.h"

namespace halidor {
namespace {

using profiles::SystemProfileRegistry;
namespace names = programs::legacy;

// A process that has not rendered yet, so its combined table is still unfilled. That is enough for
// the tests of fields and curves and avoids the slow first build.
std::shared_ptr<RA4ColorPrintProcess> makeProcess() { return test::makeQuietly<RA4ColorPrintProcess>(); }

TEST(RA4Process, IdentityFieldsAndAutomaticLists) {
  auto process = makeProcess();
  EXPECT_EQ(process->className(), "process.RA4");
  EXPECT_TRUE(process->isNegative());
  EXPECT_EQ(process->currentImplementationVersion(), 0);
  EXPECT_EQ(process->sensor.id, SystemProfileRegistry::SENSOR_XYZ);
  EXPECT_EQ(process->illuminant.id, SystemProfileRegistry::PROFILE_ILLUMINANT_D50);
  // No paper has been chosen before the first render, and -1 can match no paper index.
  EXPECT_EQ(process->lastPaperIndex, -1);
  EXPECT_EQ(process->exposureNormalisation, 1.0);
  EXPECT_EQ(process->combinedProfile.populated, 0);
  EXPECT_EQ(process->combinedProfile.sampleCount, 64);
  const struct {
    const char* name;
    int paradigm;
    double minimum, maximum, defaultValue, step, unit;
  } expected[] = {{"exposure", 0, -5, 5, 0, 0.1, 1.0},
                  {"yellowFilter", 3, -100, 1600, 100, 5, 50},
                  {"magentaFilter", 4, -100, 1600, 100, 5, 50},
                  {"contrast", 1, -1, 1, 0, 0.1, 1.0},
                  {"brightness", 2, -1, 1, 0, 0.1, 1.0}};
  // The loop indexes both lists together, so a difference in length has to end the test here.
  ASSERT_EQ(process->fields.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const ProcessAdjustmentField& f = process->fields[i];
    EXPECT_EQ(f.name, expected[i].name);
    EXPECT_EQ(int(f.paradigm), expected[i].paradigm);
    EXPECT_EQ(f.minimum, expected[i].minimum);
    EXPECT_EQ(f.maximum, expected[i].maximum);
    EXPECT_EQ(f.defaultValue, expected[i].defaultValue);
    EXPECT_EQ(f.step, expected[i].step);
    EXPECT_EQ(f.unit, expected[i].unit);
  }
  // The lists do not depend on the input format. Contrast and brightness get a fixed automatic
  // value of 0, while exposure and the two filters are named as fields that need the sophisticated
  // adjustment.
  for (const ImageFormat& format : {ImageFormat::SRGBFormat(bgr), ImageFormat::XYZFormat()}) {
    EXPECT_EQ(process->getSimpleAutoAdjustments(format),
              (std::unordered_map<std::string, double>{{"contrast", 0.0}, {"brightness", 0.0}}));
    EXPECT_EQ(process->getSophisticatedAutoAdjustmentFields(format),
              (std::vector<std::string>{"exposure", "yellowFilter", "magentaFilter"}));
  }
  process->adjustments["exposure"] = -1.5;
  EXPECT_DOUBLE_EQ(process->getLinearExposureMultiplier(), std::pow(2.0, -1.5));
  // Entry 3 lies on the flat part of the curve, before the falling edge that starts at entry 27.
  EXPECT_EQ(curveToVector(process->heatFilter)(3), 0.9);
  EXPECT_EQ(curveToVector(process->heatFilter).size(), 44);
}

// The curves have 44 samples, 10 nm apart from 360 nm: entry 17 is 360 + 170 = 530 nm and entry 29
// is 650 nm.
TEST(RA4Process, FilterCurves) {
  auto process = makeProcess();
  const Curve uvEdge = pseudoOrganicCurve(430, 30), heatEdge = pseudoOrganicCurve(630, 50);
  for (int i = 0; i < 44; ++i) {
    // The ultraviolet edge is followed up to entry 7 (430 nm). From entry 8 (440 nm) the filter
    // passes everything, exactly 1.0, whatever tail the organic curve has there.
    EXPECT_EQ(process->uvCutFilter[i], i < 8 ? uvEdge[i] : 1.0) << i;
    // The heat filter passes a flat 0.9 up to entry 26 (620 nm) and follows the falling edge,
    // scaled by the same 0.9, from 630 nm on.
    EXPECT_EQ(process->heatFilter[i], i < 27 ? 0.9 : 0.9 * heatEdge[i]) << i;
  }
  // A transmission of 0 is a density of -log10(2^-126) = 37.93 before normalising to peak 1.
  const double floorDensity = -std::log10(1.1754943508222875e-38);
  EXPECT_NEAR(floorDensity, 37.93, 0.005);
  EXPECT_EQ(process->magentaFilterDensity.max(), 1.0);
  EXPECT_EQ(process->yellowFilterDensity.max(), 1.0);
  EXPECT_NEAR(process->magentaFilterDensity[17], 1.0, 1e-15);               // 530 nm, transmission 0
  // Half transmission is a density of 0.301, and dividing by the floor density of 37.93 leaves
  // about 0.0079. Ordinary densities are therefore tiny beside the peak of 1.
  EXPECT_NEAR(process->magentaFilterDensity[14], std::log10(2.0) / floorDensity, 1e-12);  // 500 nm, 0.5
  EXPECT_NEAR(process->yellowFilterDensity[0], 1.0, 1e-15);
  EXPECT_NEAR(process->yellowFilterDensity[29], -std::log10(0.93) / floorDensity, 1e-12);  // 650 nm
}

// All tests of this fixture share one process and one renderer, and the renderer keeps the
// uniforms of the latest update. A test that changes adjustments has to clear them again, and one
// that reads uniforms of its own has to call update() first.
class RA4Renderer : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    test::captureStdout([] {
      renderer = std::make_shared<GLRenderer>();
      process = std::make_shared<RA4ColorPrintProcess>();
      // This update builds the table; the first test examines the state it leaves, before any
      // other test has touched it.
      process->updateRenderer(ImageFormat::SRGBFormat(rgb), renderer);
    });
  }
  static void TearDownTestSuite() {
    // Both are released here explicitly, since as statics they would otherwise live until the
    // program's exit.
    process.reset();
    renderer.reset();
  }

 protected:
  // Updates the shared renderer from the given process, which may be a clone, and returns what was
  // printed so that tests can search it for warnings.
  static std::string update(RA4ColorPrintProcess& p, const ImageFormat& format = ImageFormat::SRGBFormat(rgb)) {
    return test::captureStdout([&] { p.updateRenderer(format, renderer); });
  }
  static GLShader& program() { return *renderer->mainProgram(); }
  static double mat3(const char* name, int r, int c) { return test::recordedMatrix(*renderer, name)(r, c); }
  // The factor expected on the input matrix at zero exposure, taken from the upper end of the
  // table's second axis: a maximum of -3 would give 2^3 = 8. It is read from the process each time
  // because a rebuild can change the maximum.
  static float k(const RA4ColorPrintProcess& p) { return float(std::pow(2.0, -p.combinedProfile.maximums[1])); }

  inline static std::shared_ptr<GLRenderer> renderer;
  inline static std::shared_ptr<RA4ColorPrintProcess> process;
};

TEST_F(RA4Renderer, FirstRenderBuildsTheTableOverTheEstimatorsRange) {
  ASSERT_EQ(process->combinedProfile.populated, 1);
  // The paper is dereferenced further down, so a missing one has to stop the test here.
  ASSERT_NE(process->paper, nullptr);
  EXPECT_EQ(process->lastPaperIndex, 0);
  EXPECT_EQ(process->lastSensor.id, SystemProfileRegistry::SENSOR_XYZ);
  EXPECT_EQ(process->paperSensitivityMatrix.rows(), 3);
  EXPECT_EQ(process->paperSensitivityMatrix.cols(), 44);
  EXPECT_GT(process->exposureNormalisation, 0.0);
  // A new process starts at exactly 1.0, so any other value shows that the normalisation was
  // computed.
  EXPECT_NE(process->exposureNormalisation, 1.0);
  std::shared_ptr<TriColorSpectralEstimator> estimator;
  // The cache is asked with the process's own illuminant, sensor and medium, so the estimator
  // describes the same conditions as the table under test.
  test::captureStdout(
      [&] { estimator = spectralEstimatorCache.get(process->illuminant, process->sensor, process->medium); });
  const auto lo = estimator->minimumLogResponses(), hi = estimator->maximumLogResponses();
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_EQ(process->combinedProfile.minimums[axis], lo[axis]);
    EXPECT_EQ(process->combinedProfile.maximums[axis], hi[axis]);
    // The uniform holds single precision, so the double is rounded in the same way before the
    // exact comparison.
    EXPECT_EQ(program().vec3Uniforms.at(names::inputLUT_minimums)[axis], float(lo[axis]));
  }
  EXPECT_EQ(renderer->programName(), names::name);
  EXPECT_EQ(program().intUniforms.at(names::inputLUT_inputColorSpace), 5);
  EXPECT_EQ(program().intUniforms.at(names::workingColorSpaceToXYZLUT_inputColorSpace), 5);
  EXPECT_EQ(program().matTextureUniforms.at(names::inputLUT).data, process->combinedProfile.cells.data);
  EXPECT_EQ(program().matTextureUniforms.at(names::workingColorSpaceToXYZLUT).data, process->paper->lut.cells.data);
  // Brighter negatives expose the paper more: along the neutral axis every layer's exposure rises.
  double dark[3], bright[3];
  // Two points on the diagonal of the table, one unit inside each end of its logarithmic range, so
  // neither lookup sits on the border.
  const double in0[3] = {lo[0] + 1, lo[1] + 1, lo[2] + 1}, in1[3] = {hi[0] - 1, hi[1] - 1, hi[2] - 1};
  process->combinedProfile.getValue(in0, dark);
  process->combinedProfile.getValue(in1, bright);
  for (int c = 0; c < 3; ++c) EXPECT_GT(bright[c], dark[c]);
}

TEST_F(RA4Renderer, InputMatrixIsTheExposureTimesTheInputsColourMatrix) {
  RA4ColorPrintProcess& p = *process;
  // The process is shared, so anything an earlier test left behind is removed before the default
  // matrix is checked.
  p.adjustments.clear();
  update(p);
  // The sRGB record's native-to-XYZ matrix, unadapted.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(mat3(names::inputColorSpaceToWorkingColorSpaceMatrix, r, c), k(p) * sRGBToXYZMatrix[r][c],
                  1e-6 * k(p));
  const float before = mat3(names::inputColorSpaceToWorkingColorSpaceMatrix, 1, 1);
  p.adjustments["exposure"] = 1.0;
  update(p);
  // One stop more doubles the entry. The white balance has no part in this matrix, since the
  // filters act through the colour balance matrix instead.
  EXPECT_FLOAT_EQ(mat3(names::inputColorSpaceToWorkingColorSpaceMatrix, 1, 1), 2 * before);
  p.adjustments["brightness"] = 0.25;
  p.adjustments["contrast"] = -1.0;
  update(p);
  EXPECT_EQ(program().floatUniforms.at(names::outputBrightness), 0.25f);
  EXPECT_EQ(program().floatUniforms.at(names::outputContrast), 0.0f);
  p.adjustments.clear();
}

TEST_F(RA4Renderer, FiltersActThroughUniformsWithoutARebuild) {
  RA4ColorPrintProcess& p = *process;
  // The address of the cells serves as the mark of a rebuild, because a rebuild goes into new
  // storage.
  const void* cells = p.combinedProfile.cells.data;
  update(p);
  // Reads the diagonal of the colour balance matrix, one factor for each paper layer in the order
  // red, green, blue.
  auto balance = [] {
    return cv::Vec3f(mat3(names::colorBalanceMultiplierMatrix, 0, 0), mat3(names::colorBalanceMultiplierMatrix, 1, 1),
                     mat3(names::colorBalanceMultiplierMatrix, 2, 2));
  };
  const cv::Vec3f defaults = balance();
  // The factors are normalised to a sum of 1, so the filters shift the balance between the layers
  // and leave the overall exposure to its own field.
  EXPECT_NEAR(defaults[0] + defaults[1] + defaults[2], 1.0, 1e-6);
  EXPECT_EQ(mat3(names::colorBalanceMultiplierMatrix, 0, 1), 0.0f);
  p.adjustments["yellowFilter"] = 300.0;
  update(p);
  EXPECT_EQ(p.combinedProfile.cells.data, cells);
  EXPECT_EQ(p.combinedProfile.populated, 1);
  // More yellow filtration takes blue light from the paper's blue-sensitive layer.
  EXPECT_LT(balance()[2], defaults[2]);
  p.adjustments["yellowFilter"] = 0.0;
  p.adjustments["magentaFilter"] = 0.0;
  update(p);
  // With both filters at 0 their densities contribute a factor of 10^0 = 1, so only the
  // ultraviolet cut remains, and it remains bit for bit.
  EXPECT_TRUE(p.filterPackTransmission == p.uvCutFilter);
  p.adjustments.clear();
}

TEST_F(RA4Renderer, CloneCarriesTheTableAndARebuildNeverWritesTheSourcesCells) {
  std::shared_ptr<Process> copy;
  test::captureStdout([&] { copy = process->clone(); });
  auto clone = std::static_pointer_cast<RA4ColorPrintProcess>(copy);
  EXPECT_EQ(clone->combinedProfile.cells.data, process->combinedProfile.cells.data);
  // The clone shares the cells but has a signal of its own, so its changes do not reach listeners
  // of the source.
  EXPECT_NE(clone->changed, process->changed);
  update(*clone);
  // The clone also carries the profiles its table was built for, so an update with nothing changed
  // finds the table current and keeps the shared cells.
  EXPECT_EQ(clone->combinedProfile.cells.data, process->combinedProfile.cells.data);

  // The cells of a table as one row of floats.
  auto flat = [](const cv::Mat& cells) { return cv::Mat(1, int(cells.total()) * cells.channels(), CV_32F, cells.data); };
  const cv::Mat before = flat(process->combinedProfile.cells).clone();
  // Calling the build directly forces a new table although no profile has changed.
  test::captureStdout([&] { clone->makeCombinedProfile(); });
  EXPECT_NE(clone->combinedProfile.cells.data, process->combinedProfile.cells.data);
  EXPECT_EQ(clone->combinedProfile.populated, 1);
  // Had the rebuild written into the shared storage, the source's cells would now differ from the
  // snapshot or at least share an address with the clone's.
  EXPECT_EQ(cv::norm(before, flat(process->combinedProfile.cells), cv::NORM_INF), 0.0);
  // Same profiles, same table.
  EXPECT_EQ(cv::norm(before, flat(clone->combinedProfile.cells), cv::NORM_INF), 0.0);
}

TEST_F(RA4Renderer, UnusableColourRecordFallsBackToSRGB) {
  // A clone starts with the finished table, so the test costs no new build, and the shared process
  // stays as it was.
  auto p = std::static_pointer_cast<RA4ColorPrintProcess>(process->clone());
  ImageFormat noRecords;
  noRecords.colorSpace = RAW;
  const std::string out = update(*p, noRecords);
  EXPECT_NE(out.find("converting it as sRGB"), std::string::npos);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(mat3(names::inputColorSpaceToWorkingColorSpaceMatrix, r, c), k(*p) * sRGBToXYZMatrix[r][c],
                  1e-6 * k(*p));
}

TEST_F(RA4Renderer, StoredSensorOfTooFewCurvesIsReplacedByTheStandardCamera) {
  auto p = std::static_pointer_cast<RA4ColorPrintProcess>(process->clone());
  profiles::Sensor stored = p->sensor;
  stored.id = "two-channel";
  stored.spectralSensitivities.resize(2);
  p->sensor = stored;
  int emissions = 0;
  // The slot is connected to the clone's own signal, which the shared process does not emit, so
  // the count belongs to this test alone.
  p->changed->connect([&] { ++emissions; });
  const std::string out = update(*p);
  EXPECT_NE(out.find("\"two-channel\" has 2 spectral sensitivity curves instead of 3"), std::string::npos);
  EXPECT_EQ(p->sensor.id, SystemProfileRegistry::SENSOR_XYZ);
  // Replacing the sensor changes the process's state, so listeners have to hear of it, and exactly
  // once.
  EXPECT_EQ(emissions, 1);
}

// Last: builds the estimator of a second sensor (seconds).
TEST_F(RA4Renderer, AnotherSensorRebuildsAndTakesTheInputAsItsOwnSpace) {
  // This works on the shared process itself and leaves it with the other sensor, so a test placed
  // after it would no longer find the XYZ set-up.
  RA4ColorPrintProcess& p = *process;
  const void* cells = p.combinedProfile.cells.data;
  const auto canon = SystemProfileRegistry::instance()->getSensor(SystemProfileRegistry::SENSOR_CANON);
  test::captureStdout([&] { p.applyProperties({{"sensor", canon.toJSON()}}); });
  update(p);
  EXPECT_NE(p.combinedProfile.cells.data, cells);
  EXPECT_EQ(p.lastSensor.id, SystemProfileRegistry::SENSOR_CANON);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_FLOAT_EQ(mat3(names::inputColorSpaceToWorkingColorSpaceMatrix, r, c), r == c ? k(p) : 0.0f);
}

}  // namespace
}  // namespace halidor
