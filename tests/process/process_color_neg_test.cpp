// The colour-negative process's object: process-wide tables, Williams–Clapper splines, the
// print tables built by the constructor, its fields, automatic lists, JSON and copies.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "core/color.h"
#include "process/process.color_neg.h"
#include "profiles/profileregistry.h"
#include "process_support.h"
#include "support/capture.h"

namespace halidor {
namespace {

using profiles::SystemProfileRegistry;

// Tests get a process of their own here, so changes to adjustments or signal connections don't
// carry over to the next test. Construction also fills the process-wide tables if they don't exist
// yet, which is why the tests of those tables call this and drop the result.
std::shared_ptr<ColorNegativeProcess2023> makeProcess() { return test::makeQuietly<ColorNegativeProcess2023>(); }

// First in this program: the tables do not exist until the first construction, and eight
// constructions at once build them once.
TEST(ColorNegativeStatics, ConcurrentConstructionBuildsTheTablesOnce) {
  // The check needs a program in which nothing has been constructed. If the test order is shuffled
  // or the test is repeated, the tables already exist and nothing concurrent is left to observe,
  // so it skips instead of passing emptily.
  if (ColorNegativeProcess2023::initializedStaticMembers) GTEST_SKIP() << "an earlier test built the tables";
  std::vector<std::thread> threads;
  // Both vectors get their full size before the threads start. Each thread writes only its own
  // element, so no lock is needed and no reallocation can move the storage.
  std::vector<const void*> chartData(8), sensitivityData(8);
  test::captureStdout([&] {
    // The index is captured by value because the loop goes on changing it while earlier threads
    // run. The joins happen inside the captured block, so the threads have finished before the
    // capture ends.
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        ColorNegativeProcess2023 process;
        // The buffers belong to the class and outlive this local process, so their addresses can
        // be compared after the join. Equal addresses mean that all eight threads saw the same
        // tables.
        chartData[t] = ColorNegativeProcess2023::colorChartSamplesXYZ.data;
        sensitivityData[t] = ColorNegativeProcess2023::printingDensitySensitivities.data();
      });
    for (auto& thread : threads) thread.join();
  });
  ASSERT_TRUE(ColorNegativeProcess2023::initializedStaticMembers);
  for (int t = 1; t < 8; ++t) {
    EXPECT_EQ(chartData[t], chartData[0]);
    EXPECT_EQ(sensitivityData[t], sensitivityData[0]);
  }
  // A ninth construction, now on a single thread, must find the tables ready and leave the chart's
  // buffer where it is.
  makeProcess();
  EXPECT_EQ(ColorNegativeProcess2023::colorChartSamplesXYZ.data, chartData[0]);
}

TEST(ColorNegativeStatics, PrintingDensityTablesAreNormalisedColumns) {
  makeProcess();
  const auto& sensitivities = ColorNegativeProcess2023::printingDensitySensitivities;
  ASSERT_EQ(sensitivities.rows(), 38);
  ASSERT_EQ(sensitivities.cols(), 3);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(sensitivities.col(c).sum(), 1.0, 1e-12);
  // The 550 nm green entry is 1 of a column summing to 2.0833; 700 nm red 0.8776 of 4.6955.
  EXPECT_NEAR(sensitivities(19, 1), 1.0 / 2.0833, 1e-12);
  // Rows run in steps of 10 nm from 360 nm, so row 34 is 360 + 340 = 700 nm and row 11 below is
  // 470 nm. Columns are red, green, blue.
  EXPECT_NEAR(sensitivities(34, 0), 0.8776 / 4.6955, 1e-12);
  EXPECT_NEAR(sensitivities(11, 2), 0.9339 / 2.869, 1e-12);
  const auto& light = ColorNegativeProcess2023::printingDensityStandardIlluminant;
  ASSERT_EQ(light.size(), 38);
  EXPECT_EQ(light(20), 1.0);   // 560 nm
  EXPECT_EQ(light(37), 1.1782);  // 730 nm
}

// CIE L*a*b* (D50) to XYZ written from the standard's formulas, apart from the engine's.
void referenceLabToXYZ(const double lab[3], double xyz[3]) {
  const double white[3] = {0.96422, 1.0, 0.82521};
  // These are the exact fractions, not the rounded 0.008856 and 903.3. Their product is exactly 8,
  // the L* at which the cube and the straight line meet.
  const double epsilon = 216.0 / 24389.0, kappa = 24389.0 / 27.0;
  const double fy = (lab[0] + 16) / 116, fx = fy + lab[1] / 500, fz = fy - lab[2] / 200;
  const double xr = fx * fx * fx > epsilon ? fx * fx * fx : (116 * fx - 16) / kappa;
  // Y is decided on L* itself, while X and Z test the cube of their own f. Chart row 2 with L*
  // 8.05 lies just above the limit of 8: fy = 24.05 / 116 = 0.2073, and its cube is about 0.0089.
  const double yr = lab[0] > kappa * epsilon ? fy * fy * fy : lab[0] / kappa;
  const double zr = fz * fz * fz > epsilon ? fz * fz * fz : (116 * fz - 16) / kappa;
  xyz[0] = xr * white[0];
  xyz[1] = yr * white[1];
  xyz[2] = zr * white[2];
}

TEST(ColorNegativeStatics, ChartHoldsTheReferenceRowsAndItsLayout) {
  makeProcess();
  const cv::Mat& chart = ColorNegativeProcess2023::colorChartSamplesXYZ;
  ASSERT_EQ(chart.rows, 140);
  ASSERT_EQ(chart.cols, 3);
  ASSERT_EQ(chart.type(), CV_32F);
  // Rows (1-based) and L*a*b* given for the reference chart.
  const struct {
    int row;
    double lab[3];
  } given[] = {{1, {96.71, -0.62, 2.06}},   {2, {8.05, 0.17, -0.69}},    {3, {49.76, 0.11, 0.72}},
               {4, {96.72, -0.63, 2.06}},   {12, {33.02, 52.0, -10.3}},  {14, {30.54, 50.39, -41.79}},
               {15, {49.56, -13.9, -49.65}}};
  // Row numbers are 1-based, so 1 is subtracted for the matrix index. The tolerance of 1e-6 leaves
  // room for the chart being stored as float while the reference is computed in double.
  for (const auto& g : given) {
    double xyz[3];
    referenceLabToXYZ(g.lab, xyz);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(chart.at<float>(g.row - 1, c), xyz[c], 1e-6) << "row " << g.row;
  }
  // Rows 1 to 10 are white, black and grey repeating, row 11 grey: neutral (|a*|, |b*| small).
  for (int row = 0; row < 11; ++row) {
    const double xyz[3] = {chart.at<float>(row, 0), chart.at<float>(row, 1), chart.at<float>(row, 2)};
    double lab[3];
    xyzToLabD50(xyz, lab);
    // Row index 10 needs its own case: 10 % 3 is 1, which would ask for black, but the eleventh
    // patch is grey. Index 9 still follows the pattern, since 9 % 3 is 0 and gives white.
    const double expectedL = row == 10 ? 50 : (row % 3 == 0 ? 96 : row % 3 == 1 ? 8 : 50);
    EXPECT_NEAR(lab[0], expectedL, 2.0) << "row " << row + 1;
    // The limit has to admit the white patch, which isn't perfectly neutral: hypot(0.62, 2.06) is
    // about 2.15.
    EXPECT_LT(std::hypot(lab[1], lab[2]), 2.5) << "row " << row + 1;
  }
  const auto& densities = ColorNegativeProcess2023::colorChartPrintDensities;
  ASSERT_EQ(densities.rows(), 140);
  ASSERT_EQ(densities.cols(), 3);
  // The densities must stay within 0 to 4, the same range the replica test expects of every
  // estimate.
  EXPECT_GE(densities.minCoeff(), 0.0);
  EXPECT_LE(densities.maxCoeff(), 4.0);
}

TEST(WilliamsClapper, TransmissionToReflectanceSplineHitsTheTable) {
  const DoubleBSpline spline = getTransmissionToReflectanceSpline();
  EXPECT_NEAR(spline(0.0), 0.0, 1e-12);  // the spline gives about 9e-16
  EXPECT_NEAR(spline(0.575), 1.647, 1e-12);
  // The table's 401 entries lie 0.025 apart, so the last is at 10.0. From 0.575 on it is a
  // straight line: 377 steps of 0.05 above 1.647 give 18.85 + 1.647 = 20.497.
  EXPECT_NEAR(spline(10.0), 20.497, 1e-9);
  EXPECT_NEAR(spline(0.1), 0.503, 1e-12);
  ASSERT_EQ(transmissionToReflectanceCurveWilliamsClapper.size(), 401u);
  // Past 0.575 the table rises by 0.05 per 0.025.
  EXPECT_NEAR(transmissionToReflectanceCurveWilliamsClapper[24], 1.697, 1e-12);
}

TEST(WilliamsClapper, ReflectanceToTransmissionTableIsTheScanOfTheFirst) {
  const DoubleBSpline spline = getReflectanceToTransmissionSpline();
  const auto& table = reflectanceToTransmissionCurveWilliamsClapper;
  // Entries lie 0.1 of reflection density apart, so 206 of them cover 0 to 20.5.
  ASSERT_EQ(table.size(), 206u);
  EXPECT_EQ(table[0], 0.0);
  EXPECT_NEAR(table[1], 0.0122, 1e-9);
  EXPECT_NEAR(table[2], 0.0277, 1e-9);
  EXPECT_NEAR(table.back(), 9.9991, 1e-9);
  // Equal or falling neighbours would make the inverse ambiguous, so the rise must be strict.
  for (size_t i = 1; i < table.size(); ++i) EXPECT_GT(table[i], table[i - 1]) << i;
  EXPECT_NEAR(spline(0.1), 0.0122, 1e-9);
  // Each entry prints within 0.005 of its reflection density.
  const DoubleBSpline forward = getTransmissionToReflectanceSpline();
  // The last entry shows why the tolerance matters. The forward curve ends at 20.497, below the
  // 20.5 asked for; 9.9991 prints at about 20.4952, which is 0.0048 away and still inside 0.005.
  for (size_t i = 0; i < table.size(); ++i) EXPECT_NEAR(forward(table[i]), 0.1 * double(i), 0.005 + 1e-9) << i;
}

TEST(ColorNegativeModel, IdentityAndDefaultProfiles) {
  auto process = makeProcess();
  EXPECT_EQ(process->className(), "process.ColorNegative.2023");
  EXPECT_EQ(process->currentImplementationVersion(), 2);
  EXPECT_TRUE(process->isNegative());
  // The ids are written out instead of taken from the registry's constants, so the test notices a
  // changed constant as well as a changed default.
  EXPECT_EQ(process->filmProfile.id, "58a46088-7cba-40f9-bd6d-fb16d614ac61");
  EXPECT_EQ(process->illuminant.id, "4312c0e3-3017-4294-8a3a-5c0a59010cb2");
  EXPECT_EQ(process->sensor.id, "");
  // Construction alone runs no fit: the matrix is still empty and the counter is at zero.
  EXPECT_EQ(process->xd2pd9.size(), 0);
  EXPECT_EQ(process->fitCount(), 0);
}

TEST(ColorNegativeModel, PrintCurveTablesAreSampledInLog2Exposure) {
  auto process = makeProcess();
  // The limits are the ends of the log10 exposure range, -1.7 and 1.3, multiplied by log2(10) =
  // 3.3219.
  EXPECT_DOUBLE_EQ(process->sensiMin, -5.647277761308516);
  EXPECT_DOUBLE_EQ(process->sensiMax, 4.318506523353571);
  const cv::Mat* tables[3] = {&process->sensiC, &process->sensiM, &process->sensiY};
  // Row i lies at log10 exposure -1.7 + 3 i / 4095, so rows 819 k' meet control point 4 k'.
  const float points[3][5] = {{0, 0.0559, 1.3717, 4.0937, 4.7357},
                              {0, 0.0562, 1.369, 4.0642, 4.6793},
                              {0, 0.0561, 1.3694, 4.0915, 4.7221}};
  const float last[3] = {4.8389f, 4.7772f, 4.8207f};
  for (int c = 0; c < 3; ++c) {
    ASSERT_EQ(tables[c]->rows, 4096);
    ASSERT_EQ(tables[c]->cols, 1);
    ASSERT_EQ(tables[c]->type(), CV_32F);
    // Five equal parts of 4095 rows are 819 rows each, or 0.6 in log10 exposure, which is four
    // control points of 0.15. For k = 2 this reads row 1638, where the curve must pass through
    // control point 8, 1.3717 for the first table.
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(tables[c]->at<float>(819 * k, 0), points[c][k], 2e-6) << c << " " << k;
    EXPECT_NEAR(tables[c]->at<float>(4095, 0), last[c], 2e-6);
    // Rising, but for the spline's ripple of about 1e-6 on the flat toe (0.0026, 0.0026).
    for (int i = 1; i < 4096; ++i) ASSERT_GE(tables[c]->at<float>(i, 0), tables[c]->at<float>(i - 1, 0) - 1e-5f);
  }
}

TEST(ColorNegativeModel, DyeCurveIsStretchedAndResampled) {
  auto process = makeProcess();
  ASSERT_EQ(process->dyeToLogYControlPoints.rows, 34);
  // The stretch leaves the first point alone, because d is 0 there and 0 to the power 1 is 0.
  EXPECT_FLOAT_EQ(process->dyeToLogYControlPoints(0, 0), 0.078f);
  EXPECT_NEAR(process->dyeToLogYControlPoints(33, 0), 3.649648, 5e-6);
  // 1.9051 at dye 2.55: 0.078 + 1.1 d^(d / 12 + 1) with d = 1.8271.
  const double d = 1.9051 - 0.078;
  // The stretch lifts this point from 1.9051 to about 2.281. The tolerance allows for the control
  // points being floats.
  EXPECT_NEAR(process->dyeToLogYControlPoints(17, 0), 0.078 + 1.1 * std::pow(d, d / 12 + 1), 1e-5);
  ASSERT_EQ(process->dyeToLogY.rows, 4096);
  ASSERT_EQ(process->dyeToLogY.type(), CV_32F);
  EXPECT_NEAR(process->dyeToLogY.at<float>(0, 0), 0.078f, 1e-6);
}

TEST(ColorNegativeModel, FieldsInDeclarationOrder) {
  auto process = makeProcess();
  const struct {
    const char* name;
    int paradigm;
    double minimum, maximum, defaultValue, step, unit;
  } expected[] = {
      {"exposure", 0, -2, 4, 0, 0.01, 0.1},         {"yellowFilter", 3, -3, 6, 0.5, 0.01, 0.1},
      {"magentaFilter", 4, -3, 6, 0.5, 0.01, 0.1},  {"denoising", 6, 0, 1, 0.08, 0.01, 0.05},
      {"sharpening", 7, 0, 2, 0.2, 0.01, 0.05},     {"scanningFlareCorrection", 8, 0, 0.05, 0.01, 0.001, 0.005},
      {"highlightRecovery", 8, 0, 1, 0, 0.01, 0.1}, {"shadowRecovery", 8, 0, 1, 0, 0.01, 0.1},
      {"contrast", 1, -1, 1, 0, 0.1, 1.0},          {"brightness", 2, -1, 1, 0, 0.1, 1.0},
  };
  // The size is asserted, not just expected, because the loop indexes the process's fields by the
  // length of this table.
  ASSERT_EQ(process->fields.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const ProcessAdjustmentField& f = process->fields[i];
    EXPECT_EQ(f.name, expected[i].name);
    EXPECT_EQ(int(f.paradigm), expected[i].paradigm) << f.name;
    EXPECT_EQ(f.minimum, expected[i].minimum) << f.name;
    EXPECT_EQ(f.maximum, expected[i].maximum) << f.name;
    EXPECT_EQ(f.defaultValue, expected[i].defaultValue) << f.name;
    EXPECT_EQ(f.step, expected[i].step) << f.name;
    EXPECT_EQ(f.unit, expected[i].unit) << f.name;
  }
}

TEST(ColorNegativeModel, AutomaticLists) {
  auto process = makeProcess();
  for (const ImageFormat& format : {ImageFormat::SRGBFormat(bgr), ImageFormat::XYZFormat()}) {
    // Both formats must give the same lists. Together the two lists name eight of the ten fields;
    // denoising and sharpening are in neither.
    const auto simple = process->getSimpleAutoAdjustments(format);
    const std::unordered_map<std::string, double> expected = {{"contrast", 0.0},
                                                              {"brightness", 0.0},
                                                              {"highlightRecovery", 0.0},
                                                              {"shadowRecovery", 0.0},
                                                              {"scanningFlareCorrection", 0.01}};
    EXPECT_EQ(simple, expected);
    EXPECT_EQ(process->getSophisticatedAutoAdjustmentFields(format),
              (std::vector<std::string>{"exposure", "yellowFilter", "magentaFilter"}));
  }
}

TEST(ColorNegativeProperties, FilmProfileRoundTripsAndSlotsSeeTheNewFilm) {
  auto source = makeProcess();
  auto registry = SystemProfileRegistry::instance();
  source->filmProfile = registry->getColorNegativeFilm(SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_EKTAR_100);
  source->adjustments["exposure"] = 0.75;
  const nlohmann::json properties = source->getProperties();
  ASSERT_TRUE(properties.contains("filmProfile"));
  EXPECT_EQ(properties["filmProfile"]["class"], "profiles.ColorNegativeFilm");

  auto target = makeProcess();
  int emissions = 0;
  std::string filmSeenBySlot;
  // The slot reads the film while the signal is being emitted, so it records the new id only if
  // the film is set before the signal goes out.
  target->changed->connect([&] {
    ++emissions;
    filmSeenBySlot = target->filmProfile.id;
  });
  bool applied = false;
  test::captureStdout([&] { applied = target->applyProperties(properties); });
  EXPECT_TRUE(applied);
  // Film and exposure both arrive in one call, yet listeners must be told once, not once per
  // value.
  EXPECT_EQ(emissions, 1);
  EXPECT_EQ(target->filmProfile.id, SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_EKTAR_100);
  EXPECT_EQ(filmSeenBySlot, SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_EKTAR_100);
  EXPECT_EQ(target->getAdjustmentValue("exposure"), 0.75);
  EXPECT_EQ(target->getProperties(), properties);
  // An id could match while the data behind it doesn't, so a dye density curve is compared as
  // well.
  EXPECT_TRUE(target->filmProfile.dyeDensities[0] == source->filmProfile.dyeDensities[0]);
}

TEST(ColorNegativeProperties, PropertiesWithoutAFilmOrNotAnObjectKeepTheFilm) {
  auto process = makeProcess();
  const std::string film = process->filmProfile.id;
  int emissions = 0;
  process->changed->connect([&] { ++emissions; });
  test::captureStdout([&] {
    EXPECT_TRUE(process->applyProperties({{"exposure", 1.0}}));
    // An array and a bare string hold no properties, even when the string spells a key. Both calls
    // still return true and emit once, which with the first call makes three emissions, and the
    // exposure of 1.0 set before them survives.
    EXPECT_TRUE(process->applyProperties(nlohmann::json::array({1, 2})));
    EXPECT_TRUE(process->applyProperties("filmProfile"));
  });
  EXPECT_EQ(process->filmProfile.id, film);
  EXPECT_EQ(process->getAdjustmentValue("exposure"), 1.0);
  EXPECT_EQ(emissions, 3);

  // An owner that blocked the signal hears nothing, and the block stays.
  process->changed->block();
  test::captureStdout([&] { process->applyProperties({{"exposure", 2.0}}); });
  // This fails if applyProperties ends by unblocking the signal unconditionally instead of
  // restoring the state it found.
  EXPECT_TRUE(process->changed->blocked());
  EXPECT_EQ(emissions, 3);
}

TEST(ColorNegativeCopies, CloneSharesTheTablesAndHasItsOwnSignal) {
  auto process = makeProcess();
  process->adjustments["brightness"] = 0.3;
  int sourceEmissions = 0;
  process->changed->connect([&] { ++sourceEmissions; });
  std::shared_ptr<Process> copy;
  test::captureStdout([&] { copy = process->clone(); });
  // clone() returns the base type. The cast yields null if the copy lost its derived class, so it
  // is asserted before use.
  auto clone = std::dynamic_pointer_cast<ColorNegativeProcess2023>(copy);
  ASSERT_TRUE(clone);
  // Copying a cv::Mat copies the header and shares the pixels. Writing into one of these tables
  // through the clone would therefore change the source too.
  EXPECT_EQ(clone->sensiC.data, process->sensiC.data);
  EXPECT_EQ(clone->dyeToLogY.data, process->dyeToLogY.data);
  EXPECT_NE(clone->changed, process->changed);
  // The two compare equal although their signals differ, so equality doesn't take the signal into
  // account.
  EXPECT_TRUE(*clone == *process);
  test::captureStdout([&] { clone->adjustField("brightness", 1.0); });
  EXPECT_EQ(sourceEmissions, 0);

  // Plain assignment shares the signal; assigning an object to itself keeps it whole.
  ColorNegativeProcess2023& self = *process;
  *process = self;
  // An assignment that released its own members before copying from the source would lose the 21
  // control points and the brightness here.
  EXPECT_EQ(process->sensiControlPoints[0].size(), 21u);
  EXPECT_EQ(process->getAdjustmentValue("brightness"), 0.3);
}

}  // namespace
}  // namespace halidor
