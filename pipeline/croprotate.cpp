/*
 * Turns the crop, flip, orientation, tilt and rotation settings into 3x3 image transforms, and can
 * derive tilt, rotation and crop from four marked corners. The tilt setters store a product Y * X
 * with no Z part in xyRotationMatrix, while the turn about Z is kept apart in rotationZ;
 * getPerspectiveTransform joins the two. The corner fit runs a global search in which
 * testAlignment builds a fresh CropRotate for each trial, then writes the angles found and
 * computes the crop through the resulting transform. Crop centre and size are fractions of the
 * image size, so they do not depend on resolution.
 */
#include "pipeline/croprotate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <numbers>

#include <nlopt.hpp>
#include <opencv2/calib3d.hpp>

#include "core/geometry.h"
#include "core/jsonutil.h"
#include "core/transform2d.h"
#include "pipeline/messages.h"

namespace halidor {

namespace {

constexpr double kPi = std::numbers::pi;

// Search settings of the perspective fit.
constexpr double kTiltBound = kPi / 3;      // about X and about Y, radians
// 45 degrees either way; rotateZ clamps to the same range that the fit searches.
constexpr double kRotationZBound = kPi / 4;  // about Z, radians
constexpr double kAngleTolerance = 0.05;    // radians in each dimension
constexpr double kStopScore = 0.02;          // square degrees: edges within about 0.07 degrees of the axes
// Each evaluation prints a line from testAlignment, so a fit that never reaches kStopScore can
// write thousands of lines to standard output.
constexpr int kMaxEvaluations = 2400;
constexpr double kInitialStep = kPi / 18;

// The vector's direction is the axis and its length the angle in radians. With two nonzero
// components this is one turn about a slanted axis, not a turn about X followed by one about Y.
cv::Matx33d _rodrigues(double x, double y, double z) {
  cv::Matx33d r;
  cv::Rodrigues(cv::Vec3d(x, y, z), r);
  return r;
}

bool _isMatrix3x3(const nlohmann::json& value) {
  if (!value.is_array() || value.size() != 3) return false;
  for (const nlohmann::json& row : value) {
    if (!row.is_array() || row.size() != 3) return false;
    for (const nlohmann::json& element : row) {
      if (!element.is_number()) return false;
    }
  }
  return true;
}

}  // namespace

std::string CropRotate::className() const { return "CropRotate"; }

// applyProperties reads these same keys; renaming one here alone would make stored settings
// unreadable.
nlohmann::json CropRotate::getProperties() const {
  nlohmann::json properties;
  properties["cropCenter"] = cropCenter;
  properties["cropSize"] = cropSize;
  properties["horizontalFlip"] = horizontalFlip;
  properties["orientation"] = orientation;
  properties["rotationZ"] = rotationZ;
  properties["xyRotationMatrix"] = xyRotationMatrix;
  return properties;
}

bool CropRotate::applyProperties(const nlohmann::json& properties) {
  safeCopyJSONValue(properties, "orientation", orientation);
  safeCopyJSONValue(properties, "horizontalFlip", horizontalFlip);
  safeCopyJSONValue(properties, "cropSize", cropSize);
  safeCopyJSONValue(properties, "cropCenter", cropCenter);
  // The matrix reader takes any array with at least three rows of three; insist on the exact shape.
  if (properties.is_object() && properties.contains("xyRotationMatrix") &&
      !_isMatrix3x3(properties["xyRotationMatrix"])) {
    // A malformed matrix leaves the current tilt in place; the other properties are still read and
    // the result is still true.
    printf(pipelinemsg::kFieldLoadFailed, "xyRotationMatrix", pipelinemsg::kNotAMatrix3x3);
  } else {
    safeCopyJSONValue(properties, "xyRotationMatrix", xyRotationMatrix);
  }
  safeCopyJSONValue(properties, "rotationZ", rotationZ);
  return true;
}

cv::Mat CropRotate::getOrientationTransform(const cv::Size2d& size) const {
  cv::Mat o = makeOrientationTransform(orientation, size);
  // The mirror acts after the orientation, so it needs the width of the turned image: 400 by 300
  // pixels after a quarter turn is mirrored within 300, not 400.
  if (horizontalFlip) o = makeHorizontalFlipMatrix(transformSize(size, o).width) * o;
  return o;
}

cv::Mat CropRotate::getRotationZTransform() const { return cv::Mat(_rodrigues(0.0, 0.0, rotationZ)); }

cv::Mat CropRotate::getPerspectiveTransform(const cv::Size2d& size) const {
  const double w = size.width, h = size.height;
  const double focal = std::max(w, h);
  // Rotate the centred point (x, y, 1) by the tilt, then about Z, push it back by the focal
  // length along the view axis and project.
  cv::Mat p0 = getRotationZTransform() * cv::Mat(xyRotationMatrix);
  // The centred point has 1 as its third coordinate, so adding to this one element adds the focal
  // length to its depth.
  p0.at<double>(2, 2) += focal;
  // The projection shrinks an untilted image by 1 + L; scale it back to its size.
  const cv::Size2d projected = transformSize(size, makeTransformMatrix(1, 0, 0, 0, 1, 0, 0, 0, 1 + focal));
  // For 400 by 300 pixels the focal length is 400, the projected long side is 400 / 401 and the
  // scale becomes 401, which cancels the division by 401 of an untilted image.
  double scale = focal / std::max(projected.width, projected.height);
  // An input without pixels has no size to keep (0 / 0): use the factor an untilted input gets.
  if (!std::isfinite(scale)) scale = 1 + focal;
  return makeTranslationMatrix(cv::Point2d(w / 2, h / 2)) * makeScaleMatrix(scale, scale) * p0 *
         makeTranslationMatrix(cv::Point2d(-w / 2, -h / 2));
}

void CropRotate::rotateZ(double delta) { rotationZ = std::clamp(rotationZ + delta, -kRotationZBound, kRotationZBound); }

// Keeps the Y factor of the present tilt and replaces the X factor; a Z part in the matrix is
// dropped.
void CropRotate::setRotationX(double angle) {
  std::vector<cv::Mat> factors;
  getRotationTransforms(xyRotationMatrix, factors);
  xyRotationMatrix = cv::Matx33d(factors[1]) * _rodrigues(angle, 0.0, 0.0);
}

void CropRotate::setRotationY(double angle) {
  std::vector<cv::Mat> factors;
  getRotationTransforms(xyRotationMatrix, factors);
  xyRotationMatrix = _rodrigues(0.0, angle, 0.0) * cv::Matx33d(factors[0]);
}

// Tilts about the axes of the view as already turned by rotationZ. With Z the turn and D the new
// tilt, Z * (inverse(Z) * D * Z * old) equals D * Z * old, so D acts last. The product can contain
// a turn about Z, which is dropped here to keep the stored matrix a pure Y * X.
void CropRotate::adjustPerspectiveRotationXY(double angleX, double angleY) {
  const cv::Mat d(_rodrigues(angleX, angleY, 0.0));
  const cv::Mat z = getRotationZTransform();
  const cv::Mat m = invertTransformMatrix(z) * d * z * cv::Mat(xyRotationMatrix);
  std::vector<cv::Mat> factors;
  getRotationTransforms(cv::Matx33d(m), factors);
  xyRotationMatrix = cv::Matx33d(factors[1]) * cv::Matx33d(factors[0]);
}

// Centre (0.5, 0.5) and size (0.5, 0.5) on 400 by 200 pixels give a 200 by 100 rectangle at (100,
// 50). setCrop is the inverse.
cv::Rect2d CropRotate::getCrop(const cv::Size2d& size) const {
  const double width = size.width * cropSize.width;
  const double height = size.height * cropSize.height;
  return {cropCenter.x * size.width - width / 2, cropCenter.y * size.height - height / 2, width, height};
}

void CropRotate::setCrop(const cv::Rect2d& rect, const cv::Size2d& size) {
  if (size.width == 0 || size.height == 0) {
    printf("%s", pipelinemsg::kZeroSizeCrop);
    return;
  }
  cropSize = cv::Size2d(rect.width / size.width, rect.height / size.height);
  cropCenter = cv::Point2d(rect.x / size.width + cropSize.width / 2, rect.y / size.height + cropSize.height / 2);
}

// The amount is a fraction of the image side, and a positive one grows the crop. For Top, height
// 0.5 and centre 0.5 with amount 0.1 become 0.6 and 0.45, so the bottom edge stays at 0.75.
void CropRotate::adjustCropSide(Side side, double amount) {
  switch (side) {
    case Top:
      cropSize.height = std::clamp(cropSize.height + amount, 0.01, 1.0);
      cropCenter.y -= amount / 2;
      break;
    case Bottom:
      cropSize.height = std::clamp(cropSize.height + amount, 0.01, 1.0);
      cropCenter.y += amount / 2;
      break;
    case Right:
      cropSize.width = std::clamp(cropSize.width + amount, 0.01, 1.0);
      cropCenter.x += amount / 2;
      break;
    case Left:
      cropSize.width = std::clamp(cropSize.width + amount, 0.01, 1.0);
      cropCenter.x -= amount / 2;
      break;
  }
}

// The corners must run in order around the quadrilateral: testAlignment joins each to the next,
// and corners 0 and 2 serve as a diagonal.
void CropRotate::setPerspectiveFromSourceCorners(const std::array<cv::Point2d, 4>& corners, const Image& image) {
  // The optimizer keeps only a pointer to this, so it must outlive the call to optimize.
  ImageAndCorners data{image, corners};
  nlopt::opt optimizer(nlopt::GN_DIRECT_L, 3);
  optimizer.set_min_objective(testAlignment, &data);
  optimizer.set_lower_bounds({-kTiltBound, -kTiltBound, -kRotationZBound});
  optimizer.set_upper_bounds({kTiltBound, kTiltBound, kRotationZBound});
  optimizer.set_xtol_abs(kAngleTolerance);
  optimizer.set_stopval(kStopScore);
  optimizer.set_maxeval(kMaxEvaluations);
  optimizer.set_initial_step(kInitialStep);

  std::vector<double> x{0.0, 0.0, 0.0};
  double score = 0.0;
  try {
    optimizer.optimize(x, score);
  } catch (const std::exception& e) {
    // NLopt's failure codes arrive as exceptions; x keeps what the search had reached.
    printf(pipelinemsg::kOptimizeFailed, e.what());
  }

  // Each setter preserves the other's factor, so the pair together replaces the old tilt
  // completely.
  setRotationX(x[0]);
  setRotationY(x[1]);
  rotationZ = x[2];

  const cv::Size2d size(image.mat.cols, image.mat.rows);
  const cv::Mat p = getPerspectiveTransform(size);
  const cv::Point2d t0 = transformPoint(corners[0], p);
  const cv::Point2d t2 = transformPoint(corners[2], p);
  // The minimum and absolute difference give a valid rectangle whichever corner of the diagonal
  // comes first.
  setCrop(cv::Rect2d(std::min(t0.x, t2.x), std::min(t0.y, t2.y), std::abs(t2.x - t0.x), std::abs(t2.y - t0.y)), size);
}

// The gradient is left unfilled, which suits only a derivative-free algorithm such as the one
// chosen by the fit.
double testAlignment(const std::vector<double>& x, std::vector<double>& gradient, void* data) {
  const auto& input = *static_cast<const ImageAndCorners*>(data);
  CropRotate trial;
  trial.setRotationX(x[0]);
  trial.setRotationY(x[1]);
  trial.rotationZ = x[2];
  const cv::Mat p = trial.getPerspectiveTransform(cv::Size2d(input.image.mat.cols, input.image.mat.rows));

  std::array<cv::Point2d, 4> q;
  for (std::size_t i = 0; i < 4; ++i) q[i] = transformPoint(input.corners[i], p);
  std::array<double, 4> angles{};
  double score = 0.0;
  for (std::size_t i = 0; i < 4; ++i) {
    angles[i] = lineSegmentAngle(q[i], q[(i + 1) % 4]);
    double r = std::fmod(angles[i], 90.0);
    // Measures the distance to the nearest axis: an edge at 88 degrees is 2 away from vertical and
    // adds 4 to the score.
    r = std::min(r, 90.0 - r);
    score += r * r;
  }
  std::cout << pipelinemsg::kScore << score << pipelinemsg::kForAngles << angles[0] << pipelinemsg::kAngleSeparator
            << angles[1] << pipelinemsg::kAngleSeparator << angles[2] << pipelinemsg::kAngleSeparator << angles[3]
            << pipelinemsg::kScoreEnd;
  return score;
}

void getRotationTransforms(const cv::Matx33d& rotation, std::vector<cv::Mat>& out) {
  cv::Mat projection(3, 4, CV_64F, cv::Scalar(0));
  cv::Mat(rotation).copyTo(projection.colRange(0, 3));
  // The decomposition takes a 3x4 matrix; the rotation factors come from its left 3x3 block, and
  // the translation is ignored.
  projection.at<double>(2, 3) = 1.0;
  cv::Mat camera, rotationPart, translation, qx, qy, qz;
  cv::decomposeProjectionMatrix(projection, camera, rotationPart, translation, qx, qy, qz);
  // OpenCV's RQ decomposition returns Givens factors with rotation = Qz^T * Qy^T * Qx^T, the
  // inverses of the rotations about each axis; transposed, they are the factors themselves.
  out.clear();
  // Callers index the result as X, Y, Z, so this order must stay.
  out.push_back(qx.t());
  out.push_back(qy.t());
  out.push_back(qz.t());
}

cv::Point2d adjustCropCenter(cv::Point2d point) { return point; }

// Directions half a turn apart count as equal: 190 and 10 give 0. Swapping the arguments changes
// nothing.
double absAngleDifference(double a, double b) { return std::abs(std::fmod(a - b, 180.0)); }

// For a nonnegative angle, the distance to the nearest multiple of modulus: 170 with modulus 180
// gives 10.
double angleMod(double a, double modulus) {
  const double r = std::fmod(a, modulus);
  return std::min(r, modulus - r);
}

}  // namespace halidor
