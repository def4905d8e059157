/*
 * Checks CropRotate in four groups: its JSON form, the normalised crop, the transform matrices,
 * and the perspective fit from four source corners. Expected matrices come from hand-written axis
 * rotations, so the transforms are compared with independent arithmetic. The fit tests share a
 * small harness that builds a turned rectangle, runs the fit with stdout captured, and reads the
 * search's progress from the printed score lines. The wording of those lines and of the warnings
 * is therefore part of what is tested. Tilts are read back by decomposing the stored matrix,
 * because only the product of the X and Y rotations is kept, while the Z angle has its own field.
 */
#include "pipeline/croprotate.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>

#include "core/jsonutil.h"
#include "core/transform2d.h"
#include "support/capture.h"

using namespace halidor;

namespace {

constexpr double kPi = std::numbers::pi;

// Rotations about the axes written out, independent of cv::Rodrigues.
cv::Matx33d rotX(double a) { return {1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a)}; }
// The minus sign sits at the lower left, opposite to X and Z, because a positive turn about Y
// takes z towards x. Moving it would reverse the sign of each expected Y tilt.
cv::Matx33d rotY(double a) { return {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)}; }
// A positive angle takes x towards y. Image y points down, so this looks clockwise on screen.
cv::Matx33d rotZ(double a) { return {std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1}; }

// The matrix must hold doubles, since elements are read with at<double>. The size assertions come
// first so that no element is read outside a smaller matrix; when one fails it leaves this helper
// only, and the calling test carries on.
void expectMatrixNear(const cv::Mat& got, const cv::Matx33d& expected, double tolerance, const std::string& what = "") {
  ASSERT_EQ(got.rows, 3);
  ASSERT_EQ(got.cols, 3);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got.at<double>(r, c), expected(r, c), tolerance) << what << " (" << r << ", " << c << ")";
  }
}

void expectPointNear(const cv::Point2d& got, const cv::Point2d& expected, double tolerance, const std::string& what = "") {
  EXPECT_NEAR(got.x, expected.x, tolerance) << what;
  EXPECT_NEAR(got.y, expected.y, tolerance) << what;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// JSON

TEST(CropRotateJSON, DefaultSerialisesExactly) {
  const CropRotate crop;
  EXPECT_EQ(crop.className(), "CropRotate");
  // The text comparison also pins number types: dump() writes doubles with a decimal point, so
  // orientation must stay an integer while rotationZ stays a double. Keys come out in alphabetical
  // order, the default of nlohmann::json.
  EXPECT_EQ(crop.getProperties().dump(),
            R"({"cropCenter":{"x":0.5,"y":0.5},"cropSize":{"height":1.0,"width":1.0},"horizontalFlip":false,)"
            R"("orientation":0,"rotationZ":0.0,"xyRotationMatrix":[[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]]})");
  EXPECT_EQ(crop.toJSON()["class"], "CropRotate");
  // The default of size 1 by 1 around (0.5, 0.5) is the whole image, whatever its size.
  EXPECT_EQ(crop.getCrop({4000, 3000}), cv::Rect2d(0, 0, 4000, 3000));
}

TEST(CropRotateJSON, RoundTripsEveryField) {
  CropRotate crop;
  // Each field gets a value other than its default, so one lost on the way would differ in the
  // fresh copy.
  crop.orientation = Orientation{6};
  crop.horizontalFlip = true;
  crop.xyRotationMatrix = rotY(0.2) * rotX(-0.1);
  crop.rotationZ = 0.3;
  crop.cropSize = {0.25, 0.75};
  crop.cropCenter = {0.4, 0.6};
  CropRotate copy;
  EXPECT_TRUE(copy.setStateFromJSON(crop.toJSON()));
  EXPECT_EQ(copy.getProperties(), crop.getProperties());
  EXPECT_EQ(copy.orientation, 6);
  EXPECT_TRUE(copy.horizontalFlip);
  EXPECT_EQ(copy.xyRotationMatrix, crop.xyRotationMatrix);  // doubles survive JSON exactly
  EXPECT_TRUE(copy == crop);
}

TEST(CropRotateJSON, ValuesOfTheWrongFormWarnAndLeaveTheField) {
  struct Case {
    const char* what;
    nlohmann::json properties;
    const char* key;
  };
  // A braced list of pairs that start with a string becomes a JSON object, while the rows of
  // numbers become arrays. Each case holds a single bad value, so the one expected warning can
  // name its key.
  const Case cases[] = {
      {"two rows", {{"xyRotationMatrix", {{1, 0, 0}, {0, 1, 0}}}}, "xyRotationMatrix"},
      {"four rows", {{"xyRotationMatrix", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}}}, "xyRotationMatrix"},
      {"a row of four", {{"xyRotationMatrix", {{1, 0, 0, 0}, {0, 1, 0}, {0, 0, 1}}}}, "xyRotationMatrix"},
      {"a text element", {{"xyRotationMatrix", {{1, 0, 0}, {0, "1", 0}, {0, 0, 1}}}}, "xyRotationMatrix"},
      {"not an array", {{"xyRotationMatrix", 1}}, "xyRotationMatrix"},
      {"size as text", {{"cropSize", "big"}}, "cropSize"},
      {"centre without y", {{"cropCenter", {{"x", 0.1}}}}, "cropCenter"},
      {"orientation as text", {{"orientation", "6"}}, "orientation"},
      {"flip as number", {{"horizontalFlip", 1}}, "horizontalFlip"},
      {"rotation as text", {{"rotationZ", "0.1"}}, "rotationZ"},
  };
  for (const Case& c : cases) {
    CropRotate crop;
    // Starting from a tilt instead of the identity makes a partial write visible: several bad
    // matrices contain rows of the identity, which would go unnoticed over a default matrix.
    crop.xyRotationMatrix = rotX(0.1);
    const nlohmann::json before = crop.getProperties();
    bool ok = false;
    const std::string out = test::captureStdout([&] { ok = crop.applyProperties(c.properties); });
    // A bad value is a warning and not a failure, so the call still returns true.
    EXPECT_TRUE(ok) << c.what;
    // rfind with position 0 can match only at the start, so this is a prefix test: the warning
    // must be the first thing printed, and the text after the colon is left open.
    EXPECT_EQ(out.rfind(std::string("WARNING, failed to load field ") + c.key + ": ", 0), 0u) << c.what << ": " << out;
    EXPECT_EQ(crop.getProperties(), before) << c.what;
  }
}

TEST(CropRotateJSON, MissingKeysLeaveTheirFields) {
  CropRotate crop;
  crop.rotationZ = 0.2;
  crop.cropSize = {0.5, 0.5};
  std::string out = test::captureStdout([&] { EXPECT_TRUE(crop.applyProperties({{"horizontalFlip", true}})); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(crop.horizontalFlip);
  EXPECT_EQ(crop.rotationZ, 0.2);
  EXPECT_EQ(crop.cropSize, cv::Size2d(0.5, 0.5));
  // A default-constructed json is null, not an empty object. It has to be accepted just as quietly
  // as an object with keys missing.
  out = test::captureStdout([&] { EXPECT_TRUE(crop.applyProperties(nlohmann::json())); });
  EXPECT_EQ(out, "");
}

// ---------------------------------------------------------------------------------------------
// Crop

TEST(CropRotateCrop, SetAndGetAreNormalisedToTheInputSize) {
  CropRotate crop;
  // The size becomes 2000 / 4000 and 1500 / 3000, both 0.5. The centre is (100 + 1000) / 4000 =
  // 0.275 and (50 + 750) / 3000 = 0.2667.
  crop.setCrop({100, 50, 2000, 1500}, {4000, 3000});
  EXPECT_DOUBLE_EQ(crop.cropSize.width, 0.5);
  EXPECT_DOUBLE_EQ(crop.cropSize.height, 0.5);
  EXPECT_DOUBLE_EQ(crop.cropCenter.x, 0.275);
  EXPECT_NEAR(crop.cropCenter.y, 0.26666666666666666, 1e-15);
  const cv::Rect2d full = crop.getCrop({4000, 3000});
  EXPECT_NEAR(full.x, 100, 1e-9);
  EXPECT_NEAR(full.y, 50, 1e-9);
  EXPECT_NEAR(full.width, 2000, 1e-9);
  EXPECT_NEAR(full.height, 1500, 1e-9);
  // Only fractions are stored, so the same crop read for an image a tenth the size gives a tenth
  // of each pixel value.
  const cv::Rect2d tenth = crop.getCrop({400, 300});
  EXPECT_NEAR(tenth.x, 10, 1e-9);
  EXPECT_NEAR(tenth.y, 5, 1e-9);
  EXPECT_NEAR(tenth.width, 200, 1e-9);
  EXPECT_NEAR(tenth.height, 150, 1e-9);
}

TEST(CropRotateCrop, ZeroSizeWarnsAndKeepsTheCrop) {
  // One zero dimension is enough to reject the call, as normalising divides by both. Both fields
  // must keep their defaults, so nothing may be written before the check.
  for (const cv::Size2d size : {cv::Size2d(0, 3000), cv::Size2d(4000, 0), cv::Size2d(0, 0)}) {
    CropRotate crop;
    const std::string out = test::captureStdout([&] { crop.setCrop({1, 2, 3, 4}, size); });
    EXPECT_EQ(out, "Warning, got invalid zero size image in cropRotate.setCrop\n");
    EXPECT_EQ(crop.cropSize, cv::Size2d(1, 1));
    EXPECT_EQ(crop.cropCenter, cv::Point2d(0.5, 0.5));
  }
}

TEST(CropRotateCrop, AdjustCropSide) {
  struct Case {
    CropRotate::Side side;
    double amount;
    cv::Size2d size;
    cv::Point2d centre;
  };
  // A positive amount moves the side outwards, a negative one inwards, and the centre follows by
  // half of it: Right by -0.5 gives width 0.5 and centre 0.5 - 0.25 = 0.25. Bottom by -2 stops at
  // the smallest height, 0.01, yet its centre still moves the full half, to 0.5 - 1 = -0.5. The
  // cast value 3 changes nothing.
  const Case cases[] = {
      // The size meets its limit of 1, yet the centre moves by half the amount.
      {CropRotate::Left, 0.1, {1, 1}, {0.45, 0.5}},
      {CropRotate::Right, -0.5, {0.5, 1}, {0.25, 0.5}},
      {CropRotate::Left, -0.5, {0.5, 1}, {0.75, 0.5}},
      {CropRotate::Top, -0.2, {1, 0.8}, {0.5, 0.6}},
      {CropRotate::Bottom, -0.2, {1, 0.8}, {0.5, 0.4}},
      {CropRotate::Bottom, -2, {1, 0.01}, {0.5, -0.5}},
      {static_cast<CropRotate::Side>(3), 0.3, {1, 1}, {0.5, 0.5}},
  };
  for (const Case& c : cases) {
    CropRotate crop;
    crop.adjustCropSide(c.side, c.amount);
    EXPECT_NEAR(crop.cropSize.width, c.size.width, 1e-12) << c.side << " " << c.amount;
    EXPECT_NEAR(crop.cropSize.height, c.size.height, 1e-12) << c.side << " " << c.amount;
    expectPointNear(crop.cropCenter, c.centre, 1e-12);
  }
}

// ---------------------------------------------------------------------------------------------
// Transforms

TEST(CropRotateTransforms, OrientationAndFlip) {
  CropRotate crop;
  crop.orientation = Orientation{6};
  const cv::Mat o = crop.getOrientationTransform({4000, 3000});
  // A quarter turn swaps the sides, and the result is shifted back so that its bounds start at the
  // origin: 4000 x 3000 becomes 3000 x 4000.
  const cv::Rect2d bounds = transformBounds({0, 0, 4000, 3000}, o);
  expectPointNear(bounds.tl(), {0, 0}, 1e-9);
  expectPointNear(bounds.br(), {3000, 4000}, 1e-9);
  // Orientation 6 turns the stored image a quarter clockwise: its top-left corner ends top right.
  expectPointNear(transformPoint({0, 0}, o), {3000, 0}, 1e-9);
  crop.horizontalFlip = true;
  const cv::Mat flipped = crop.getOrientationTransform({4000, 3000});
  // The mirror acts after the orientation, so x is reflected in the turned width of 3000 and not
  // in the stored width of 4000.
  for (const cv::Point2d p : {cv::Point2d(0, 0), cv::Point2d(100, 250), cv::Point2d(4000, 3000)}) {
    const cv::Point2d plain = transformPoint(p, o), mirrored = transformPoint(p, flipped);
    EXPECT_NEAR(mirrored.x, 3000 - plain.x, 1e-9);
    EXPECT_NEAR(mirrored.y, plain.y, 1e-9);
  }
  CropRotate unset;
  expectMatrixNear(unset.getOrientationTransform({4000, 3000}), cv::Matx33d::eye(), 0);
  // Assigning 9 is accepted; the exception is expected only once the transform is asked for.
  unset.orientation = Orientation{9};
  EXPECT_THROW(unset.getOrientationTransform({4000, 3000}), std::runtime_error);
}

TEST(CropRotateTransforms, PerspectiveWithoutTiltIsARotationAboutTheCentre) {
  CropRotate crop;
  // Homogeneous: the identity up to its scale (1 + L) * I.
  const cv::Mat identity = crop.getPerspectiveTransform({4000, 3000});
  expectMatrixNear(identity / identity.at<double>(2, 2), cv::Matx33d::eye(), 1e-12, "identity");
  crop.rotationZ = 0.3;
  expectMatrixNear(crop.getRotationZTransform(), rotZ(0.3), 1e-15, "Z");
  const cv::Mat p = crop.getPerspectiveTransform({4000, 3000});
  expectPointNear(transformPoint({2000, 1500}, p), {2000, 1500}, 1e-9);
  // A point 100 px right of the centre turns by 0.3 rad (clockwise on screen), unscaled.
  expectPointNear(transformPoint({2100, 1500}, p), {2000 + 100 * std::cos(0.3), 1500 + 100 * std::sin(0.3)}, 1e-9);
}

TEST(CropRotateTransforms, TiltAboutYConvergesTheVerticalEdges) {
  CropRotate crop;
  crop.setRotationY(0.3);
  const cv::Mat p = crop.getPerspectiveTransform({4000, 3000});
  // The transformed length of the vertical line at x, measured from the top edge of the image to
  // the bottom edge.
  const auto height = [&](double x) { return transformPoint({x, 3000}, p).y - transformPoint({x, 0}, p).y; };
  // Under a perspective the two vertical edges come out at different heights.
  EXPECT_GT(std::abs(height(0) - height(4000)), 100);
  // The focal length is the long side: the same angles correct a tenth of the image alike
  // (to within the unit distance of the image plane, which does not scale).
  const cv::Mat small = crop.getPerspectiveTransform({400, 300});
  // Both points lie at the same fraction of their image, a quarter across and a sixth down, so
  // they should correspond after scaling by 10. The tolerance is relative: 0.5 % of the distance
  // from the origin.
  const cv::Point2d big = transformPoint({1000, 500}, p), little = transformPoint({100, 50}, small);
  expectPointNear(little * 10, big, 0.005 * cv::norm(big));
}

TEST(CropRotateTransforms, DecompositionReturnsTheFactorsThemselves) {
  std::vector<cv::Mat> factors;
  // Read right to left, the product turns about X first, then Y, then Z, and the factors are
  // returned in that same order. Another order of multiplication would give different angles for
  // the same matrix.
  getRotationTransforms(rotZ(0.3) * rotY(0.2) * rotX(0.1), factors);
  ASSERT_EQ(factors.size(), 3u);
  expectMatrixNear(factors[0], rotX(0.1), 1e-12, "X");
  expectMatrixNear(factors[1], rotY(0.2), 1e-12, "Y");
  expectMatrixNear(factors[2], rotZ(0.3), 1e-12, "Z");
  factors.push_back(cv::Mat());
  getRotationTransforms(cv::Matx33d::eye(), factors);
  EXPECT_EQ(factors.size(), 3u);  // cleared first
}

TEST(CropRotateTransforms, SettingOneTiltKeepsTheOther) {
  CropRotate crop;
  crop.setRotationX(0.1);
  crop.setRotationY(0.2);
  // Repeating the X angle once Y is set shows that the setter replaces and does not add: adding
  // would give 0.2. The result must also stay Y times X, whatever the order of the calls.
  crop.setRotationX(0.1);
  expectMatrixNear(cv::Mat(crop.xyRotationMatrix), rotY(0.2) * rotX(0.1), 1e-12, "X, Y, X");
  crop.setRotationY(-0.3);
  crop.setRotationX(0.25);
  expectMatrixNear(cv::Mat(crop.xyRotationMatrix), rotY(-0.3) * rotX(0.25), 1e-12, "then Y, X");
  // A Z factor in a stored matrix is dropped; Z rotation lives in rotationZ.
  crop.xyRotationMatrix = rotZ(0.2) * rotY(0.1) * rotX(0.05);
  // The X angle set here is the one already in the matrix, so the loss of the Z factor is the only
  // change.
  crop.setRotationX(0.05);
  expectMatrixNear(cv::Mat(crop.xyRotationMatrix), rotY(0.1) * rotX(0.05), 1e-12, "Z dropped");
}

TEST(CropRotateTransforms, AdjustingTheTiltAddsInTheViewersFrame) {
  CropRotate crop;
  crop.adjustPerspectiveRotationXY(0.1, 0);
  expectMatrixNear(cv::Mat(crop.xyRotationMatrix), rotX(0.1), 1e-12, "once");
  crop.adjustPerspectiveRotationXY(0.1, 0);
  expectMatrixNear(cv::Mat(crop.xyRotationMatrix), rotX(0.2), 1e-12, "twice");
  // With the image turned a quarter about Z, the viewer's X axis is the image's -Y axis.
  CropRotate turned;
  turned.rotationZ = kPi / 2;
  // Undoing the quarter turn takes the axis (1, 0, 0) to (0, -1, 0). A turn of 0.1 about that axis
  // is a turn of -0.1 about Y.
  turned.adjustPerspectiveRotationXY(0.1, 0);
  expectMatrixNear(cv::Mat(turned.xyRotationMatrix), rotY(-0.1), 1e-12, "turned");
}

TEST(CropRotateTransforms, RotateZClampsToAQuarterOfPi) {
  CropRotate crop;
  crop.rotateZ(1);
  EXPECT_DOUBLE_EQ(crop.rotationZ, kPi / 4);
  crop.rotateZ(-2);
  EXPECT_DOUBLE_EQ(crop.rotationZ, -kPi / 4);
  // The next step starts from the clamped angle, -0.785 + 0.5 = -0.285, and not from the plain sum
  // of the requests, 1 - 2 + 0.5 = -0.5.
  crop.rotateZ(0.5);
  EXPECT_NEAR(crop.rotationZ, 0.5 - kPi / 4, 1e-15);
}

TEST(CropRotateTransforms, FreeAngleFunctions) {
  EXPECT_DOUBLE_EQ(absAngleDifference(10, 350), 160);  // |fmod(-340, 180)|
  EXPECT_DOUBLE_EQ(absAngleDifference(350, 10), 160);
  // The result is the distance to the nearest multiple of the modulus, not the remainder: 170 is
  // 10 short of 180, where a remainder would be 80.
  EXPECT_DOUBLE_EQ(angleMod(100, 90), 10);
  EXPECT_DOUBLE_EQ(angleMod(170, 90), 10);
  EXPECT_EQ(adjustCropCenter({0.3, 0.7}), cv::Point2d(0.3, 0.7));
}

// ---------------------------------------------------------------------------------------------
// Perspective fit

namespace {

// All pixels are 0, so a fit can draw on the corners and the image size but not on picture
// content.
Image blank(int cols, int rows) {
  Image image;
  image.mat = cv::Mat(rows, cols, CV_8UC1, cv::Scalar(0));
  return image;
}

// A 2000 x 1200 rectangle about the centre of a 4000 x 3000 image, turned by `degrees`
// (clockwise on screen).
std::array<cv::Point2d, 4> turnedRectangle(double degrees) {
  const double a = degrees * kPi / 180, c = std::cos(a), s = std::sin(a);
  // Offsets from the centre, clockwise on screen from the top left, the same order as the upright
  // corners used further down. At 10 degrees the second one, (1000, -600), lands at about (3089.0,
  // 1082.8).
  const cv::Point2d half[4] = {{-1000, -600}, {1000, -600}, {1000, 600}, {-1000, 600}};
  std::array<cv::Point2d, 4> out;
  for (int i = 0; i < 4; ++i) out[i] = cv::Point2d(2000, 1500) + cv::Point2d(half[i].x * c - half[i].y * s, half[i].x * s + half[i].y * c);
  return out;
}

// The outcome of one fit: the fitted crop, the whole captured output, and the score lines picked
// from it, one for each evaluation of the objective that printed its score.
struct Fit {
  CropRotate crop;
  std::vector<std::string> scoreLines;
  std::string output;
  double lastScore = -1;
};

Fit fit(const std::array<cv::Point2d, 4>& corners, const Image& image) {
  Fit result;
  result.output = test::captureStdout([&] { result.crop.setPerspectiveFromSourceCorners(corners, image); });
  std::size_t at = 0;
  while ((at = result.output.find("Got score of ", at)) != std::string::npos) {
    // If the last line has no newline, end is npos: substr then takes the rest of the text, and
    // the next find starts at npos and ends the loop.
    const std::size_t end = result.output.find('\n', at);
    result.scoreLines.push_back(result.output.substr(at, end - at));
    at = end;
  }
  // The prefix "Got score of " is 13 characters long. stod stops at the space after the number, so
  // the angles that follow are ignored.
  if (!result.scoreLines.empty()) result.lastScore = std::stod(result.scoreLines.back().substr(13));
  return result;
}

// Reads the X and Y angles, in radians, out of the stored matrix. Rodrigues turns each factor into
// its axis times its angle, and as each factor turns about a single axis, the angle is the
// matching component. A Z factor is ignored.
void tilts(const CropRotate& crop, double& x, double& y) {
  std::vector<cv::Mat> factors;
  getRotationTransforms(crop.xyRotationMatrix, factors);
  cv::Vec3d rx, ry;
  cv::Rodrigues(factors[0], rx);
  cv::Rodrigues(factors[1], ry);
  x = rx[0];
  y = ry[1];
}

}  // namespace

TEST(PerspectiveFit, AnAlignedRectangleScoresZeroAtTheStart) {
  const Fit f = fit(turnedRectangle(0), blank(4000, 3000));
  ASSERT_EQ(f.scoreLines.size(), 2u);  // the start point, then the stop value holds
  EXPECT_EQ(f.scoreLines[0], "Got score of 0 for angles 0, 90, 180, 270.");
  // Exact comparison is possible because the winning point is the start itself, with all angles 0,
  // and not a nearby point of the search.
  EXPECT_EQ(f.crop.xyRotationMatrix, cv::Matx33d::eye());
  EXPECT_EQ(f.crop.rotationZ, 0);
  EXPECT_NEAR(f.crop.cropSize.width, 0.5, 1e-12);
  EXPECT_NEAR(f.crop.cropSize.height, 0.4, 1e-12);
  expectPointNear(f.crop.cropCenter, {0.5, 0.5}, 1e-12);
}

TEST(PerspectiveFit, TurnedRectanglesAreStraightenedAboutZ) {
  // Evaluation counts and results measured with NLopt 2.7.1's DIRECT-L, which is deterministic.
  struct Case {
    double degrees;
    std::size_t evaluations;  // 0: not asserted
    double z;                 // radians
    double zTolerance;
  };
  // The correction is the opposite of the turn, so 10 degrees gives -pi/18. The last case leaves
  // its evaluation count open and allows 0.1 degree, where the others must be met almost exactly.
  const Case cases[] = {
      {10, 12, -kPi / 18, 1e-9},
      {40, 16, -40 * kPi / 180, 1e-9},
      {-25, 0, 25 * kPi / 180, 0.1 * kPi / 180},
  };
  for (const Case& c : cases) {
    const Fit f = fit(turnedRectangle(c.degrees), blank(4000, 3000));
    if (c.evaluations) {
      EXPECT_EQ(f.scoreLines.size(), c.evaluations) << c.degrees;
    }
    // The score adds the squared deviations of four edges in degrees, so when they are equally
    // off, 0.02 means about 0.07 degrees each.
    EXPECT_LT(f.lastScore, 0.02) << c.degrees << ": " << f.scoreLines.back();
    EXPECT_NEAR(f.crop.rotationZ, c.z, c.zTolerance) << c.degrees;
    // Both start at 1, so the checks for 0 pass only if the decomposition really wrote them.
    double x = 1, y = 1;
    tilts(f.crop, x, y);
    EXPECT_NEAR(x, 0, 1e-9) << c.degrees;
    EXPECT_NEAR(y, 0, 1e-9) << c.degrees;
    // Straightened, the rectangle is 2000 x 1200 about the centre again.
    EXPECT_NEAR(f.crop.cropSize.width, 0.5, 2e-3) << c.degrees;
    EXPECT_NEAR(f.crop.cropSize.height, 0.4, 2e-3) << c.degrees;
    expectPointNear(f.crop.cropCenter, {0.5, 0.5}, 1e-3, std::to_string(c.degrees));
  }
}

TEST(PerspectiveFit, RecoversATiltMadeWithTheSameModel) {
  // Angles about X, Y and Z in radians: first all three together, then a tilt about Y alone.
  const std::vector<std::array<double, 3>> truths{{-0.3, 0.1, -0.2}, {0.0, 0.4, 0.0}};
  for (const auto& truth : truths) {
    CropRotate model;
    model.setRotationX(truth[0]);
    model.setRotationY(truth[1]);
    model.rotationZ = truth[2];
    // The source corners of a rectangle that the model's correction makes upright.
    const cv::Mat inverse = invertTransformMatrix(model.getPerspectiveTransform({4000, 3000}));
    // A 2000 x 1400 rectangle about the image centre. Sending it through the inverse gives corners
    // that the model's own correction maps back to it, so the fit should find the model's angles
    // and this size again.
    const cv::Point2d upright[4] = {{1000, 800}, {3000, 800}, {3000, 2200}, {1000, 2200}};
    std::array<cv::Point2d, 4> corners;
    for (int i = 0; i < 4; ++i) corners[i] = transformPoint(upright[i], inverse);

    const Fit f = fit(corners, blank(4000, 3000));
    double x = 0, y = 0;
    tilts(f.crop, x, y);
    // The angles may be off by 0.05 rad, about 3 degrees, while the score limit is much tighter:
    // the edges must come out straight even if the angles differ slightly from the model's.
    EXPECT_NEAR(x, truth[0], 0.05);
    EXPECT_NEAR(y, truth[1], 0.05);
    EXPECT_NEAR(f.crop.rotationZ, truth[2], 0.05);
    EXPECT_LT(f.lastScore, 0.02);
    EXPECT_NEAR(f.crop.cropSize.width, 2000.0 / 4000, 0.01);
    EXPECT_NEAR(f.crop.cropSize.height, 1400.0 / 3000, 0.01);
  }
}

TEST(PerspectiveFit, AnImageWithoutPixelsKeepsItsCropButGetsTheRotation) {
  // A default Image has no pixels, so the crop step at the end of the fit has no size to normalise
  // by.
  const Fit f = fit(turnedRectangle(10), Image());
  EXPECT_NE(f.output.find("Warning, got invalid zero size image in cropRotate.setCrop\n"), std::string::npos);
  EXPECT_EQ(f.crop.cropSize, cv::Size2d(1, 1));
  EXPECT_EQ(f.crop.cropCenter, cv::Point2d(0.5, 0.5));
  // The search ran (with a focal length of 0) and its result was stored.
  EXPECT_LT(f.lastScore, 0.02);
  double x = 0, y = 0;
  tilts(f.crop, x, y);
  // The objective is evaluated again at the stored angles, with the same empty image so that the
  // focal length matches the search. A low score shows that the stored rotation is the one the
  // search found.
  ImageAndCorners data{Image(), turnedRectangle(10)};
  std::vector<double> gradient;
  double score = -1;
  test::captureStdout([&] { score = testAlignment({x, y, f.crop.rotationZ}, gradient, &data); });
  EXPECT_LT(score, 0.02);
  EXPECT_NE(f.crop.getProperties(), CropRotate().getProperties());
}

TEST(PerspectiveFit, ObjectiveScoresTheSquaredDeviationFromTheAxes) {
  ImageAndCorners data{blank(4000, 3000), turnedRectangle(10)};
  // An empty gradient is how NLopt tells an objective that no derivatives are wanted; the
  // objective must leave it empty.
  std::vector<double> gradient;
  double score = 0;
  const std::string out = test::captureStdout([&] { score = testAlignment({0, 0, 0}, gradient, &data); });
  // Each edge is 10 degrees off its axis: 4 * 10^2.
  EXPECT_NEAR(score, 400, 1e-9);
  // The edges are taken in turn around the rectangle, so their directions rise by 90 degrees, and
  // each is 10 away from a multiple of 90.
  EXPECT_EQ(out, "Got score of 400 for angles 10, 100, 190, 280.\n");
  // The parameters are the X, Y and Z angles in radians; -pi/18 is -10 degrees and cancels the
  // turn exactly.
  const std::string straight = test::captureStdout([&] { score = testAlignment({0, 0, -kPi / 18}, gradient, &data); });
  EXPECT_NEAR(score, 0, 1e-12);
  EXPECT_TRUE(gradient.empty());
}
